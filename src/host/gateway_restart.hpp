// Restarts of the OpenClaw gateway (the user unit openclaw-gateway.service) that keep the user
// informed and avoid cutting a conversation short:
//   - restartGatewayForUpdate: the maintenance restart of the update run and of heal-modules. A
//     manual run posts a notice into the user's chat before the restart (and a detached notifier
//     posts "I'm back" afterwards); an automatic run says nothing and, while the chat log shows a
//     conversation in flight, hands the restart to a re-run of `update --auto` five minutes later,
//     leaving the marker ~/.vandu/gateway-restart-pending so that the re-run restarts even when
//     it finds nothing else to change (restartPendingGatewayForUpdate).
//   - the pieces of `gateway restart`, `gateway post-restart-notify` and notifyChat.
// Nothing here prints: lines go to the sinks of GatewayRestartEnv.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "host/chat_relay_log.hpp"

namespace vandu::api {
class Client;
}

namespace vandu::host {

inline constexpr std::string_view kGatewayUnit = "openclaw-gateway.service";

// The chat notices.
inline constexpr std::string_view kNoticeImmediateRestart =
    "⏳ Applying updates — I need to restart to pick them up. I'll be back in about 30 seconds, just send me a "
    "message then!";
inline constexpr std::string_view kNoticeBack =
    "✅ I'm back! Gateway restarted successfully. Send me a message to continue where we left off.";
// "%s" is the delay in seconds.
std::string deferredRestartNotice(std::string_view seconds);
// "%s" is the maintenance reason.
std::string maintenanceRestartNotice(std::string_view reason);

struct GatewayRestartEnv {
  api::Client* client = nullptr;  // the process-wide client when the command built one
  base::Clock clock = base::Clock::real();
  std::string home{};                                        // empty: $HOME
  std::string chatLogPath = std::string(kChatRelayLogPath);  // read by the busy rule
  std::function<void(const std::string&)> logLine{};  // "[vandu update] …" lines (standard error)
  std::function<void(const std::string&)> print{};    // text without a line end (standard output)
  std::function<void(const std::string&)> success{};  // a success line ("✓ …")
  std::function<void(const std::string&)> warn{};     // a warning line ("! …")
  // The repair entry of a completed restart; empty: logRepair (the event log's repair-events).
  std::function<void(const std::string& event, const std::string& level, const nlohmann::json& data)> repairLog{};
};

// The maintenance restart. True only when the gateway was restarted now; false when the restart
// was handed to a later `update --auto` run or failed (a failure is only logged, and warned in
// manual mode).
bool restartGatewayForUpdate(const std::string& reason, bool autoMode, const GatewayRestartEnv& env);

// For the update run, after its own restarts: when the pending-restart marker exists, a
// maintenance restart with the reason it holds. True when the gateway was restarted.
bool restartPendingGatewayForUpdate(bool autoMode, const GatewayRestartEnv& env);

// The marker's path below `home`, and whether it exists.
std::string gatewayRestartPendingPath(const std::string& home);
bool gatewayRestartPending(const std::string& home);

struct BusyState {
  bool busy = false;
  std::string signal{};  // "<signal name>@<line time, RFC 3339 without fraction>"
};

// Whether the chat log at `logPath` shows a conversation in flight within `window` before `now`:
// the newest marker line within the window decides ("DISPATCH_END" clears).
BusyState gatewayBusyFromLog(std::chrono::nanoseconds window, const std::string& logPath, const base::Time& now);

// Schedules `update --auto` after `delay` through systemd-run: the executable by absolute path,
// with a PATH that finds it and the user's tools. Throws "<failure>: <output>".
void deferGatewayRestartAutoMode(const std::string& reason, std::chrono::seconds delay, const GatewayRestartEnv& env);

// Schedules `systemctl --user restart openclaw-gateway.service` after `delay` in a transient
// timer unit "vandu-gateway-deferred-restart-<unix ns>".
struct ScheduledRestart {
  std::string unit{};
  std::string error{};   // empty when systemd-run succeeded
  std::string output{};  // systemd-run's trimmed output
};
ScheduledRestart scheduleGatewayRestart(std::chrono::seconds delay, const base::Clock& clock);

// `systemctl --user restart openclaw-gateway.service`: empty when it succeeded, else the failure
// text; `output` receives the trimmed output.
std::string restartGatewayUnit(std::string* output = nullptr);

// True when OPENCLAW_SERVICE_KIND is "gateway" or /proc/self/cgroup names the gateway unit.
bool isInsideGatewayCgroup();

// Up to `timeoutSec` checks of `systemctl --user is-active`, one second apart.
bool waitForGatewayActive(int timeoutSec, const base::Clock& clock);

// Starts `systemd-run --user --scope --quiet -- <this executable> gateway post-restart-notify`
// without waiting for it. Failures are ignored.
void spawnPostRestartNotifier();

// The body of `gateway post-restart-notify`: waits for the restart to begin and end and posts the
// back-again notice when the gateway is active again.
void runPostRestartNotify(const GatewayRestartEnv& env);

// Posts `content` into the user's chat as a system notice. Does nothing without an instance
// domain or API key; a failed post is written to the chat log at `failureLog`. Never fails.
void notifyChat(const std::string& content, api::Client* client,
                const std::string& failureLog = std::string(kChatRelayLogPath));

}  // namespace vandu::host
