// The instance's syncs with the service, and the init download with its own request.
#include "api/instance_sync.hpp"

#include <fmt/format.h>

#include <iostream>

#include "api/paths.hpp"
#include "base/url.hpp"
#include "auth/credentials.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in instance_sync.hpp.
VANDU_JSON_CODEC(CustomApp)
VANDU_JSON_CODEC(CustomAppsPayload)
VANDU_JSON_CODEC(WorkspaceFile)
VANDU_JSON_CODEC(WorkspaceUpdatesResponse)
VANDU_JSON_CODEC(MigrationReportPayload)
VANDU_JSON_CODEC(MigrationReportResponse)
VANDU_JSON_CODEC(OpenClawSource)

void PutCustomApps(Client& c, const CustomAppsPayload& p) {
  withContext("put custom_apps", [&] { return c.Put("/api/v1/my/custom_apps", p); });
}

WorkspaceUpdatesResponse GetWorkspaceUpdates(Client& c) {
  WorkspaceUpdatesResponse r;
  // No withContext wraps this call, so a failed request gets no operation name added here either.
  c.GetJSON("/api/v1/workspace/updates", r);
  return r;
}

std::string DownloadInit(Client& c) {
  Request req;
  req.method = "GET";
  req.url = c.BaseURL + "/api/v1/init";
  req.headers = {{"Authorization", "Bearer " + c.APIKey},
                 {"User-Agent", "vandu-cli"},
                 {"Accept", "application/gzip"}};
  std::ostream& trace = c.DebugOut ? *c.DebugOut : std::cout;
  // Flushed before Send, so the request line is already visible while the download runs or if it
  // throws.
  if (c.Debug) trace << fmt::format("→ GET {}\n", base::redactURL(req.url)) << std::flush;
  Response resp = c.Send(req);
  if (c.Debug) trace << fmt::format("← {}\n", resp.status) << std::flush;
  if (resp.status < 200 || resp.status > 299) {
    std::string profile = c.ProfileName;
    // The active profile is looked up only for a rejected key when the client names neither a key
    // source nor a profile: a 401 then reports that profile, while a 500 leaves the name empty.
    if (c.KeySource.empty() && profile.empty() && (resp.status == 401 || resp.status == 403)) {
      profile = auth::ActiveProfileName();
    }
    throw APIError(resp.status, "", fmt::format("failed to download init archive (HTTP {})", resp.status),
                   profile, c.KeySource);
  }
  // The body is a member of resp, so a plain return would copy the whole archive.
  return std::move(resp.body);
}

MigrationReportResponse PostMigrationReport(Client& c, const MigrationReportPayload& p) {
  std::string body = withContext("post migration report",
                                 [&] { return c.Post("/api/v1/my/migration_report", p); });
  // Decoding stays outside withContext, so a malformed answer shows only the parse prefix, which
  // tells it apart from a failed post.
  return parseAnswer<MigrationReportResponse>(body, "parse response");
}

OpenClawSource GetOpenClawSource(Client& c) {
  std::string body =
      withContext("get openclaw source", [&] { return c.Get("/api/v1/my/openclaw_source"); });
  // An answer with Enabled false returns normally, so callers must check Enabled before using
  // TarballURL.
  return parseAnswer<OpenClawSource>(body, "parse openclaw source");
}

}  // namespace vandu::api
