/*
 * Builds the paths for listing and dismissing alerts and returns what Client::Get or Client::Post
 * gives, with no decoding or error handling in between.
 */
#include "api/alerts.hpp"

#include "api/paths.hpp"

namespace vandu::api {

std::string ListAlerts(Client& c, std::string_view status, std::string_view instanceID) {
  const Query q = Query()
                      .addIf(!instanceID.empty(), "instance_id", instanceID)
                      .addIf(!status.empty(), "status", status);
  return c.Get(withQuery("/api/v1/alerts", q.form()));
}

std::string DismissAlert(Client& c, std::string_view id) {
  return c.Post(apiPath("/api/v1/alerts/{}/dismiss", id));
}

}  // namespace vandu::api
