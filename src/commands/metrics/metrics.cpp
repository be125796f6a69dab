// `vandu metrics push`: one snapshot of the machine, the OpenClaw gateway, the agent's
// conversations and the local web front, with the automatic fixes run on the way and a health
// pulse in the event log, sent to the service in one request (a second one with OpenClaw's
// security audit when the service asks for it). The metrics timer runs it every ten minutes.
#include <fmt/format.h>

#include <memory>

#include "api/metrics.hpp"
#include "apps/registry.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "host/event_log.hpp"
#include "repair/auto_fixes.hpp"
#include "caddy/caddy_autoheal.hpp"
#include "host/metrics.hpp"
#include "openclaw/metrics.hpp"
#include "openclaw/session_stats.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Collects a snapshot, runs automatic repairs in the middle of it, logs the outcome and sends the
// payload. The order matters: gateway and conversation figures are taken before the repairs, Caddy
// state and repair statistics after them, and the log entries are written before the request. One
// payload object is filled throughout and reused for a second request when the answer asks for a
// security audit. Failures of the CPU, memory, disk and log steps are ignored, while a missing
// domain, home folder or client, or a failed first request, ends the command.
void runMetricsPush(RunContext& ctx, bool silent);

}  // namespace

cli::CommandPtr newMetricsPushCmd() {
  // Shared with the run callback, because the flag stores only a raw pointer and this function
  // returns before the command line is parsed.
  auto silent = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "push",
      .short_ = "Collect instance metrics and push them to the vandu API",
      .long_ = "Collects CPU, memory, disk, gateway status and conversation statistics and, optionally,\n"
               "lines of code and security audit data, and sends everything in one POST to the vandu API.\n\n"
               "Meant to run every 10 minutes from a systemd timer.",
      .run = [silent](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runMetricsPush(ctx, *silent);
      },
  });
  cmd->flags().boolVar(silent.get(), "silent", "", false, "Suppress output (for systemd timer)");
  return cmd;
}

cli::CommandPtr newMetricsCmd() {
  auto cmd = cli::Command::make({.use = "metrics", .short_ = "Instance metrics commands"});
  cmd->addCommand(newMetricsPushCmd());
  return cmd;
}

