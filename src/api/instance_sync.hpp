// What an instance syncs with the service besides metrics: its user-apps registry, workspace
// template updates, the init archive of the first boot, the migration report and the source of
// its OpenClaw build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// The service's copy of one tile of the user-apps registry.
struct CustomApp {
  std::string Slug{};
  std::string Name{};
  std::string Icon{};
  std::string Color{};
  std::string URL{};
  std::string Description{};
  std::int64_t Order = 0;       // position among the tiles
  bool VisibleOnHome = false;   // shown on the home dashboard
  std::string CreatedAt{};        // RFC 3339
};
VANDU_JSON_RECORD(CustomApp, field(&CustomApp::Slug, "slug"), field(&CustomApp::Name, "name"),
                  field(&CustomApp::Icon, "icon"), field(&CustomApp::Color, "color"),
                  field(&CustomApp::URL, "url", omitEmpty),
                  field(&CustomApp::Description, "description", omitEmpty),
                  field(&CustomApp::Order, "order"),
                  field(&CustomApp::VisibleOnHome, "visible_on_home"),
                  field(&CustomApp::CreatedAt, "created_at", omitEmpty))

struct CustomAppsPayload {
  std::string InstanceDomain{};
  std::optional<std::vector<CustomApp>> CustomApps{};  // none goes out as null, empty as []
};
VANDU_JSON_RECORD(CustomAppsPayload, field(&CustomAppsPayload::InstanceDomain, "instance_domain"),
                  field(&CustomAppsPayload::CustomApps, "custom_apps"))

struct WorkspaceFile {
  std::string Name{};  // file name in the agent's workspace
  std::string Version{};
  std::string Content{};
  std::int64_t Size = 0;  // bytes
};
VANDU_JSON_RECORD(WorkspaceFile, field(&WorkspaceFile::Name, "name"),
                  field(&WorkspaceFile::Version, "version"),
                  field(&WorkspaceFile::Content, "content"), field(&WorkspaceFile::Size, "size"))

struct WorkspaceUpdatesResponse {
  std::optional<std::vector<WorkspaceFile>> Files{};
  std::string ManifestVersion{};
};
VANDU_JSON_RECORD(WorkspaceUpdatesResponse, field(&WorkspaceUpdatesResponse::Files, "files"),
                  field(&WorkspaceUpdatesResponse::ManifestVersion, "manifest_version"))

struct MigrationReportPayload {
  std::string InstanceDomain{};
  std::string CLIVersion{};
  base::JsonValue Report{};  // free-form object
};
VANDU_JSON_RECORD(MigrationReportPayload,
                  field(&MigrationReportPayload::InstanceDomain, "instance_domain"),
                  field(&MigrationReportPayload::CLIVersion, "cli_version"),
                  field(&MigrationReportPayload::Report, "report"))

struct MigrationReportResponse {
  std::string Status{};
  std::string Verdict{};
  std::int64_t PushInterval = 0;
  std::string Error{};
};
VANDU_JSON_RECORD(MigrationReportResponse, field(&MigrationReportResponse::Status, "status"),
                  field(&MigrationReportResponse::Verdict, "verdict"),
                  field(&MigrationReportResponse::PushInterval, "push_interval"),
                  field(&MigrationReportResponse::Error, "error", omitEmpty))

struct OpenClawSource {
  bool Enabled = false;  // install OpenClaw from the tarball below
  std::string TarballURL{};
  std::string PackageVersion{};
};
VANDU_JSON_RECORD(OpenClawSource, field(&OpenClawSource::Enabled, "enabled"),
                  field(&OpenClawSource::TarballURL, "tarball_url"),
                  field(&OpenClawSource::PackageVersion, "package_version"))

// PUT the registry; a 2xx answer's body is ignored. Failure: "put custom_apps: …".
void PutCustomApps(Client& c, const CustomAppsPayload& p);
// Through GetJSON: a decoding failure comes back unwrapped.
WorkspaceUpdatesResponse GetWorkspaceUpdates(Client& c);
// The init archive (gzip-compressed tar) through a request of its own: Authorization,
// User-Agent and Accept "application/gzip", no Content-Type and no approval header (a waiting
// approval id stays for the next request). With Debug on it traces "→ GET <url>" and
// "← <status>". A status outside 2xx gives an APIError with an empty body and the message
// "failed to download init archive (HTTP <status>)".
std::string DownloadInit(Client& c);
// Failures: "post migration report: …" (request), "parse response: …" (answer).
MigrationReportResponse PostMigrationReport(Client& c, const MigrationReportPayload& p);
// Failures: "get openclaw source: …" (request), "parse openclaw source: …" (answer).
OpenClawSource GetOpenClawSource(Client& c);

}  // namespace vandu::api
