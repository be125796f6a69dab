/*
 * Sends the kit requests through the caller's Client and hands back the answers undecoded. Slugs
 * travel in the JSON body for install, doctor and update, and in the escaped path for removal and
 * uninstall. An empty instance name, or an empty slug for doctor, is left out of the body.
 */
#include "api/bundles.hpp"

#include <nlohmann/json.hpp>

#include "api/paths.hpp"

namespace vandu::api {

std::string ListBundles(Client& c) { return c.Get("/api/v1/bundles"); }

std::string GetBundlesStatus(Client& c) { return c.Get("/api/v1/my/bundles/status"); }

std::string InstallBundle(Client& c, std::string_view slug, bool track, std::string_view instanceName) {
  nlohmann::json body = {{"slug", std::string(slug)}, {"track", track}};
  if (!instanceName.empty()) body["instance_name"] = std::string(instanceName);
  return c.Post("/api/v1/my/bundles/install", body);
}

std::string DoctorBundle(Client& c, std::string_view slug) {
  // Starts as an object so that an empty slug sends {}; a default-constructed json would go out as
  // null.
  nlohmann::json body = nlohmann::json::object();
  if (!slug.empty()) body["slug"] = std::string(slug);
  return c.Post("/api/v1/my/bundles/doctor", body);
}

std::string UpdateBundle(Client& c, std::string_view slug) {
  return c.Post("/api/v1/my/bundles/update", nlohmann::json{{"slug", std::string(slug)}});
}

// The slug goes in as one escaped path segment, so it can never reach another endpoint.
std::string RemoveBundle(Client& c, std::string_view slug) { return c.Delete(apiPath("/api/v1/my/bundles/{}", slug)); }

std::string UninstallBundle(Client& c, std::string_view slug, const std::string& password) {
  return c.Post(apiPath("/api/v1/my/bundles/{}/uninstall", slug), nlohmann::json{{"password", password}});
}

}  // namespace vandu::api
