// The gateway restart service (see gateway_restart.hpp).
#include "host/gateway_restart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/chat_relay.hpp"
#include "api/client.hpp"
#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "host/event_log.hpp"
#include "host/shared_tmp.hpp"
#include "host/systemd.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"


namespace vandu::host {

using namespace std::chrono_literals;

namespace {

void emit(const std::function<void(const std::string&)>& sink, const std::string& text) {
  if (sink) sink(text);
}

// May return an empty string when no home is known; the callers then do without the pending
// marker.
std::string homeOf(const GatewayRestartEnv& env) {
  if (!env.home.empty()) return env.home;
  return identity::homeDir().value_or("");
}

// Wall-clock nanoseconds serve as the suffix of transient unit names, so that successive schedules
// do not collide on a name.
std::int64_t unixNanos(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wallNow().time_since_epoch()).count();
}

std::string elapsedText(const base::Clock& clock, base::Clock::Steady::time_point start) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  return base::formatDuration(d);
}

// Options of a child whose standard error is left out of the output.
base::RunOptions stdoutOnly() {
  base::RunOptions o;
  o.err = base::Stdio::Null;
  return o;
}

// The exit status is ignored on purpose: systemctl is-active exits non-zero for states such as
// "inactive" but still prints the state, and the caller compares that text.
std::string isActiveOutput() {
  base::RunOutcome r = base::runOutcome(host::systemctlUserArgv({"is-active", std::string(kGatewayUnit)}), stdoutOnly());
  return std::string(base::trimSpace(r.output));
}

}  // namespace

std::string deferredRestartNotice(std::string_view seconds) {
  return fmt::format("⏳ Updates ready — I'll restart in about {} seconds. Send me a message after that to continue!",
                     seconds);
}

std::string maintenanceRestartNotice(std::string_view reason) {
  return fmt::format(
      "⏳ {} — restarting the gateway. I'll be back in about 30 seconds, just send me a message then!", reason);
}

std::string gatewayRestartPendingPath(const std::string& home) {
  return identity::vanduPath(home, "gateway-restart-pending");
}

// Only the existence of the marker counts; an empty file is still a pending restart.
bool gatewayRestartPending(const std::string& home) {
  return !home.empty() && ::access(gatewayRestartPendingPath(home).c_str(), F_OK) == 0;
}

// Returns true only after systemctl has accepted and finished the restart; false covers both a
// restart put off and one that failed. Automatic mode first asks the chat log whether a turn is
// running, while manual mode skips that question and announces the restart in the chat instead.
// Both then share the same restart and bookkeeping.
bool restartGatewayForUpdate(const std::string& reason, bool autoMode, const GatewayRestartEnv& env) {
  const std::string mode = autoMode ? "auto" : "manual";
  const char* invocation = std::getenv("INVOCATION_ID");
  emit(env.logLine, fmt::format("[vandu update] {} gateway restart: starting reason={} pid={} invocation={}", mode,
                                base::quote(reason), ::getpid(), invocation ? invocation : ""));
  const auto start = env.clock.now();

  if (autoMode) {
    BusyState busy = gatewayBusyFromLog(5min, env.chatLogPath, base::fromTimePoint(env.clock.wallNow()));
    if (busy.busy) {
      emit(env.logLine, fmt::format("[vandu update] auto gateway restart: deferred reason={} busy_signal={} "
                                    "(rescheduling in 5min)",
                                    base::quote(reason), base::quote(busy.signal)));
      try {
        // A successful deferral ends this run here. If scheduling throws, control falls through to
        // the immediate restart, so a needed restart is not lost because systemd-run failed.
        deferGatewayRestartAutoMode(reason, 5min, env);
        return false;
      } catch (const std::exception& e) {
        emit(env.logLine, fmt::format("[vandu update] auto gateway restart: defer FAILED err={} — proceeding with "
                                      "immediate restart",
                                      base::quote(e.what())));
      }
    }
  } else {
    // The notifier has to be started before the restart, because this process may itself run
    // inside the gateway's control group and be stopped with it. The notice goes out before the
    // restart for the same reason.
    spawnPostRestartNotifier();
    notifyChat(maintenanceRestartNotice(reason), env.client, env.chatLogPath);
    env.clock.sleep(2s);
    emit(env.print, "Restarting gateway... ");
  }

  std::string output;
  std::string failure = restartGatewayUnit(&output);
  // Leaving here keeps any pending marker in place, so a later run can try again; the marker is
  // removed only after a successful restart. A timer that fires after such a removal finds no
  // marker and so has no deferred restart to carry out.
  if (!failure.empty()) {
    emit(env.logLine, fmt::format("[vandu update] {} gateway restart: FAILED duration={} err={} output={}", mode,
                                  elapsedText(env.clock, start), base::quote(failure), base::quote(output)));
    if (!autoMode) emit(env.warn, fmt::format("gateway restart failed: {} — {}", failure, output));
    return false;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock.now() - start);
  emit(env.logLine, fmt::format("[vandu update] {} gateway restart: completed duration={}", mode,
                                base::formatDuration(ms)));
  // The restart that a busy chat put off has now happened.
  if (const std::string home = homeOf(env); !home.empty()) ::unlink(gatewayRestartPendingPath(home).c_str());
  const nlohmann::json data = {{"trigger", "vandu update"}, {"mode", mode}, {"reason", reason}, {"duration_ms", ms.count()}};
  // A supplied repairLog replaces the event log entry; the two are not both written.
  if (env.repairLog) env.repairLog("gateway_restart_ok", "warn", data);
  else logRepair("gateway_restart_ok", "warn", data);
  if (!autoMode) emit(env.success, "done");
  return true;
}

