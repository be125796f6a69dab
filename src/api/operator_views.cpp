// The operator-wide views.
#include "api/operator_views.hpp"

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in operator_views.hpp.
VANDU_JSON_CODEC(LiveStatusInstances)
VANDU_JSON_CODEC(LiveStatusBudget)
VANDU_JSON_CODEC(CancelledSubscriber)
VANDU_JSON_CODEC(LiveStatusResponse)
VANDU_JSON_CODEC(ProvisionRequest)
VANDU_JSON_CODEC(GatewayCheckResult)
VANDU_JSON_CODEC(GatewayCheck)
VANDU_JSON_CODEC(HetznerChange)
VANDU_JSON_CODEC(HetznerSyncResult)

namespace {

// The answer of CreateGatewayCheck: only its id is read.
struct GatewayCheckCreated {
  std::string ID;
};
// Record and codec sit together here because the type is private to this source file; the public
// records are declared in the header instead.
VANDU_JSON_RECORD(GatewayCheckCreated, field(&GatewayCheckCreated::ID, "id"))
VANDU_JSON_CODEC(GatewayCheckCreated)

}  // namespace

// Returns the bare id, ready to pass to GetGatewayCheck. Check it for emptiness first: an empty id
// there asks for the latest check, not this one.
std::string decodeGatewayCheckID(std::string_view body) {
  return base::decodeJSON<GatewayCheckCreated>(body).ID;
}

GatewayCheck decodeGatewayCheck(std::string_view body) { return base::decodeJSON<GatewayCheck>(body); }

HetznerSyncResult decodeHetznerSyncResult(std::string_view body) {
  return base::decodeJSON<HetznerSyncResult>(body);
}

std::string DiagnosticsOverview(Client& c, bool includeConfig) {
  return c.Get(includeConfig ? "/api/v1/diagnostics/overview?include_config=true"
                             : "/api/v1/diagnostics/overview");
}

std::string ChatHealth(Client& c) { return c.Get("/api/v1/diagnostics/chat_health"); }

std::string CreateGatewayCheck(Client& c) { return c.Post("/api/v1/admin/gateway_check"); }

std::string GetGatewayCheck(Client& c, std::string_view id) {
  Query q;
  // An id of 42 adds id=42 to the query; an empty one adds no parameter at all.
  q.addIf(!id.empty(), "id", id);
  return c.Get(withQuery("/api/v1/admin/gateway_check", q.ordered()));
}

std::string HetznerSyncNames(Client& c, bool apply) {
  Query q;
  // A dry run is requested by leaving the parameter out; apply=false is never sent.
  q.addIf(apply, "apply", "true");
  return c.Post(withQuery("/api/v1/admin/hetzner/sync_names", q.form()));
}

LiveStatusResponse GetLiveStatus(Client& c, bool listCancelled) {
  // Unlike its neighbours this one decodes the answer itself. The request runs first, as the
  // argument, and has no withContext around it, so its failure does not get a prefix here.
  return parseAnswer<LiveStatusResponse>(
      c.Get(listCancelled ? "/api/v1/admin/live_status?list_cancelled=true"
                          : "/api/v1/admin/live_status"),
      "parse live status");
}

std::string CreateProvision(Client& c, const ProvisionRequest& req) {
  // With Server empty the body carries no server key, since that field is marked omitEmpty.
  return c.Post("/api/v1/provisions", req);
}

}  // namespace vandu::api
