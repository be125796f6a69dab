/*
 * Builds the queries for the caller's own AI costs, requests and budget, and decides which usage
 * view a caller gets. For the two filtered calls, the filters that are set go into a Query,
 * addModels appends the model names, and the form-encoded path goes through Client::Get to
 * parseAnswer. The budget call has no filters and decodes its answer directly. IsMeScope makes no
 * request; it judges a MeResponse that the caller already holds.
 */
#include "api/ai_usage.hpp"

#include <string>

#include "api/paths.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace vandu::api {

// Codecs of the records declared in ai_usage.hpp.
VANDU_JSON_CODEC(MeAiCostsBucketSeg)
VANDU_JSON_CODEC(MeAiCostsBucket)
VANDU_JSON_CODEC(MeAiCostsCacheSavings)
VANDU_JSON_CODEC(MeAiCostsTotals)
VANDU_JSON_CODEC(MeAiCostsResponse)
VANDU_JSON_CODEC(MeAiRequestEntry)
VANDU_JSON_CODEC(MeAiRequestsResponse)
VANDU_JSON_CODEC(MeBudgetAutoRefill)
VANDU_JSON_CODEC(MeBudgetSubscription)
VANDU_JSON_CODEC(MeBudgetResponse)

namespace {

// One virtual_model pair per model, in the order given (the form keeps their order).
Query& addModels(Query& q, const std::vector<std::string>& models) {
  // Repeats the same key: two models give two virtual_model pairs, and an empty list adds none.
  for (const auto& m : models) q.add("virtual_model", m);
  return q;
}

}  // namespace

MeAiCostsResponse GetMeAiUsage(Client& c, const MeAiUsageFilters& f) {
  // Empty strings and a Days of zero or less are left out. Filters are not checked against each
  // other, so Period and From can both be sent.
  Query q = Query()
                .addIf(!f.Period.empty(), "period", f.Period)
                .addIf(!f.From.empty(), "from", f.From)
                .addIf(!f.To.empty(), "to", f.To)
                .addIf(!f.Date.empty(), "date", f.Date)
                .addIf(!f.InstanceID.empty(), "instance_id", f.InstanceID)
                .addIf(f.Days > 0, "days", f.Days);
  addModels(q, f.VirtualModels);
  return parseAnswer<MeAiCostsResponse>(c.Get(withQuery("/api/v1/me/ai_requests/costs", q.form())),
                                        "parse me ai_requests/costs");
}

std::vector<MeAiRequestEntry> ListMeAiRequests(Client& c, const MeAiRequestsFilters& f) {
  Query q = Query()
                .addIf(!f.From.empty(), "from", f.From)
                .addIf(!f.To.empty(), "to", f.To)
                .addIf(!f.InstanceID.empty(), "instance_id", f.InstanceID)
                .addIf(!f.Status.empty(), "status", f.Status)
                .addIf(f.Page > 0, "page", f.Page)
                .addIf(f.PerPage > 0, "per_page", f.PerPage);
  addModels(q, f.VirtualModels);
  // An answer whose list is none comes back as an empty vector, so callers can't tell the two
  // apart.
  return parseAnswer<MeAiRequestsResponse>(c.Get(withQuery("/api/v1/me/ai_requests", q.form())),
                                           "parse me ai_requests")
      .AiRequests.value_or(std::vector<MeAiRequestEntry>{});
}

MeBudgetResponse GetMeBudget(Client& c) {
  // No label is passed here, unlike the calls above.
  return base::decodeJSON<MeBudgetResponse>(c.Get("/api/v1/me/budget"));
}

bool IsMeScope(const MeResponse* me) {
  // Must come first, as the lines below dereference me.
  if (me == nullptr) return true;
  const std::string role = base::toLower(me->User.Role);
  const std::string permission = base::toLower(me->APIKey.Permission);
  // "Support" with "manage" is lower-cased and gets the fleet view; "admin" with "manage" matches
  // no pair and stays with the own view.
  const bool fleetView = (role == "admin" && permission == "admin") ||
                         (role == "support" && (permission == "admin" || permission == "manage"));
  return !fleetView;
}

}  // namespace vandu::api
