// The operator-wide views.
#include "api/operator_views.hpp"

#include "api/paths.hpp"

namespace vandu::api {

std::string DiagnosticsOverview(Client& c, bool includeConfig) {
  return c.Get(includeConfig ? "/api/v1/diagnostics/overview?include_config=true"
                             : "/api/v1/diagnostics/overview");
}

std::string ChatHealth(Client& c) { return c.Get("/api/v1/diagnostics/chat_health"); }

std::string CreateGatewayCheck(Client& c) { return c.Post("/api/v1/admin/gateway_check"); }

std::string GetGatewayCheck(Client& c, std::string_view id) {
  Query q;
  q.addIf(!id.empty(), "id", id);
  return c.Get(withQuery("/api/v1/admin/gateway_check", q.ordered()));
}

std::string HetznerSyncNames(Client& c, bool apply) {
  Query q;
  q.addIf(apply, "apply", "true");
  return c.Post(withQuery("/api/v1/admin/hetzner/sync_names", q.form()));
}

LiveStatusResponse GetLiveStatus(Client& c, bool listCancelled) {
  return parseAnswer<LiveStatusResponse>(
      c.Get(listCancelled ? "/api/v1/admin/live_status?list_cancelled=true"
                          : "/api/v1/admin/live_status"),
      "parse live status");
}

std::string CreateProvision(Client& c, const ProvisionRequest& req) {
  return c.Post("/api/v1/provisions", req);
}

}  // namespace vandu::api
