/*
 * Applies a signed claim manifest to this machine: runClaimApply verifies it, takes the claim
 * lock, writes the identity files, merges openclaw.json, and then starts, reloads or leaves the
 * gateway. ClaimRun carries the hash, the instance ID and the step timings that the steps share,
 * and feeds both the phase log and the printed result. The applied hash is written after the steps
 * that change the machine, so a run that fails earlier is repeated in full, while a matching hash
 * ends a run early. A failed ready report shows only in the log and the result.
 */
#include "lifecycle/claim_apply.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"
#include "lifecycle/auth_profiles.hpp"
#include "lifecycle/claim_merge.hpp"
#include "lifecycle/claim_sections.hpp"
#include "lifecycle/phase_log.hpp"
#include "lifecycle/timers.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::lifecycle {

struct cliInstanceConfig {
  std::string Domain;
  std::string ID;
};
VANDU_JSON_RECORD(cliInstanceConfig, field(&cliInstanceConfig::Domain, "domain"),
                  field(&cliInstanceConfig::ID, "id"))

// ~/.vandu/cli-config.json; nothing in the tool reads it back, the web-chat plugin's approval
// bridge reads instance.id.
struct cliConfigStruct {
  std::string APIURL;
  std::string APIKey;
  cliInstanceConfig Instance;
};
VANDU_JSON_RECORD(cliConfigStruct, field(&cliConfigStruct::APIURL, "api_url"),
                  field(&cliConfigStruct::APIKey, "api_key"), field(&cliConfigStruct::Instance, "instance"))

struct readyReportBody {
  // True after a full run, false when the hash already matched and this run wrote nothing.
  bool applied = false;
  std::string applied_at;
  bool gateway_running = false;
  std::string manifest_hash;
};
VANDU_JSON_RECORD(readyReportBody, field(&readyReportBody::applied, "applied"),
                  field(&readyReportBody::applied_at, "applied_at"),
                  field(&readyReportBody::gateway_running, "gateway_running"),
                  field(&readyReportBody::manifest_hash, "manifest_hash"))

VANDU_JSON_CODEC(substepTiming)
VANDU_JSON_CODEC(claimApplyResult)
VANDU_JSON_CODEC(cliInstanceConfig)
VANDU_JSON_CODEC(cliConfigStruct)
VANDU_JSON_CODEC(readyReportBody)

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kGatewayUnit = "openclaw-gateway.service";
constexpr const char* kNoopReason = "manifest hash matches last applied (no-op)";

std::int64_t millisBetween(base::Clock::Steady::time_point from, base::Clock::Steady::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// The standard output of `ss -ltn "sport = :<port>"`; empty when ss cannot be run.
std::string ssListening(int port) {
  base::RunOptions opts;
  opts.err = base::Stdio::Null;
  auto r = base::runIgnoringFailure({"ss", "-ltn", fmt::format("sport = :{}", port)}, opts);
  return r ? r->out : std::string();
}

// ss prints a header even when no socket matches, so the state word is searched for instead of
// testing for any output. When ss cannot be run, the port counts as not listening.
bool listens(int port) { return ssListening(port).find("LISTEN") != std::string::npos; }

std::optional<struct timespec> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Nanoseconds count too, since two writes within one second can differ in nothing else.
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes `content` to a new or truncated file, syncs and closes it; the errno of the first
// failing step, 0 on success.
int writeSynced(const std::string& path, const std::string& content, mode_t mode, bool sync) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The mode applies only to a
  // file created here; an existing one keeps its own.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return errno;
  int err = base::writeAll(fd.get(), content);
  if (!err && sync && ::fsync(fd.get()) != 0) err = errno;
  // release() gives up ownership before the close, so the destructor does not close the descriptor
  // a second time. An error of close is reported only when no earlier step failed.
  if (::close(fd.release()) != 0 && !err) err = errno;
  return err;
}

// The run's state shared by its steps.
class ClaimRun {
 public:
  // The environment and the log are kept by reference and must outlive the run; the hash and the
  // ID are its own copies.
  ClaimRun(const ClaimEnv& env, claimLogger& log, std::string hash, std::string instanceID)
      : env_(env), log_(log), hash_(std::move(hash)), instanceID_(std::move(instanceID)) {}

