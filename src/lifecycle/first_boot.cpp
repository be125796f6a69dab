/*
 * Performs the one-time setup of an instance and remembers it with a sentinel file. runBootstrap
 * opens the phase log, returns early when the sentinel exists and force is off, and otherwise
 * hands over to doBootstrapInstall. The sentinel is written only after that returns, so an install
 * that throws is tried again on the next run. Download and extraction errors end the install,
 * whereas the address record, the post-setup script and the exec allow-list are best effort.
 */
#include "lifecycle/first_boot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "api/instance_sync.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"
#include "buildinfo.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "lifecycle/phase_log.hpp"
#include "lifecycle/timers.hpp"
#include "openclaw/exec_approvals_file.hpp"

namespace vandu::lifecycle {

VANDU_JSON_CODEC(bootstrapResult)

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is changed during the run.
std::int64_t elapsedMillis(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// Closes the phase log when the run ends, whichever way; its failure changes nothing.
struct closeOnExit {
  // Held by reference, so the log must outlive this object. runBootstrap declares the log first,
  // and locals are destroyed in reverse order.
  const claimLogger& log;
  ~closeOnExit() {
    // A destructor must not let an exception out: it is implicitly noexcept, and the program would
    // terminate.
    try {
      log.Close();
    } catch (...) {
    }
  }
};

void line(const BootstrapEnv& env, const std::string& text) {
  if (!env.out) return;
  *env.out << text << "\n";
  // Flushed at once so that the text appears before the output of child processes that share the
  // terminal.
  env.out->flush();
}

void success(const BootstrapEnv& env, const std::string& text) {
  if (env.success) env.success(text);
  if (env.out) env.out->flush();
}

void recordAPIURL(const BootstrapEnv& env) {
  try {
    // The default address is expressed by having no file, so a record left from another address is
    // removed.
    if (env.recordedAPIURL == buildinfo::ServiceOrigin) {
      ::unlink(identity::identityFilePath(env.home, identity::kAPIURLFile).c_str());
      return;
    }
    identity::ensureVanduDir(env.home);
    identity::writeIdentityFileAt(env.home, identity::kAPIURLFile, env.recordedAPIURL + "\n", 0600);
  } catch (const std::exception&) {
    // Best effort: the archive and the rest of first boot do not depend on it.
  }
}

// A missing script is normal and passes silently. A script that cannot start and one that exits
// non-zero end the same way, as a warning, and first boot goes on. The script is deleted in both
// cases, so it does not run a second time unless it is put there again.
void runPostSetup(const BootstrapEnv& env) {
  const std::string script = env.home + "/.vandu-init.sh";
  if (!base::pathExists(script)) return;
  line(env, "Running post-setup...");
  std::string failure;
  try {
    base::RunOptions opts;
    opts.dir = env.home;
    opts.out = base::Stdio::Inherit;
    opts.err = base::Stdio::Inherit;
    base::RunResult r = base::run({"bash", script}, opts);
    if (!r.ok()) failure = r.statusText();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    if (env.warn) env.warn("Post-setup script returned error: " + failure);
  } else {
    success(env, "Post-setup complete");
  }
  ::unlink(script.c_str());
}

}  // namespace

std::string sentinelPath(const std::string& home) { return identity::vanduPath(home, ".bootstrapped"); }

void doBootstrapInstall(const BootstrapEnv& env) {
  line(env, "Downloading files...");
  if (!env.client) throw Error("download failed: no API client");
  if (env.client->BaseURL.rfind("https://", 0) != 0) {
    throw Error("the init archive is downloaded only over HTTPS: the API base URL does not begin with https://");
  }
  std::string archive;
  try {
    archive = api::DownloadInit(*env.client);
  } catch (...) {
    wrapError("download failed", std::current_exception());
  }
  success(env, fmt::format("Downloaded {} bytes", archive.size()));

  base::RunResult tar;
  try {
    // The archive goes from memory to tar's standard input and is never stored as a file. tar's
    // error messages stay visible to the user.
    base::RunOptions opts;
    opts.input = archive;
    opts.out = base::Stdio::Null;
    opts.err = base::Stdio::Inherit;
    tar = base::run({"tar", "xzf", "-", "-C", env.home}, opts);
  } catch (...) {
    wrapError("extract failed", std::current_exception());
  }
  if (!tar.ok()) throw Error("extract failed: " + tar.statusText());
  success(env, "Files extracted to " + env.home);

  // Comes after the extraction, so the archive cannot overwrite the record, and before the script,
  // which then finds it in place.
  recordAPIURL(env);
  runPostSetup(env);

  // The timer functions get a usable callback even when the caller left env.warn empty.
  const host::WarnFunc warn = env.warn ? env.warn : host::WarnFunc([](const std::string& m) { host::warn(m); });
  ensureMetricsTimer(env.home, warn);
  ensureAutoUpdateTimer(env.home, warn);
  ensureSSOSweepTimer(env.home, warn);
  removeMigrationReportTimer(env.home, warn);
  ensureClaimPullTimer(env.home, warn);

  if (env.seedWorkspaceVersions && env.seedWorkspaceVersions()) success(env, "Workspace versions saved");
  if (ensureVanduExecAllowlist(env.home)) success(env, "Exec approvals allowlisted vandu");
  success(env, "Instance initialized");
}

// env.out must be set here, because both results are written through it; the progress helpers
// alone accept null.
void runBootstrap(const BootstrapEnv& env, bool force) {
  const Steady::time_point start = Steady::now();
  claimLogger log(env.home, "bootstrap", invocationID());
  closeOnExit closer{log};
  log.Event("bootstrap_started", json{{"force", force}});

  const std::string sentinel = sentinelPath(env.home);
  // The no-op run is still logged and still prints a result, with applied false and a reason.
  if (!force && base::pathExists(sentinel)) {
    log.Event("noop", json{{"reason", "sentinel_present"}});
    bootstrapResult result;
    result.applied = false;
    result.reason = "already bootstrapped (re-run with --force)";
    result.sentinel = sentinel;
    result.duration_ms = elapsedMillis(start);
    emitJSON(*env.out, result);
    return;
  }

  log.Event("install_started");
  const Steady::time_point installStart = Steady::now();
  try {
    doBootstrapInstall(env);
  } catch (const std::exception& e) {
    // Logged before the rethrow, so the phase log keeps the cause without the "first-boot install
    // failed" prefix.
    log.Event("install_failed", json{{"error", e.what()}});
    wrapError("first-boot install failed", std::current_exception());
  }
  log.Event("install_completed", json{{"duration_ms", elapsedMillis(installStart)}});

  try {
    identity::ensureVanduDir(env.home);
  } catch (...) {
    wrapError(std::string("mkdir ") + identity::kVanduDirName, std::current_exception());
  }
  try {
    // The fraction is dropped so that the sentinel holds a UTC time in whole seconds.
    base::Time now = base::inUTC(base::now());
    now.nanos = 0;
    base::atomicWrite(sentinel, base::formatRFC3339(now) + "\n", 0600);
  } catch (...) {
    wrapError("write sentinel", std::current_exception());
  }

  log.Event("sentinel_written", json{{"path", sentinel}});
  // Taken once, so the log and the printed result report the same duration.
  const std::int64_t total = elapsedMillis(start);
  log.Event("bootstrap_completed", json{{"duration_ms", total}});
  bootstrapResult result;
  result.applied = true;
  result.sentinel = sentinel;
  result.duration_ms = total;
  emitJSON(*env.out, result);
}

bool ensureVanduExecAllowlist(const std::string& home) {
  std::string root = home;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string installed = root + "/.local/bin/vandu";
  const std::vector<std::string> wanted = {"~/.local/bin/vandu", "~/.local/bin/vandu *", installed,
                                           installed + " *"};
  try {
    base::ensureDir(root + "/.openclaw", 0700);
    return openclaw::updateExecApprovalsJson(
        root + "/.openclaw/exec-approvals.json",
        [&](const std::optional<std::string>& current) -> std::optional<std::string> {
          // Absent text, text that does not parse and JSON that is not an object all start from an
          // empty document.
          json doc = json::object();
          if (current) {
            if (auto parsed = base::tryParseJSON(*current, base::JsonNumbers::Exact); parsed && parsed->is_object()) {
              doc = std::move(*parsed);
            }
          }
          if (!doc.contains("version")) doc["version"] = 1;
          json agents = json::object();
          // Each level is copied whole, changed and put back below, so other agents and unrelated
          // keys survive. A level of the wrong type is replaced by an empty one.
          if (const json* a = base::jsonMember(doc, "agents"); a && a->is_object()) agents = *a;
          json shared = json::object();
          if (const json* s = base::jsonMember(agents, "*"); s && s->is_object()) shared = *s;
          json list = json::array();
          if (const json* l = base::jsonMember(shared, "allowlist"); l && l->is_array()) list = *l;

          std::vector<std::string> present;
          for (const auto& entry : list) {
            // Entries of an unexpected shape stay in the list; they just do not count as patterns
            // already present.
            if (!entry.is_object()) continue;
            if (auto pattern = base::textAt(entry, "pattern")) present.push_back(*pattern);
          }
          bool appended = false;
          for (const auto& pattern : wanted) {
            // With two of the four patterns present, only the other two are appended, so repeated
            // runs add no duplicates.
            if (std::find(present.begin(), present.end(), pattern) != present.end()) continue;
            list.push_back(json{{"pattern", pattern}, {"source", "allow-always"}});
            appended = true;
          }
          // An empty return means there is nothing to write.
          if (!appended) return std::nullopt;
          shared["allowlist"] = std::move(list);
          agents["*"] = std::move(shared);
          doc["agents"] = std::move(agents);
          return base::toJSONText(doc, base::JsonStyle{.indent = true});
        });
  } catch (const std::exception&) {
    // A failure here is reported as "nothing added", so first boot carries on without the entries.
    return false;
  }
}

}  // namespace vandu::lifecycle