// Returns false without touching the gateway when no marker exists. In automatic mode the busy
// check runs again, so a chat still in flight can defer the restart once more and rewrite the
// marker.
bool restartPendingGatewayForUpdate(bool autoMode, const GatewayRestartEnv& env) {
  const std::string home = homeOf(env);
  if (!gatewayRestartPending(home)) return false;
  std::string reason(base::trimSpace(base::tryReadFile(gatewayRestartPendingPath(home)).value_or("")));
  // An empty or unreadable marker still leads to a restart; just its reason is replaced.
  if (reason.empty()) reason = "Applying a deferred gateway restart";
  return restartGatewayForUpdate(reason, autoMode, env);
}

// Walks the log from its newest line backwards, and the first recognised marker inside the window
// decides. With now at 12:00 and a window of 5 minutes, a stream delta at 11:57 followed by
// DISPATCH_END at 11:58 means idle; in the reverse order it means busy. Reaching an older line or
// the start of the file also means idle.
BusyState gatewayBusyFromLog(std::chrono::nanoseconds window, const std::string& logPath, const base::Time& now) {
  std::string content;
  try {
    content = readSharedTmpFile(logPath);
  } catch (const std::exception&) {
    // A log that is missing or refused counts as idle, so it cannot hold back a restart.
    return {};
  }
  const base::Time cutoff = base::add(now, -window);
  struct MarkerSpec {
    std::string_view text;
    std::string_view signal;  // empty: the end of a turn
  };
  // Tested in this order for each line, so a line that also contains the end marker counts as the
  // end of the turn.
  static constexpr MarkerSpec kMarkers[] = {
      {"DISPATCH_END", ""},
      {"Hook fired: message:received", "hook_message_received"},
      {"Stream Delta → Rails", "stream_delta"},
      {"Deliver AI → Rails", "deliver_ai"},
      {"Deliver Activity → Rails", "deliver_activity"},
  };
  // end is the exclusive end of the current line. For "a\nb\n" it takes the values 4, 3 and 1,
  // giving an empty line, "b" and "a".
  std::size_t end = content.size();
  while (true) {
    // With end at 0 the expression end - 1 would wrap around and search the whole text again.
    std::size_t nl = end == 0 ? std::string::npos : content.rfind('\n', end - 1);
    std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(content.data() + start, end - start);
    if (!line.empty()) {
      // Lines without a leading time stamp, such as the continuation of a multi-line message, are
      // passed over without ending the scan.
      std::size_t blank = line.find(' ');
      if (blank != std::string_view::npos && blank != 0) {
        if (auto t = base::tryParseRFC3339(line.substr(0, blank))) {
          // Lines are appended as events happen, so the first stamp before the cutoff ends the
          // search. A stamp exactly at the cutoff still counts.
          if (base::sub(*t, cutoff).count() < 0) return {};
          for (const auto& m : kMarkers) {
            if (line.find(m.text) == std::string_view::npos) continue;
            if (m.signal.empty()) return {};
            return {true, std::string(m.signal) + "@" + base::formatRFC3339(*t)};
          }
        }
      }
    }
    if (start == 0) return {};
    // start - 1 is the position of the line feed before this line, which leaves that line feed out
    // of the next one.
    end = start - 1;
  }
}