  void logEvent(const std::string& event, json fields = json::object()) {
    if (!fields.is_object()) fields = json::object();
    // Set after the caller's fields, so these two values win over fields of the same name.
    fields["manifest_hash"] = hash_;
    fields["instance_id"] = instanceID_;
    log_.Event(event, fields);
  }

  // The returned function holds a pointer to this run and must not be called after the run is
  // gone.
  ClaimEventLog eventLog() {
    return [this](const std::string& event, const json& fields) { logEvent(event, fields); };
  }

  // Runs `action`, records its duration in the step list and the "substep" event (with the
  // error's text when it threw), and passes on what it returned or threw.
  template <class Fn>
  auto timedStep(const std::string& name, Fn&& action) -> decltype(action()) {
    const auto start = env_.clock.now();
    // Called on success and on a caught exception alike, so a failing step also gets its duration
    // and its event before the error travels on. An exception not derived from std::exception
    // passes through unrecorded.
    const auto record = [&](const std::string* error) {
      const std::int64_t ms = millisBetween(start, env_.clock.now());
      substeps.push_back({name, ms});
      json fields = {{"name", name}, {"duration_ms", ms}};
      if (error) fields["error"] = *error;
      logEvent("substep", fields);
    };
    try {
      // A void result cannot be held in a variable while the step is recorded, hence the separate
      // branch.
      if constexpr (std::is_void_v<decltype(action())>) {
        action();
        record(nullptr);
      } else {
        auto value = action();
        record(nullptr);
        return value;
      }
    } catch (const std::exception& e) {
      const std::string text = e.what();
      record(&text);
      throw;
    }
  }

  // In order of completion; copied into the printed result once the last timed step is done.
  std::vector<substepTiming> substeps;

 private:
  const ClaimEnv& env_;
  claimLogger& log_;
  std::string hash_;
  std::string instanceID_;
};

// Removes the staging folder when the run ends, whichever way.
struct removeStaging {
  std::string path;
  ~removeStaging() {
    std::error_code ec;
    // The overload with an error code reports a failure there instead of throwing, which matters
    // in a destructor that may run while another exception is under way.
    std::filesystem::remove_all(path, ec);
  }
};

// Writes the phase log when the run ends, whichever way; its failure changes nothing.
struct closeLog {
  // A reference, so the guard has to be declared after the log: locals are destroyed in reverse
  // order, and Close then still finds the log alive.
  const claimLogger& log;
  ~closeLog() {
    try {
      log.Close();
    } catch (...) {
    }
  }
};

}  // namespace

std::string extractHost(const std::string& rawURL) {
  std::string rest = rawURL;
  if (auto pos = rest.find("://"); pos != std::string::npos) rest = rest.substr(pos + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  return rest;
}

std::string claimProfileYAML(const std::string& apiURL, const std::string& apiKey) {
  return "current-profile: default\n"
         "profiles:\n"
         "  default:\n"
         "    api-url: " + apiURL + "\n"
         "    api-key: " + apiKey + "\n";
}

// True only when systemctl exits with success and prints exactly "active". A unit that is still
// activating, or a systemctl that cannot be run, counts as not active.
bool isGatewayActive() {
  base::RunOptions opts = host::userManagerOptions();
  opts.err = base::Stdio::Null;
  auto r = base::runIgnoringFailure(host::systemctlUserArgv({"is-active", kGatewayUnit}), opts);
  return r && r->ok() && base::trimSpace(r->out) == "active";
}

// The lock belongs to the returned descriptor and ends when that is closed, so the caller has to
// keep it for as long as the claim works. The attempts do not block, which lets the wait end at a
// deadline with a message of its own.
base::UniqueFd acquireClaimLock(const std::string& home, const base::Clock& clock, const ClaimTimings& timings) {
  const std::string path = identity::vanduPath(home, ".claim.lock");
  base::UniqueFd fd;
  try {
    identity::ensureVanduDir(home);
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) base::throwSystemError("open", path, errno);
  } catch (...) {
    wrapError("lock claim", std::current_exception());
  }
  const auto deadline = clock.now() + timings.lockWait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    // An interrupted attempt is repeated at once. EWOULDBLOCK means that another descriptor holds
    // the lock, which is worth waiting for; any other error ends the wait.
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) wrapError("lock claim", std::make_exception_ptr(base::SystemError(
                                                        "lock " + path + ": " + base::errnoText(err), err)));
    // Checked after an attempt, so even a wait of zero tries once, and the last attempt may come
    // up to about one poll interval after the deadline.
    if (clock.now() >= deadline) {
      throw Error(fmt::format("another claim run is in progress (waited {}s for ~/.vandu/.claim.lock); try again "
                              "when it has finished",
                              std::chrono::duration_cast<std::chrono::seconds>(timings.lockWait).count()));
    }
    clock.sleep(timings.lockPoll);
  }
}

