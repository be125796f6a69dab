/*
 * Builds the default project's workspace out of relative links into the main one, then carries the
 * switch through the service and the gateway by way of steps the caller supplies.
 * enableProjectsMode fills a Rollback with the links it makes; a failure before the record is
 * written goes through it, which logs the reason, removes those links and lets the error continue
 * to the caller. The record comes last, so it is only written after the health step returned.
 * enableProjectsMode checks neither the host nor an existing record, so both checks belong before
 * the call.
 */
#include "openclaw/projects_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"
#include "openclaw/config.hpp"
#include "openclaw/migration_record.hpp"

namespace vandu::openclaw {

namespace {

// ~/.vandu/projects-migrate.log, opened for appending for one run. A log that cannot be opened
// swallows its lines: the migration does not depend on it.
class MigrationLog {
 public:
  MigrationLog(const std::string& home, const base::Clock& clock) : clock_(clock) {
    try {
      identity::ensureVanduDir(home);
    } catch (const std::exception&) {
      return;
    }
    const std::string path = identity::vanduPath(home, "projects-migrate.log");
    // O_NOFOLLOW refuses a symbolic link in the log's place, and the mode 0600 applies only when
    // the file is created. A failed open leaves fd_ invalid, which logEvent tests before each
    // write.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  }

  void logEvent(const std::string& message) const {
    if (!fd_.valid()) return;
    const auto stamp = base::formatClock(base::inUTC(base::fromTimePoint(clock_.wallNow())), "%Y-%m-%dT%H:%M:%SZ");
    const std::string line = stamp + " " + message + "\n";
    (void)!::write(fd_.get(), line.data(), line.size());  // one write: lines never interleave
  }

 private:
  // Held by reference, so the clock has to outlive the log.
  const base::Clock& clock_;
  base::UniqueFd fd_;
};

// stat follows links, so a link whose target is gone counts as absent, as does a path that may not
// be examined. `err` is written only when the answer is false.
bool exists(const std::string& path, int* err = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

// The target of the symbolic link at `path`; nothing when there is no link there.
std::optional<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // A regular file also ends here, since readlink refuses anything but a link. enableProjectsMode
  // then tries to create its link, fails because the name is taken, and rolls back without
  // touching that file.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Undoes what this run made in workspace-p_default: its links, then the folder when nothing else
// is left in it.
struct Rollback {
  const MigrationLog& log;
  const ProjectsModeSteps& steps;
  std::string folder;
  // Holds only links whose creation succeeded in this run, so links left by an earlier run survive
  // a rollback.
  std::vector<std::string> created;

  void operator()(const std::string& reason) const {
    if (steps.rollbackNotice) steps.rollbackNotice("Rolling back: " + reason);
    log.logEvent("rollback: " + reason);
    // Results are ignored because the original error matters more. rmdir removes only an empty
    // folder, so one that still holds earlier links or other files stays.
    for (const auto& link : created) (void)::unlink(link.c_str());
    (void)::rmdir(folder.c_str());
  }
};

// Runs `step`; when it throws, rolls back with "<reasonPrefix><its text>" and rethrows.
template <class F>
void stepOrRollBack(const Rollback& rollback, const std::string& reasonPrefix, F&& step) {
  // An unset std::function throws std::bad_function_call, which is caught here too, so a missing
  // step also rolls back. The bare rethrow keeps the exception's own type for the caller.
  try {
    step();
  } catch (const std::exception& e) {
    rollback(reasonPrefix + e.what());
    throw;
  }
}

}  // namespace

const std::vector<std::string>& projectsSymlinkFiles() {
  static const std::vector<std::string> names = {"SOUL.md",     "USER.md",  "MEMORY.md", "AGENTS.md",
                                                 "BUILDING.md", "RULES.md", "TOOLS.md"};
  return names;
}

void checkProjectsModeHost(const std::string& home) {
  const std::string config = openclawJsonPath(home);
  if (!exists(config)) throw Error(fmt::format("openclaw.json not found at {} — is this an OpenClaw VM?", config));
  const std::string workspace = openclawDir(home) + "/workspace";
  if (!exists(workspace)) throw Error(fmt::format("workspace not found at {} — is openclaw installed?", workspace));
}

void enableProjectsMode(const std::string& home, const ProjectsModeSteps& steps, const base::Clock& clock) {
  const MigrationLog log(home, clock);
  log.logEvent("enable starting");

  const std::string workspace = openclawDir(home) + "/workspace";
  Rollback rollback{log, steps, openclawDir(home) + "/workspace-p_default", {}};

  try {
    base::ensureDir(rollback.folder, 0755);
  } catch (const std::exception& e) {
    rollback(fmt::format("mkdir {}: {}", rollback.folder, e.what()));
    throw;
  }

  for (const auto& name : projectsSymlinkFiles()) {
    const std::string source = workspace + "/" + name;
    int err = 0;
    if (!exists(source, &err)) {
      log.logEvent(fmt::format("skip {} (not present): stat {}: {}", name, source, base::errnoText(err)));
      continue;
    }
    const std::string link = rollback.folder + "/" + name;
    const std::string target = "../workspace/" + name;
    if (auto current = readLink(link)) {
      if (!current->empty() && current->front() == '/') {
        rollback(fmt::format("{} already exists pointing at {}", link, *current));
        throw Error("conflicting symlink at " + link);
      }
      continue;  // a relative link of an earlier run, whatever it points at, stays
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      // errno is saved first because the formatting calls that follow may overwrite it.
      const int e = errno;
      const base::SystemError failure(fmt::format("symlink {} {}: {}", target, link, base::errnoText(e)), e);
      rollback(fmt::format("symlink {}: {}", link, failure.what()));
      throw failure;
    }
    rollback.created.push_back(link);
    log.logEvent(fmt::format("symlink created: {} -> ../workspace/{}", link, name));
  }

  stepOrRollBack(rollback, "init API client: ", steps.initClient);
  // A later failure undoes only the local links. The service is not told of it, and a repeated run
  // notifies it again.
  stepOrRollBack(rollback, "backend enable: ", steps.notifyService);
  log.logEvent("backend notified: /api/v1/me/projects/enable");
  stepOrRollBack(rollback, "restart gateway: ", steps.restartGateway);
  stepOrRollBack(rollback, "gateway did not become healthy: ", steps.waitGatewayHealthy);
  log.logEvent("gateway restarted + healthy");

  // By now the links, the service and the gateway are all in place, so a failed record does not
  // undo them. Without the record, another run goes through the steps again and passes over the
  // existing relative links.
  try {
    appendMigrationCompleted(home, std::string(kProjectsModeMigrationID));
  } catch (const std::exception& e) {
    log.logEvent(fmt::format("config-migrations.json update failed (non-fatal): {}", e.what()));
  }
  log.logEvent("enable complete");
}

void restartGateway() {
  base::RunOptions opts = host::userManagerOptions();
  opts.combineOutput = true;
  base::RunOutcome r = base::runOutcome(host::systemctlUserArgv({"restart", "openclaw-gateway"}), opts);
  if (!r.ok) throw Error(fmt::format("systemctl restart: {} ({})", r.failure, base::trimSpace(r.output)));
}

void waitGatewayHealthy(std::chrono::milliseconds timeout, const base::Clock& clock) {
  // The deadline is tested only before a poll, so a timeout of zero throws without asking
  // systemctl at all.
  const auto deadline = clock.now() + timeout;
  const base::RunOptions opts = host::userManagerOptions();
  while (clock.now() < deadline) {
    try {
      base::RunResult r = host::systemctlUser({"is-active", "openclaw-gateway"}, opts);
      // The whole trimmed word is compared, so "activating" or "inactive" keeps the loop waiting.
      if (base::trimSpace(r.out) == "active") return;
    } catch (const std::exception&) {
      // systemctl missing: the same as not active yet
    }
    clock.sleep(std::chrono::seconds(1));
  }
  throw Error("openclaw-gateway not active after " + base::formatDuration(timeout));
}

}  // namespace vandu::openclaw
