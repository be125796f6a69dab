// Starter kits ("bundles"): the service's catalogue and the kits of the caller's instance. The
// answers are returned as the bytes the service sent; the commands read the few keys they need.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"

namespace vandu::api {

// GET /api/v1/bundles: a list of kits.
std::string ListBundles(Client& c);
// GET /api/v1/my/bundles/status.
std::string GetBundlesStatus(Client& c);
// POST /api/v1/my/bundles/install {slug, track[, instance_name when not empty]}.
std::string InstallBundle(Client& c, std::string_view slug, bool track, std::string_view instanceName);
// POST /api/v1/my/bundles/doctor with {} or {slug}.
std::string DoctorBundle(Client& c, std::string_view slug);
// POST /api/v1/my/bundles/update {slug}.
std::string UpdateBundle(Client& c, std::string_view slug);
// DELETE /api/v1/my/bundles/<slug>.
std::string RemoveBundle(Client& c, std::string_view slug);
// POST /api/v1/my/bundles/<slug>/uninstall {password}.
std::string UninstallBundle(Client& c, std::string_view slug, const std::string& password);

}  // namespace vandu::api