// Replaces ~/.vandu/<name> by writing a staged copy and renaming it, so a reader finds either the
// old or the new content whole. The staging folder must already exist, since this function does
// not make it; it lies under ~/.vandu so that the rename normally stays within one file system.
void stageAndCommit(const std::string& home, const std::string& name, const std::string& content, mode_t mode) {
  identity::ensureVanduDir(home);
  const std::string staged = identity::vanduPath(home, ".claim-staged/" + name);
  const std::string target = identity::vanduPath(home, name);
  // Synced before the rename, so that the new name does not come to point at content that has not
  // reached the disk.
  if (int err = writeSynced(staged, content, mode, true)) base::throwSystemError("write", staged, err);
  if (::rename(staged.c_str(), target.c_str()) != 0) base::throwSystemError("rename", staged, errno);
}

// Waits in two phases: first for port 42000 to close, then for ports 3000 and 42000 to listen
// together. Without the first phase, the ports of the old process would pass for a finished
// restart. Running out of time in either phase is logged and does not throw, so the claim goes on.
void waitForWatcherRestart(const base::Clock& clock, const ClaimTimings& timings, const ClaimEventLog& logEvent) {
  bool shutdownSeen = false;
  const auto shutdownDeadline = clock.now() + timings.watcherShutdown;
  while (clock.now() < shutdownDeadline) {
    if (!listens(42000)) {
      shutdownSeen = true;
      break;
    }
    clock.sleep(timings.shutdownPoll);
  }
  // The port stayed open for the whole first phase, so there is no restart to wait for and the
  // second phase is skipped.
  if (!shutdownSeen) {
    logEvent("watcher_no_shutdown", json{{"note", "openclaw.json change but no watcher restart — already in sync?"}});
    return;
  }
  const auto restartDeadline = clock.now() + timings.watcherRestart;
  while (clock.now() < restartDeadline) {
    const bool web = listens(3000);
    const bool chat = listens(42000);
    if (web && chat) return;
    clock.sleep(timings.restartPoll);
  }
  logEvent("gateway_wait_timeout", json{{"ports", "3000+42000"}});
}

// Turns missing credentials, a failed request and an answer outside 200 to 299 into a returned
// status and text instead of an exception, because the claim's own work does not depend on the
// report.
ReadyReport postReadyCallback(const ClaimEnv& env, const ClaimManifest& manifest, const std::string& hash,
                              bool applied, const ClaimEventLog& logEvent) {
  std::string base = env.loadAPIURL ? env.loadAPIURL() : "";
  // One final slash is removed, because the path appended below starts with its own.
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string key = env.loadAPIKey ? env.loadAPIKey() : "";
  if (base.empty() || key.empty()) {
    logEvent("callback_skipped", json{{"reason", "no_api_credentials"}});
    return {"skipped", "no api credentials available on VM"};
  }

  base::Time now = base::inUTC(base::fromTimePoint(env.clock.wallNow()));
  now.nanos = 0;
  readyReportBody body;
  body.applied = applied;
  body.applied_at = base::formatRFC3339(now);
  // Asked anew at this point, so it reflects a start, reload or restart made earlier in the run.
  body.gateway_running = isGatewayActive();
  body.manifest_hash = hash;

  base::HttpGetOptions options;
  options.timeout = env.timings.readyReport;
  base::HttpResponse response;
  try {
    response = base::httpPost(base + "/api/v1/instances/" + manifest.InstanceID + "/ready", base::toJSONText(body),
                              {"Authorization: Bearer " + key, "Content-Type: application/json"}, options);
  } catch (const std::exception& e) {
    logEvent("callback_error", json{{"error", e.what()}});
    return {"error", e.what()};
  }
  if (response.status >= 200 && response.status <= 299) {
    logEvent("callback_ok", json{{"http_status", response.status}, {"response", response.body}});
    return {"ok", ""};
  }
  logEvent("callback_error", json{{"http_status", response.status}, {"response", response.body}});
  return {"error", fmt::format("HTTP {}: {}", response.status, base::trimSpace(response.body))};
}

