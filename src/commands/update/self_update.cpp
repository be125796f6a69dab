// The self-update of the executable as `vandu update` runs it last: the work is lifecycle's
// selfUpdate; this file prints its progress and outcome in manual mode (nothing in auto mode) and,
// after a manual update, the workspace-template notice.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/instance_sync.hpp"
#include "auth/credentials.hpp"
#include "buildinfo.hpp"
#include "commands/update/update.hpp"
#include "commands/workspace_notice.hpp"
#include "commands/workspace_versions.hpp"
#include "lifecycle/self_update.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Runs the self-update through lifecycle and turns its result into messages for a person. Progress
// arrives through a callback while the update is running, and the final outcome is reported once
// it has returned. Auto mode silences both, but errors still reach the caller. Only an update that
// really took place leads on to the workspace check, which uses the service address found during
// the update.
std::string selfUpdateAssetName() { return lifecycle::selfUpdateAssetName(); }

void selfUpdate(const RunContext& ctx, bool autoMode) {
  lifecycle::SelfUpdateParams params;
  // A version set in the context takes precedence over the one built into the executable.
  params.running = ctx.version.empty() ? std::string(buildinfo::Version) : ctx.version;
  params.executable = ctx.executable;
  auto& out = ctx.io.out();
  // The callback holds references to local variables, so it must not be called after this function
  // has returned.
  auto progress = [&](const lifecycle::SelfUpdateProgress& p) {
    if (autoMode) return;
    if (p.What == lifecycle::SelfUpdateProgress::Downloading) {
      out << fmt::format("Current: {}\n", p.Running) << fmt::format("Latest:  {}\n", p.Latest)
          << "Downloading update...\n";
    } else {
      out << fmt::format("Note: latest release is {} (advertised {}) — installing available version\n", p.Served,
                         p.Latest);
    }
    // Flushed so that the text is visible while the download is still going on.
    out.flush();
  };
  const lifecycle::SelfUpdateResult r = lifecycle::selfUpdate(params, progress);
  // From here on there is only text for a person, so auto mode leaves without looking at the
  // outcome.
  if (autoMode) return;
  switch (r.Outcome) {
    case lifecycle::SelfUpdateOutcome::NoVersionReported:
      output::Warn(ctx.io, "Server does not report CLI version. Cannot check for updates.");
      break;
    case lifecycle::SelfUpdateOutcome::DevBuild:
      output::Warn(ctx.io, "Running a dev build — use ldflags to set version, or download a release binary.");
      break;
    case lifecycle::SelfUpdateOutcome::UpToDate:
      output::Success(ctx.io, fmt::format("Already up to date ({})", r.Running));
      break;
    case lifecycle::SelfUpdateOutcome::ServedNotNewer:
      output::Warn(ctx.io, fmt::format("Server advertised {} but served {} (already installed) — release may not be "
                               "published yet",
                               r.Latest, r.Served));
      break;
    case lifecycle::SelfUpdateOutcome::Updated:
      output::Success(ctx.io, fmt::format("Updated to {}", r.Installed));
      checkWorkspaceAfterUpdate(ctx.io, r.APIURL);
      break;
  }
}

void checkWorkspaceAfterUpdate(const base::IO& io, const std::string& apiURL) {
  std::string key;
  try {
    key = auth::LoadAPIKey();
  } catch (const std::exception&) {
    // Without a key the service cannot be asked, and the update itself has already succeeded, so
    // the check ends quietly. An empty key is treated the same way.
    return;
  }
  if (key.empty()) return;
  api::WorkspaceUpdatesResponse updates;
  try {
    // The client is built inside the try block so that a failure to set it up is as silent as a
    // failed request.
    api::Client client(apiURL, key);
    client.ProfileName = "default";
    updates = api::GetWorkspaceUpdates(client);
  } catch (const std::exception&) {
    return;
  }
  std::vector<workspaceTemplate> files;
  if (updates.Files) {
    for (const auto& f : *updates.Files) files.push_back({f.Name, f.Version});
  }
  const int count = countPendingTemplates(files, loadWorkspaceVersions());
  // The count is cached even when it is 0, while the notice needs at least one pending file. The
  // early returns above leave the cache as it was.
  saveWorkspaceCheckCache(count);
  if (count > 0) {
    auto& err = io.err();
    err << fmt::format("\n🔔 {} workspace file(s) have updates available. Run `vandu workspace update` to review.\n",
                       count);
    err.flush();
  }
}

}  // namespace vandu::commands
