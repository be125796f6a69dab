// The metrics push and gateway events.
#include "api/metrics.hpp"

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in metrics.hpp.
VANDU_JSON_CODEC(MetricsPayload)
VANDU_JSON_CODEC(MetricsResponse)
VANDU_JSON_CODEC(GatewayEventPayload)
VANDU_JSON_CODEC(GatewayEventResponse)

MetricsResponse PostMetrics(Client& c, const MetricsPayload& p) {
  // Parsing stays outside withContext, so an unreadable answer is not labelled as a failed
  // request.
  std::string body = withContext("post metrics", [&] { return c.Post("/api/v1/my/metrics", p); });
  return parseAnswer<MetricsResponse>(body, "parse response");
}

GatewayEventResponse PostGatewayEvent(Client& c, const GatewayEventPayload& p) {
  // Same split as in PostMetrics. The lambda borrows c and p by reference, which holds because
  // withContext has to run it before it can return the body.
  std::string body = withContext("post gateway event",
                                 [&] { return c.Post("/api/v1/my/gateway_events", p); });
  return parseAnswer<GatewayEventResponse>(body, "parse response");
}

}  // namespace vandu::api