// Prints one JSON result in each of its three successful endings: no-op, dry run and full run. A
// failed check or main step throws instead, and the guards declared on the way then remove the
// staging folder and close the log.
void runClaimApply(const ClaimEnv& env, const std::string& manifestPath, bool dryRun, bool noCallback) {
  const base::Clock& clock = env.clock;
  const auto start = clock.now();
  const std::string& home = env.home;

  // 1–5: read, verify, check.
  std::string content;
  try {
    content = base::readFile(manifestPath);
  } catch (...) {
    wrapError("read manifest", std::current_exception());
  }
  // Tested before the signing key is loaded, so a plain JSON manifest gets a message about its
  // format rather than about keys or signatures.
  if (!LooksLikeJWT(content)) {
    throw Error("manifest at " + manifestPath +
                " is not a JWT (expected base64url header starting with 'eyJ'). Rails-issued manifests are now "
                "JWT-signed; plain JSON is no longer accepted.");
  }
  std::string key;
  try {
    key = LoadManifestSigningKey(home);
  } catch (...) {
    wrapError("cannot verify manifest signature", std::current_exception());
  }
  VerifiedManifest verified =
      VerifyAndExtractManifestWithHash(base::trimSpace(content), key, base::fromTimePoint(clock.wallNow()));
  const ClaimManifest& m = verified.manifest;
  // The hash found during verification wins, and one is computed only when that is empty. The same
  // value then serves the log, the no-op check, the report and the stored file, so all of them
  // agree.
  const std::string hash = verified.hash.empty() ? computeManifestHash(m) : verified.hash;

  // Versions 1 and 2 pass: 0 is refused here, 3 by the next check with the advice to upgrade.
  if (m.Version < 1) throw Error(fmt::format("unsupported manifest version: {} (this CLI supports v1+v2)", m.Version));
  if (m.Version > 2) {
    throw Error(fmt::format(
        "manifest version {} is newer than this CLI supports (v1+v2). Upgrade the CLI or downgrade the issuer.",
        m.Version));
  }
  if (m.InstanceID.empty() || m.Domain.empty()) throw Error("manifest is missing required fields (instance_id, domain)");
  // A gateway must never lose its authentication: an empty token would be written into
  // openclaw.json and the gateway-token file and leave the gateway open.
  if (m.GatewayToken.empty()) throw Error("manifest is missing required fields (gateway_token)");

  // Held until the function returns, so it covers the no-op check as well as the writes. A second
  // run with the same manifest that waited here then finds the stored hash and ends as a no-op.
  base::UniqueFd lock = acquireClaimLock(home, clock, env.timings);

  // 6: the phase log.
  claimLogger log(home, "claim", hash.substr(0, 12), [&clock] { return clock.wallNow(); });
  closeLog closer{log};
  ClaimRun run(env, log, hash, m.InstanceID);
  run.logEvent("claim_started", json{{"domain", m.Domain}});

  claimApplyResult result;
  result.manifest_hash = hash;

  // 7: the same manifest again.
  if (auto applied = base::tryReadFile(identity::vanduPath(home, ".claim-applied-hash"));
      applied && base::trimSpace(*applied) == hash) {
    run.logEvent("noop", json{{"reason", "hash_match"}});
    result.reason = kNoopReason;
    result.duration_ms = millisBetween(start, clock.now());
    if (!noCallback) {
      // The report says applied=false because this run changed nothing, although the manifest
      // itself is already in place.
      ReadyReport report = postReadyCallback(env, m, hash, false, run.eventLog());
      result.callback_status = report.status;
      result.callback_error = report.error;
    }
    emitJSON(*env.out, result);
    return;
  }

  // 8: dry run.
  if (dryRun) {
    // Comes after the hash check, so a dry run of a manifest already applied gives the no-op
    // result instead of this list. No ready report is sent from here.
    result.reason = "dry-run";
    result.files_written = std::vector<std::string>{
        m.SSOSecret.empty() ? "would-write ~/.vandu/{domain,api-key,gateway-token,cli-config.json}"
                            : "would-write ~/.vandu/{domain,api-key,gateway-token,sso-secret,cli-config.json}",
        "would-merge ~/.openclaw/openclaw.json"};
    result.duration_ms = millisBetween(start, clock.now());
    emitJSON(*env.out, result);
    return;
  }

  // 9: a fresh staging folder, removed when the run ends.
  const std::string staging = identity::vanduPath(home, ".claim-staged");
  {
    std::error_code ec;
    // Clears what a killed run left behind, because the mkdir below fails on a folder that exists.
    // The claim lock keeps this from hitting the staging folder of another running claim.
    std::filesystem::remove_all(staging, ec);
  }
  removeStaging stagingGuard{staging};
  if (::mkdir(staging.c_str(), 0700) != 0) {
    wrapError("mkdir staging",
              std::make_exception_ptr(base::SystemError("mkdir " + staging + ": " + base::errnoText(errno), errno)));
  }

  // 10–12: identity files, cli-config.json, the profile file.
  std::vector<std::string> written;
  const std::string apiURL = "https://" + extractHost(m.BaseURL);
  struct IdentityFile {
    const char* name;
    // Refers to a string inside the manifest, which outlives this table because it belongs to a
    // local of the whole function.
    const std::string& value;
  };
  const IdentityFile identity[] = {
      {"domain", m.Domain}, {"api-key", m.APIKey}, {"gateway-token", m.GatewayToken}, {"sso-secret", m.SSOSecret}};
  for (const auto& f : identity) {
    // An empty single-sign-on secret would switch the dashboard to single sign-on with no usable
    // secret: such a manifest leaves the file as it is.
    if (std::string_view(f.name) == "sso-secret" && f.value.empty()) continue;
    const std::string name = f.name;
    try {
      // A line end is added to the value; the trimmed readers of the identity files take it off
      // again.
      run.timedStep("write_" + name, [&] { stageAndCommit(home, name, f.value + "\n", 0600); });
    } catch (...) {
      wrapError("write " + name, std::current_exception());
    }
    written.push_back("~/.vandu/" + name);
  }

  try {
    run.timedStep("write_cli-config", [&] {
      cliConfigStruct cfg{apiURL, m.APIKey, {m.Domain, m.InstanceID}};
      stageAndCommit(home, "cli-config.json", base::toJSONText(cfg, base::JsonStyle{.indent = true}) + "\n", 0600);
    });
  } catch (...) {
    wrapError("write cli-config.json", std::current_exception());
  }

  try {
    run.timedStep("write_cli_config_yaml", [&] {
      const std::string dir = home + "/.config/vandu";
      base::ensureDir(dir, 0700);
      const std::string staged = staging + "/config.yaml";
      if (int err = writeSynced(staged, claimProfileYAML(apiURL, m.APIKey), 0600, false)) {
        base::throwSystemError("write", staged, err);
      }
      // A rename works only within one file system, so ~/.vandu and ~/.config have to share one;
      // otherwise this step fails with the rename's error.
      if (::rename(staged.c_str(), (dir + "/config.yaml").c_str()) != 0) base::throwSystemError("rename", staged, errno);
    });
  } catch (...) {
    wrapError("write config.yaml", std::current_exception());
  }
  written.push_back("~/.config/vandu/config.yaml");
  written.push_back("~/.vandu/cli-config.json");

  // 13: the merge into openclaw.json.
  const std::string openclawJSON = openclaw::openclawJsonPath(home);
  ChangeProfile profile;
  try {
    profile = run.timedStep("merge_openclaw_json", [&] { return mergeOpenclawJSON(openclawJSON, m); });
  } catch (...) {
    wrapError("merge openclaw.json", std::current_exception());
  }
  if (profile.Changed) written.push_back("~/.openclaw/openclaw.json");
  // Taken after the merge, so a later difference points to a write that followed it; the merge
  // itself is covered by profile.Changed.
  const auto mtimeBefore = modTime(openclawJSON);

  // 14: the optional sections.
  bool sectionsChanged = false;
  try {
    SectionEnv sections;
    sections.home = home;
    sections.apiBaseURL = env.loadAPIURL ? env.loadAPIURL() : "";
    // These callbacks borrow the local run, which is still alive while applyV2Sections works.
    // Through them, section steps land in the same log and timing list as the others.
    sections.logEvent = [&](const std::string& event, const std::string& name) {
      run.logEvent(event, json{{"name", name}});
    };
    sections.timedStep = [&](const std::string& name, const std::function<bool()>& action) {
      return run.timedStep(name, action);
    };
    sectionsChanged = applyV2Sections(m, sections);
  } catch (...) {
    wrapError("apply v2 sections", std::current_exception());
  }

  // 15, 16: was openclaw.json touched, the sentinel, the gateway.
  const auto mtimeAfter = modTime(openclawJSON);
  // The file counts as touched when the merge changed it, when its time moved afterwards, or when
  // it appeared only after the merge. A file missing both before and after does not count.
  const bool touched = profile.Changed || (mtimeBefore && mtimeAfter && !sameTime(*mtimeBefore, *mtimeAfter)) ||
                       (!mtimeBefore && mtimeAfter);
  const std::string sentinel = identity::vanduPath(home, "pre-warmed-gateway-stopped");
  struct stat st {};
  const bool sentinelExisted = ::lstat(sentinel.c_str(), &st) == 0;
  // Read before the transition, because both the decision below and the logged event need the
  // earlier state.
  const bool wasActive = isGatewayActive();

  // 17: the gateway decision.
  const bool changed = profile.Changed || sectionsChanged;
  std::string action;
  std::string verb;
  // A stopped gateway is started even when nothing changed. A running one is reloaded only when
  // the merge changed fields that can all be hot-reloaded. Any other change leaves the verb empty:
  // with new sections but an unchanged merge, for example, no systemctl call is made and the
  // restart is left to OpenClaw's watcher. No change at all leaves the action empty as well.
  if (!wasActive) {
    action = "start_stopped_gateway";
    verb = "start";
  } else if (profile.Changed && onlyHotReloadable(profile)) {
    action = "reload_running_gateway";
    verb = "reload";
  } else if (changed) {
    action = "watcher_handles_change";
  }

  // 18: the transition.
  if (!verb.empty()) {
    // The verb really carried out, which becomes "restart" on the fallback. The result's flags
    // follow it, while the logged systemd_verb keeps the one first chosen.
    std::string ran = verb;
    run.timedStep(action, [&] {
      auto once = [&](const std::string& v) {
        try {
          base::RunOptions opts = host::userManagerOptions();
          // Brings standard error into the output, where the search for systemd's refusal and the
          // error text below look for it.
          opts.combineOutput = true;
          return host::systemctlUser({v, kGatewayUnit}, opts);
        } catch (const std::exception& e) {
          throw Error(fmt::format("systemctl {}: {} ()", v, e.what()));
        }
      };
      base::RunResult r = once(verb);
      // systemd refuses a reload with this text when the unit defines no way to reload; only then
      // does a restart take its place. Any other failure goes on to the throw below.
      if (!r.ok() && verb == "reload" && r.out.find("Job type reload is not applicable") != std::string::npos) {
        run.logEvent("reload_unsupported_fallback_restart",
                     json{{"reason", "Job type reload is not applicable for unit"}});
        ran = "restart";
        r = once(ran);
      }
      if (!r.ok()) throw Error(fmt::format("systemctl {}: {} ({})", ran, r.statusText(), base::trimSpace(r.out)));
    });
    result.gateway_reloaded = ran == "reload";
    // A plain start also counts as restarted: "start" gives reloaded=false and restarted=true.
    result.gateway_restarted = ran != "reload";
    run.logEvent("gateway_transition",
                 json{{"action", action},
                      {"was_active_before", wasActive},
                      {"sentinel_existed", sentinelExisted},
                      {"openclaw_changed", changed},
                      {"changed_fields", profile.ChangedFields.empty() ? json(nullptr) : json(profile.ChangedFields)},
                      {"systemd_verb", verb}});
  }

  // 19: the provisioning's sentinel is consumed.
  if (sentinelExisted) {
    ::unlink(sentinel.c_str());
    // A failed transition throws before this point, so the sentinel then stays for the next run.
    run.logEvent("sentinel_cleared", json{{"path", sentinel}, {"gateway_action", action}});
  }

  // 20, 21: auth profiles and the pull timer, best effort.
  run.timedStep("update_auth_profiles", [&] {
    // Caught inside the step, so the step is timed as a success and the claim goes on; the failure
    // shows up only as its own event.
    try {
      writeAuthProfiles(home, m.APIKey);
    } catch (const std::exception& e) {
      run.logEvent("auth_profiles_write_failed", json{{"error", e.what()}});
    }
  });
  run.timedStep("ensure_claim_pull_timer", [&] {
    // Without a warning function from the caller, warnings go to the process-wide sink.
    ensureClaimPullTimer(home, env.warn ? env.warn : host::WarnFunc([](const std::string& m) { host::warn(m); }));
  });

  // 22: make OpenClaw's watcher see the change, then wait for its restart.
  if (touched) {
    run.timedStep("backdate_openclaw_mtime", [&] {
      const auto past = clock.wallNow() - std::chrono::hours(1);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(past.time_since_epoch()).count();
      struct timespec times[2];
      // Splits the nanosecond count into whole seconds and the rest: 1500000000 gives 1 second and
      // 500000000 nanoseconds.
      times[0].tv_sec = static_cast<time_t>(ns / 1000000000);
      times[0].tv_nsec = static_cast<long>(ns % 1000000000);
      // utimensat takes the access time first and the modification time second; both get the same
      // value.
      times[1] = times[0];
      if (::utimensat(AT_FDCWD, openclawJSON.c_str(), times, 0) != 0) {
        // A failure is only logged, and the wait below still runs, bounded by its own time limits.
        run.logEvent("backdate_failed",
                     json{{"error", "chtimes " + openclawJSON + ": " + base::errnoText(errno)}});
      }
    });
    run.timedStep("wait_for_watcher_restart", [&] { waitForWatcherRestart(clock, env.timings, run.eventLog()); });
  }

  // 23: the hash, last: a run that failed before it applies the manifest again next time.
  try {
    run.timedStep("write_hash", [&] {
      // The same file that step 7 compares at the start of a run, so the two names must stay
      // equal. It is written in place and without a sync; a hash that got lost would only make the
      // next run apply the manifest again.
      const std::string path = identity::vanduPath(home, ".claim-applied-hash");
      if (int err = writeSynced(path, hash, 0600, false)) base::throwSystemError("write", path, err);
    });
  } catch (...) {
    wrapError("write hash", std::current_exception());
  }

  // 24, 25: the result and the report.
  result.applied = true;
  result.files_written = written;
  result.changed_fields = profile.ChangedFields;
  // Measured before the ready report, so the time spent on that request is not included.
  result.duration_ms = millisBetween(start, clock.now());
  // Copied after the last timed step, so write_hash is in the list too.
  result.substeps = run.substeps;
  if (!noCallback) {
    ReadyReport report = postReadyCallback(env, m, hash, true, run.eventLog());
    result.callback_status = report.status;
    result.callback_error = report.error;
  }
  run.logEvent("claim_completed",
               json{{"applied", true},
                    {"files_written", written.size()},
                    {"gateway_restarted", result.gateway_restarted},
                    {"gateway_reloaded", result.gateway_reloaded},
                    {"changed_fields", profile.ChangedFields.empty() ? json(nullptr) : json(profile.ChangedFields)},
                    {"total_duration_ms", result.duration_ms},
                    {"callback_status", result.callback_status}});
  // Printed after the report, because the result carries the callback's status and error.
  emitJSON(*env.out, result);
}

}  // namespace vandu::lifecycle