// Schedules a later "update --auto" run and not a bare restart, so the chat is checked again when
// the timer fires. Throws when the timer cannot be set up, which the caller answers with an
// immediate restart.
void deferGatewayRestartAutoMode(const std::string& reason, std::chrono::seconds delay, const GatewayRestartEnv& env) {
  const std::string unit = fmt::format("vandu-update-deferred-restart-{}", unixNanos(env.clock));
  const std::string home = homeOf(env);
  // The transient unit starts from the user manager's environment, whose PATH normally lacks the
  // tool's folder: call the executable by its absolute path and give the run a PATH with the
  // tool's own folder and the user's npm tools.
  const std::string self = base::selfExecutable();
  const std::string selfDir = std::filesystem::path(self).parent_path().string();
  std::string path = selfDir;
  if (!home.empty()) path += ":" + home + "/.local/bin:" + home + "/.npm-global/bin";
  path += ":/usr/local/bin:/usr/bin:/bin";
  base::RunOutcome r = base::runOutcome({"systemd-run", "--user", fmt::format("--on-active={}", delay.count()), "--unit=" + unit,
                                         "--setenv=PATH=" + path, self, "update", "--auto"},
                                        base::combinedOutput());
  // Thrown before the marker is written, so a failed schedule leaves no new marker behind.
  if (!r.ok) throw Error(fmt::format("{}: {}", r.failure, base::trimSpace(r.output)));
  // The change that needed the restart is already applied and recorded, so the re-run would find
  // nothing to restart for; the marker makes it restart anyway.
  if (!home.empty()) {
    // The timer already exists at this point, so a marker that cannot be written is logged and not
    // thrown; throwing would make the caller restart in the middle of the chat.
    try {
      identity::ensureVanduDir(home);
      base::atomicWrite(gatewayRestartPendingPath(home), reason + "\n", 0644, {.fsync = false});
    } catch (const std::exception& e) {
      emit(env.logLine, fmt::format("[vandu update] auto gateway restart: pending marker not written: {}", e.what()));
    }
  }
  emit(env.logLine, fmt::format("[vandu update] auto gateway restart: deferred reason={} unit={} delay={}",
                                base::quote(reason), unit, base::formatDuration(delay)));
}

// Queues the systemctl restart itself, with no busy check when it fires and no pending marker. A
// delay of 30 seconds becomes --on-active=30. A failed command is reported through error and
// output in the result and not by an exception of this function's own.
ScheduledRestart scheduleGatewayRestart(std::chrono::seconds delay, const base::Clock& clock) {
  ScheduledRestart s;
  s.unit = fmt::format("vandu-gateway-deferred-restart-{}", unixNanos(clock));
  std::vector<std::string> argv = {"systemd-run", "--user", fmt::format("--on-active={}", delay.count()),
                                   "--unit=" + s.unit};
  for (auto& a : host::systemctlUserArgv({"restart", std::string(kGatewayUnit)})) argv.push_back(std::move(a));
  base::RunOutcome r = base::runOutcome(argv, base::combinedOutput());
  if (!r.ok) {
    s.error = r.failure;
    s.output = std::string(base::trimSpace(r.output));
  }
  return s;
}

// The returned text is the failure, and empty means success. output may be null; otherwise it
// receives the trimmed output in both cases.
std::string restartGatewayUnit(std::string* output) {
  base::RunOutcome r = base::runOutcome(host::systemctlUserArgv({"restart", std::string(kGatewayUnit)}), base::combinedOutput());
  if (output) *output = std::string(base::trimSpace(r.output));
  return r.failure;
}