namespace {

// Appends one entry stamped now to the event log; like every event-log writer of the push, a
// failure is ignored (the push itself matters more than its trace).
void appendEvent(std::string_view prefix, const std::string& event, const nlohmann::json& data) {
  // The whole entry is built inside the try, so a failure in making the timestamp is dropped just
  // like a failed write.
  try {
    host::logEntry entry;
    entry.Timestamp = host::logTimestamp(base::now());
    entry.Event = event;
    entry.Level = "info";
    entry.Data = data;
    host::writeLogEntryTo(std::string(host::kEventLogDir), prefix, entry);
  } catch (const std::exception&) {
  }
}

void runMetricsPush(RunContext& ctx, bool silent) {
  const std::string domain = ctx.domain;
  // Checked before any work, so without a domain no repair runs and no entry is written.
  if (domain.empty()) throw Error("no domain found in ~/.vandu/domain");
  std::string home;
  try {
    home = ctx.requireHome();
  } catch (...) {
    wrapError("get home", std::current_exception());
  }

  api::MetricsPayload p;
  p.InstanceDomain = domain;
  p.CLIVersion = buildinfo::Version;
  p.CustomApps = apps::registryToCustomApps(home);

  // Each reading has its own try, so one that fails leaves just its own field unset and the others
  // are still collected.
  try {
    p.CPUUsage = host::collectCPU(ctx.clock);
  } catch (const std::exception&) {
  }
  try {
    p.MemoryUsage = host::collectMemory();
  } catch (const std::exception&) {
  }
  try {
    p.DiskUsage = host::collectDisk("/");
  } catch (const std::exception&) {
  }

  // Taken before the automatic fixes run, so the payload and the pulse describe the gateway as
  // this push found it, even if a fix then changes it.
  p.GatewayStatus = host::collectGatewayStatus();
  p.GatewayActive = p.GatewayStatus == "active";
  p.OpenClawVersion = openclaw::collectOpenClawVersion();
  p.OpenClawInstallSource = openclaw::detectOpenClawInstallSource(home);
  p.OpenClawReleaseTag = openclaw::detectOpenClawReleaseTag(home);
  openclaw::openClawHealth health = openclaw::collectOpenClawHealth();
  p.OpenClawGatewayReachable = health.GatewayReachable;
  p.OpenClawGatewayLatencyMs = health.GatewayLatencyMs;
  p.OpenClawServiceState = health.ServiceState;
  p.OpenClawServiceSubState = health.ServiceSubState;
  p.OpenClawLastExitStatus = health.LastExitStatus;
  p.OpenClawAgentLastActiveAgeMs = health.AgentLastActiveAge;
  p.OpenClawBootstrapPending = health.BootstrapPending;
  p.OpenClawHeartbeatState = health.HeartbeatState;

  openclaw::ConversationStats conv = openclaw::collectConversationStats(home);
  p.MessagesToday = conv.Today;
  p.Messages7d = conv.Week;
  p.SessionsTotal = conv.Sessions;
  openclaw::GatewayActivity activity = openclaw::collectGatewayActivity(home);
  // An empty string means no message was found; the field is then left unset, not sent as an empty
  // time.
  if (!activity.LastUserMsg.empty()) p.LastUserMessageAt = activity.LastUserMsg;
  if (!activity.LastGatewayMsg.empty()) p.LastGatewayMessageAt = activity.LastGatewayMsg;
  p.ConnectedChannels = activity.Channels;

  // Repairs the machine in the middle of collecting. The callback sends the repair events to the
  // host log, and the returned descriptions feed the payload, the pulse and the auto_fix entries
  // below.
  repair::AutoFixResult fixes = repair::runAutoFixes(home, [](const std::string& event, const std::string& level, const nlohmann::json& data) { host::logRepair(event, level, data); }, ctx.clock);
  p.AutoFixes = fixes.Fixes;
  if (!fixes.CaddyAutoHealState.empty()) p.CaddyAutohealState = fixes.CaddyAutoHealState;

  // Read after the fixes, so a web front repaired just now is reported in its new state.
  caddy::caddyState caddy = caddy::collectCaddyState(home);
  p.CaddyActive = caddy.Active;
  p.CaddyListening3080 = caddy.Listening3080;

  // Runs before the auto_fix entries of this push are written, so they can count only from the
  // next push on. The window is measured back from the injected wall clock.
  repair::repairEventStats stats =
      repair::collectRepairEventStats(std::string(host::kEventLogDir), base::fromTimePoint(ctx.clock.wallNow()));
  p.GatewayRestartCount24h = stats.GatewayRestarts;
  p.RepairEventsWarn24h = stats.WarnEvents;
  // Needs both a count and a time, as the time is optional and must not be read when absent.
  if (stats.GatewayRestarts > 0 && stats.LastRestartAt) {
    p.LastGatewayRestartAt = base::formatRFC3339Nano(base::inUTC(*stats.LastRestartAt));
  }

  if (auto config = openclaw::collectOpenClawConfig(home)) p.OpenClawConfig = std::move(*config);

  openclaw::LOCCount loc = openclaw::collectLOC(home);
  // A count of zero leaves out all three code fields, the breakdown included.
  if (loc.Lines > 0) {
    p.LinesOfCode = loc.Lines;
    p.CodeFilesCount = loc.Files;
    for (const auto& [lang, counts] : loc.Breakdown) p.LOCBreakdown[lang] = {counts.first, counts.second};
  }

  // The health pulse and one entry per automatic fix; failures to write are ignored.
  nlohmann::json pulse = {{"gateway_status", p.GatewayStatus},
                          {"sessions", conv.Sessions},
                          {"gateway_restarts_24h", stats.GatewayRestarts},
                          {"repair_warn_24h", stats.WarnEvents}};
  // A failed reading is left out of the pulse, so a reader of the log can tell it from a real 0.
  if (p.CPUUsage) pulse["cpu_pct"] = *p.CPUUsage;
  if (p.MemoryUsage) pulse["mem_pct"] = *p.MemoryUsage;
  if (p.DiskUsage) pulse["disk_pct"] = *p.DiskUsage;
  if (!p.ConnectedChannels.empty()) {
    std::string joined;
    // The comma goes in front of every name but the first: "a" and "b" give "a,b".
    for (const auto& c : p.ConnectedChannels) joined += (joined.empty() ? "" : ",") + c;
    pulse["channels"] = joined;
  }
  if (!p.AutoFixes.empty()) pulse["auto_fixes"] = p.AutoFixes.size();
  // Written before the request, so the machine keeps a trace of this run even if the service
  // cannot be reached.
  appendEvent("gateway-health", "health_pulse", pulse);
  for (const auto& fix : p.AutoFixes) {
    appendEvent("repair-events", "auto_fix", {{"description", fix}});
  }

  // Tested this late so that the repairs and the local log entries still happen without a client.
  if (!ctx.client) throw Error("push metrics: no API client was set up");
  api::MetricsResponse answer;
  try {
    answer = api::PostMetrics(*ctx.client, p);
  } catch (...) {
    // Must throw, because the answer is read right below.
    wrapError("push metrics", std::current_exception());
  }

  // The audit runs only on request. The second request carries the whole payload again with the
  // two audit fields added. Its failure is just a warning, since the first one has already gone
  // through, and that warning appears even with --silent.
  if (answer.IncludeSecurity) {
    openclaw::SecurityAudit audit = openclaw::collectSecurityAudit();
    p.SecurityAuditStatus = audit.Status;
    p.SecurityAuditOutput = audit.Output;
    try {
      api::PostMetrics(*ctx.client, p);
    } catch (const std::exception& e) {
      output::Warn(ctx.io, fmt::format("Security push failed: {}", e.what()));
    }
  }

  if (silent) return;
  std::string locPart = loc.Lines > 0 ? fmt::format(" loc={}", loc.Lines) : std::string();
  // A missing reading prints as 0% here, unlike in the pulse, and values are rounded: 12.6 shows
  // as 13%.
  output::Success(ctx.io, fmt::format("Metrics pushed (cpu={:.0f}% mem={:.0f}% disk={:.0f}% gw={}{} fixes={})",
                              p.CPUUsage.value_or(0), p.MemoryUsage.value_or(0), p.DiskUsage.value_or(0),
                              p.GatewayStatus, locPart, p.AutoFixes.size()));
}

}  // namespace

}  // namespace vandu::commands
