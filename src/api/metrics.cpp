// The metrics push and gateway events.
#include "api/metrics.hpp"

#include "api/paths.hpp"

namespace vandu::api {

MetricsResponse PostMetrics(Client& c, const MetricsPayload& p) {
  std::string body = withContext("post metrics", [&] { return c.Post("/api/v1/my/metrics", p); });
  return parseAnswer<MetricsResponse>(body, "parse response");
}

GatewayEventResponse PostGatewayEvent(Client& c, const GatewayEventPayload& p) {
  std::string body = withContext("post gateway event",
                                 [&] { return c.Post("/api/v1/my/gateway_events", p); });
  return parseAnswer<GatewayEventResponse>(body, "parse response");
}

}  // namespace vandu::api