// The environment variable is tried first, then the control group path, which names the unit for
// processes the gateway started even if they lost that variable. An unreadable cgroup file counts
// as outside.
bool isInsideGatewayCgroup() {
  const char* kind = std::getenv("OPENCLAW_SERVICE_KIND");
  if (kind && std::string_view(kind) == "gateway") return true;
  auto cg = base::tryReadFile("/proc/self/cgroup");
  return cg && cg->find(kGatewayUnit) != std::string::npos;
}

// timeoutSec is a number of polls with a second's sleep after each failed one, so the time
// systemctl takes comes on top. Zero or a negative value returns false without asking.
bool waitForGatewayActive(int timeoutSec, const base::Clock& clock) {
  for (int i = 0; i < timeoutSec; ++i) {
    base::RunOutcome r = base::runOutcome(host::systemctlUserArgv({"is-active", std::string(kGatewayUnit)}), stdoutOnly());
    if (r.ok && base::trimSpace(r.output) == "active") return true;
    clock.sleep(1s);
  }
  return false;
}

void spawnPostRestartNotifier() {
  std::string self;
  try {
    self = base::selfExecutable();
  } catch (const std::exception&) {
    return;
  }
  // Started in a session of its own and not waited for: systemd-run --scope moves the notifier
  // out of this process's (possibly the gateway's) control group, so it outlives both.
  std::vector<std::string> argv = {"systemd-run", "--user", "--scope", "--quiet", "--", self, "gateway",
                                   "post-restart-notify"};
  base::SpawnSpec spec;
  spec.argv = std::move(argv);
  // systemd-run is given without a folder, so the spawn has to look it up in PATH.
  spec.searchPath = true;
  spec.newSession = true;
  try {
    (void)base::spawnProcess(spec);  // not waited for
  } catch (const std::exception&) {
    // no notifier: the restart itself is not affected
  }
}

void runPostRestartNotify(const GatewayRestartEnv& env) {
  // The notifier is started before the restart, so the old gateway may still be active. Waiting
  // for it to go down first keeps that old instance from being taken for the restarted one. The
  // manual path pauses 2 seconds before restarting, which ten polls a second apart leave room for;
  // if no other state is seen, the wait ends and the next step goes on regardless.
  for (int i = 0; i < 10; ++i) {
    if (isActiveOutput() != "active") break;
    env.clock.sleep(1s);
  }
  // A gateway that is not active after 60 polls gets no notice, as saying it is back would be
  // untrue.
  if (!waitForGatewayActive(60, env.clock)) return;
  env.clock.sleep(3s);
  notifyChat(std::string(kNoticeBack), env.client, env.chatLogPath);
}

// Sends a system message to the chat as a side task: without an instance domain or a usable client
// it returns silently, and a failed send is logged and not passed on, so a restart does not depend
// on it.
void notifyChat(const std::string& content, api::Client* client, const std::string& failureLog) {
  const std::string domain = identity::ReadInstanceDomain();
  if (domain.empty()) return;
  // Declared outside the block so that a client created here lives until the send is done; a
  // client passed in stays the caller's.
  std::shared_ptr<api::Client> own;
  if (!client) {
    try {
      own = api::NewClient(auth::LoadAPIURL(), auth::LoadAPIKey());
    } catch (const std::exception&) {
      return;
    }
    client = own.get();
  }
  api::ChatRelayPayload p;
  p.Content = content;
  p.Role = "system";
  p.ChannelID = "vanduchat";
  p.SessionKey = "system";
  p.MessageID = api::GenerateMessageID();
  p.InstanceDomain = domain;
  try {
    api::PostChatRelayWithEvent(*client, p, "");
  } catch (const std::exception& e) {
    // The log gets at most the first 60 bytes of the content, quoted so that line breaks in it do
    // not split the log line.
    chatRelayLogTo(failureLog, base::now(), "warn",
                   fmt::format("notifyChat failed: {} | content={}", e.what(), base::quote(content.substr(0, 60))));
  }
}

}  // namespace vandu::host
