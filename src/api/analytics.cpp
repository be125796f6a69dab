/*
 * Fetches the staff reports and decodes each into its record from analytics.hpp. Each call takes a
 * path, with a query where it has arguments, passes it through Client::Get and hands the body to
 * parseAnswer with a label for decoding errors. The two reports with a date range share
 * rangeQuery, which must supply the first pairs because the queries are sent with ordered(). No
 * state is kept between calls.
 */
#include "api/analytics.hpp"

#include <string>

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in analytics.hpp.
VANDU_JSON_CODEC(AiCostsSummary)
VANDU_JSON_CODEC(AiCostsPeriod)
VANDU_JSON_CODEC(AiCostsInstance)
VANDU_JSON_CODEC(AiCostsModel)
VANDU_JSON_CODEC(AiCostsResponse)
VANDU_JSON_CODEC(AiRequestEntry)
VANDU_JSON_CODEC(BudgetAnalyticsSummary)
VANDU_JSON_CODEC(BudgetAnalyticsState)
VANDU_JSON_CODEC(BudgetAnalyticsConsumer)
VANDU_JSON_CODEC(BudgetAnalyticsResponse)
VANDU_JSON_CODEC(DailyMetricsFleet)
VANDU_JSON_CODEC(DailyMetricsEventGroup)
VANDU_JSON_CODEC(DailyMetricsTopUps)
VANDU_JSON_CODEC(DailyMetricsRevenue)
VANDU_JSON_CODEC(DailyMetricsBudgetState)
VANDU_JSON_CODEC(DailyMetricsConsumer)
VANDU_JSON_CODEC(DailyMetricsAIBudget)
VANDU_JSON_CODEC(DailyMetricsServer)
VANDU_JSON_CODEC(DailyMetricsResponse)
VANDU_JSON_CODEC(EngagementCohortEntry)
VANDU_JSON_CODEC(EngagementCohortRetention)
VANDU_JSON_CODEC(EngagementStickinessWindow)
VANDU_JSON_CODEC(EngagementStickinessSeries)
VANDU_JSON_CODEC(EngagementStickiness)
VANDU_JSON_CODEC(EngagementCohortWindow)
VANDU_JSON_CODEC(EngagementValueFunnelStep)
VANDU_JSON_CODEC(EngagementValueFunnel)
VANDU_JSON_CODEC(EngagementDormantUser)
VANDU_JSON_CODEC(EngagementDormantPaying)
VANDU_JSON_CODEC(EngagementDormantBucket)
VANDU_JSON_CODEC(EngagementDormantSubscribers)
VANDU_JSON_CODEC(EngagementMetricsResponse)

namespace {

// The leading pairs of the fleet reports: both dates when both are set, otherwise the day count
// (a date given alone is ignored).
Query rangeQuery(int days, std::string_view fromDate, std::string_view toDate) {
  // Both dates are needed: with days 7 and only fromDate set, the query is days=7. The dates are
  // neither parsed nor compared.
  if (!fromDate.empty() && !toDate.empty()) return Query().add("from", fromDate).add("to", toDate);
  // Added without a check, so a zero or negative count is sent as it is.
  return Query().add("days", days);
}

}  // namespace

AiCostsResponse GetAiCosts(Client& c, int days, std::string_view period,
                           std::string_view instanceID, std::string_view fromDate,
                           std::string_view toDate) {
  // period is added even when empty, while instance_id is dropped when empty; keep add and addIf
  // apart here.
  const Query q = rangeQuery(days, fromDate, toDate)
                      .add("period", period)
                      .addIf(!instanceID.empty(), "instance_id", instanceID);
  return parseAnswer<AiCostsResponse>(
      c.Get(withQuery("/api/v1/admin/ai_requests/costs", q.ordered())), "parse ai costs");
}

std::vector<AiRequestEntry> ListAiRequests(Client& c, std::string_view instanceID) {
  // The page size is fixed and no page number is sent, so one call makes one request and does not
  // go on to further pages.
  const Query q = Query().add("per_page", 50).addIf(!instanceID.empty(), "instance_id", instanceID);
  return parseAnswer<std::vector<AiRequestEntry>>(
      c.Get(withQuery("/api/v1/admin/ai_requests", q.ordered())), "parse ai requests");
}

BudgetAnalyticsResponse GetBudgetAnalytics(Client& c, int days, std::string_view userState,
                                           std::string_view fromDate, std::string_view toDate) {
  // The range pairs come first and user_state, when set, is last.
  const Query q =
      rangeQuery(days, fromDate, toDate).addIf(!userState.empty(), "user_state", userState);
  return parseAnswer<BudgetAnalyticsResponse>(
      c.Get(withQuery("/api/v1/admin/budget_analytics", q.ordered())), "parse budget analytics");
}

DailyMetricsResponse GetDailyMetrics(Client& c) {
  // Takes no range; the record's PeriodHours tells what the answer covers.
  return parseAnswer<DailyMetricsResponse>(c.Get("/api/v1/admin/daily_metrics"),
                                           "parse daily metrics");
}

EngagementMetricsResponse GetEngagementMetrics(Client& c) {
  return parseAnswer<EngagementMetricsResponse>(c.Get("/api/v1/admin/engagement_metrics"),
                                                "parse engagement metrics");
}

}  // namespace vandu::api
