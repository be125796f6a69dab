// `vandu skills` and `skills sync`: the remote skills release with the built-in bundle as the
// fallback for soft failures. A hard (integrity) failure of the release never falls back: the
// skills stay as they were and the command fails.
#include "commands/skills/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "output/print.hpp"
#include "skills/remote_sync.hpp"

namespace vandu::commands {

namespace {

cli::CommandPtr newSkillsSyncCmd() {
  auto fromBundled = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "sync",
      .short_ = "Fetch and install the latest OpenClaw skills",
      .long_ = "Fetch the skills release manifest from <API base URL>/skills/manifest.json, download and verify\n"
               "its tarball, and install or update each skill under ~/.openclaw/skills/.\n\n"
               "Skills edited locally are never overwritten: the tree hash of every skill last installed is\n"
               "recorded in ~/.vandu/skill-versions.json, and a skill whose folder no longer matches it is\n"
               "skipped with a warning.\n\n"
               "When the manifest cannot be reached, the skills embedded in this binary are installed\n"
               "instead. A manifest 404 on a machine that synced skills before is refused rather than\n"
               "falling back, as is any release that fails its integrity checks.\n\n"
               "Set VANDU_SKILLS_SYNC=off (or pass --from-bundled) to skip the remote fetch.\n\n"
               "The shared workspace library the skills refer to (~/.openclaw/workspace/skills/_lib) is\n"
               "installed from this binary as well.",
      .run =
          [fromBundled](cli::Command&, const cli::Args&) {
            RunContext ctx = runContext();
            runSkillsSync(ctx, *fromBundled);
          },
  });
  cmd->flags().boolVar(fromBundled.get(), "from-bundled", "", false,
                       "Skip remote fetch; re-extract the bundle embedded in this CLI binary");
  return cmd;
}

// The built-in skills. `leaveReleaseSkills` when the release was asked for and failed: the skills
// installed from it stay rather than go back to older built-in copies.
std::vector<skills::SkillSyncResult> syncBundled(const base::IO& io, const std::string& home, const std::string& target,
                                                 const char* context, bool leaveReleaseSkills) {
  try {
    return skills::SyncBundledSkills(home, target, leaveReleaseSkills);
  } catch (...) {
    const auto error = std::current_exception();
    if (const auto* e = findError<skills::SkillSyncError>(error)) printKeptAside(io, e->results(), "Skill");
    wrapError(context, error);
  }
}

// The shared workspace library (~/.openclaw/workspace/skills/_lib: the usage logger and the notes
// most skills point to), synced after the skills as the update run does. It prints only what
// needs attention: a library edited by hand, or one kept aside when it was repaired. A failure to
// write it fails the command: the skills that name it would not find it.
void syncWorkspaceLibrary(const RunContext& ctx) {
  std::vector<skills::SkillSyncResult> results;
  try {
    results = skills::SyncBundledWorkspaceSkills(ctx.home, ctx.home + "/.openclaw/workspace/skills");
  } catch (...) {
    const auto error = std::current_exception();
    if (const auto* e = findError<skills::SkillSyncError>(error)) printKeptAside(ctx.io, e->results(), "workspace skill");
    wrapError("workspace skill sync failed", error);
  }
  printKeptAside(ctx.io, results, "workspace skill");
  for (const auto& r : results) {
    if (r.Action != "skipped-locally-edited") continue;
    output::Warn(ctx.io, fmt::format("workspace skill {} was edited locally — leaving it alone (delete the dir to "
                                     "re-bundle)",
                                     base::quote(r.Name)));
  }
}

}  // namespace

cli::CommandPtr newSkillsCmd() {
  auto cmd = cli::Command::make({
      .use = "skills",
      .short_ = "Manage OpenClaw skills",
      .long_ = "OpenClaw skills live under ~/.openclaw/skills/. The service publishes them as a versioned\n"
               "release whose manifest it serves; `vandu skills sync` applies the latest release and keeps\n"
               "every skill you or the agent edited locally as it is.",
  });
  cmd->addCommand(newSkillsSyncCmd());
  return cmd;
}

void runSkillsSync(RunContext& ctx, bool fromBundled) {
  if (ctx.home.empty()) throw Error("home dir: $HOME is not defined");
  const std::string& home = ctx.home;
  const std::string target = home + "/.openclaw/skills";

  const char* flag = std::getenv("VANDU_SKILLS_SYNC");
  if (fromBundled || (flag && std::string(flag) == "off")) {
    printSkillSyncResults(ctx.io, syncBundled(ctx.io, home, target, "bundled skill sync failed", false), "embedded bundle");
    syncWorkspaceLibrary(ctx);
    return;
  }

  std::vector<skills::SkillSyncResult> results;
  try {
    results = skills::SyncRemoteSkills(std::chrono::seconds(60), auth::LoadAPIURL(), home, target);
  } catch (...) {
    const auto e = std::current_exception();
    if (const auto* failed = findError<skills::SkillSyncError>(e)) printKeptAside(ctx.io, failed->results(), "Skill");
    if (findError<skills::hardFailError>(e)) {
      throw Error(fmt::format("remote skill sync rejected for integrity reason: {} (refusing fallback — investigate "
                              "before retrying)",
                              errorText(e)),
                  e);
    }
    // The release was reached and this machine failed to write it (a full disk): the built-in
    // bundle would only put older copies over the skills already installed from the release.
    if (findError<skills::LocalFileError>(e)) {
      throw Error(fmt::format("remote skill sync failed: {} (not falling back to the embedded bundle: the skills "
                              "installed from the release are kept)",
                              errorText(e)),
                  e);
    }
    output::Warn(ctx.io, fmt::format("Remote skill sync failed: {} — falling back to embedded bundle", errorText(e)));
    printSkillSyncResults(ctx.io, syncBundled(ctx.io, home, target, "bundled fallback also failed", true),
                          "embedded bundle (remote unreachable)");
    syncWorkspaceLibrary(ctx);
    return;
  }
  printSkillSyncResults(ctx.io, results, "remote release");
  syncWorkspaceLibrary(ctx);
}

void printSkillSyncResults(const base::IO& io, const std::vector<skills::SkillSyncResult>& results, const std::string& source) {
  int installed = 0, updated = 0;
  std::vector<std::string> skipped;
  for (const auto& r : results) {
    if (r.Action == "installed") ++installed;
    if (r.Action == "updated") ++updated;
    if (r.Action == "skipped-locally-edited") skipped.push_back(r.Name);
  }
  if (installed > 0) output::Success(io, fmt::format("Installed {} skill(s) from {}", installed, source));
  if (updated > 0) output::Success(io, fmt::format("Updated {} skill(s) from {}", updated, source));
  if (installed == 0 && updated == 0 && skipped.empty()) {
    output::Success(io, fmt::format("Skills already up to date ({})", source));
  }
  printKeptAside(io, results, "Skill");
  std::sort(skipped.begin(), skipped.end());
  for (const auto& name : skipped) {
    // Removing the versions file would reset nothing: a folder without a record that differs from
    // its source still counts as edited. Only a missing folder is installed afresh.
    output::Warn(io, fmt::format("Skill {} has local edits — skipping (delete the dir to re-bundle)", base::quote(name)));
  }
}

std::string keptAsideLine(const std::string& label, const skills::SkillSyncResult& result) {
  return fmt::format("{} {} was reinstalled; its previous folder held files no skill sync put there and is kept in {}",
                     label, base::quote(result.Name), result.KeptAt);
}

void printKeptAside(const base::IO& io, const std::vector<skills::SkillSyncResult>& results, const std::string& label) {
  for (const auto& r : results) {
    if (!r.KeptAt.empty()) output::Warn(io, keptAsideLine(label, r));
  }
}

}  // namespace vandu::commands
