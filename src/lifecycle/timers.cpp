#include "lifecycle/timers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"

namespace vandu::lifecycle {

namespace {

// The service unit of a timer: idle while the pool marker exists, the tool found on the unit's
// own search path at each run ("$$" is systemd's escape for one "$").
std::string serviceUnit(const std::string& description, const std::string& args) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "ConditionPathExists=!%h/" VANDU_DIR_NAME "/pre-warmed\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart=/bin/bash -c 'exec \"$$(command -v vandu)\" {}'\n"
      "Environment=PATH=%h/.local/bin:%h/.npm-global/bin:/usr/local/bin:/usr/bin:/bin\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      description, args);
}

}  // namespace

std::string metricsServiceUnit() {
  return serviceUnit(std::string("Push vandu metrics to ") + buildinfo::WebDomain, "metrics push --silent");
}

const char* const kMetricsTimerUnit =
    "[Unit]\n"
    "Description=Push vandu metrics every 10 minutes\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=60\n"
    "OnUnitActiveSec=600\n"
    "RandomizedDelaySec=120\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

const char* const kAutoUpdateServiceUnit =
    "[Unit]\n"
    "Description=Auto-update vandu CLI\n"
    "ConditionPathExists=!%h/" VANDU_DIR_NAME "/pre-warmed\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/bin/bash -c 'exec \"$$(command -v vandu)\" update --auto'\n"
    "Environment=PATH=%h/.local/bin:%h/.npm-global/bin:/usr/local/bin:/usr/bin:/bin\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

const char* const kAutoUpdateTimerUnit =
    "[Unit]\n"
    "Description=Auto-update vandu CLI daily\n"
    "\n"
    "[Timer]\n"
    "OnCalendar=*-*-* 03:00:00\n"
    "RandomizedDelaySec=3600\n"
    "Persistent=false\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

const char* const kSSOSweepServiceUnit =
    "[Unit]\n"
    "Description=Sweep stale vandu SSO replay-protection nonces\n"
    "ConditionPathExists=!%h/" VANDU_DIR_NAME "/pre-warmed\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/bin/bash -c 'exec \"$$(command -v vandu)\" sso sweep'\n"
    "Environment=PATH=%h/.local/bin:%h/.npm-global/bin:/usr/local/bin:/usr/bin:/bin\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

const char* const kSSOSweepTimerUnit =
    "[Unit]\n"
    "Description=Sweep stale vandu SSO nonces hourly\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=300\n"
    "OnUnitActiveSec=3600\n"
    "RandomizedDelaySec=300\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

const char* const kClaimPullServiceUnit =
    "[Unit]\n"
    "Description=Pull and apply latest vandu claim manifest from Rails\n"
    "ConditionPathExists=!%h/" VANDU_DIR_NAME "/pre-warmed\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/bin/bash -c 'exec \"$$(command -v vandu)\" claim pull'\n"
    "Environment=PATH=%h/.local/bin:%h/.npm-global/bin:/usr/local/bin:/usr/bin:/bin\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

const char* const kClaimPullTimerUnit =
    "[Unit]\n"
    "Description=Pull vandu claim manifest every 60s\n"
    "\n"
    "[Timer]\n"
    "# OnActiveSec fires 90 seconds after this timer itself activates. A first run right at\n"
    "# `systemctl start` raced the provisioner's own apply at claim time, and the gateway's file\n"
    "# watcher then restarted the gateway seconds after the user arrived on the home page; the\n"
    "# delay avoids that immediate first run.\n"
    "OnActiveSec=90\n"
    "OnUnitActiveSec=60\n"
    "RandomizedDelaySec=15\n"
    "Persistent=false\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

const char* const kGatewayStartupHookDropIn =
    "# Managed by vandu update — DO NOT EDIT BY HAND.\n"
    "#\n"
    "# ExecStartPre creates the chat and skill logs in /tmp, so that an artefact collector can tell\n"
    "# a gateway that never wrote there yet (empty file) from one that never started (no file);\n"
    "# touch is harmless while the real writers (the web-chat plugin, the skill scripts) append.\n"
    "#\n"
    "# ExecStartPost fires once every time the gateway has started and posts a \"started\" event to\n"
    "# the service (vandu gateway report-started), so that the service marks a dispatch in flight\n"
    "# as interrupted within about a second of a restart instead of leaving the user with a\n"
    "# phantom thinking indicator. It runs in the background so the gateway does not wait for the\n"
    "# network while it starts. The metrics push, which reports last_gateway_restart_at every ten\n"
    "# minutes, is the slow path beside it.\n"
    "[Service]\n"
    "ExecStartPre=/bin/bash -c 'umask 077; touch /tmp/chat-relay.log /tmp/skill-usage.log 2>/dev/null || true'\n"
    "ExecStartPost=/bin/bash -c 'exec \"$$(command -v vandu)\" gateway report-started "
    ">>/tmp/vandu-gateway-events.log 2>&1 &'\n";

std::string userUnitDir(const std::string& home) { return home + "/.config/systemd/user"; }

std::string gatewayStartupHookPath(const std::string& home) {
  return userUnitDir(home) + "/openclaw-gateway.service.d/10-vandu-report-started.conf";
}

namespace {

void writeUnit(const std::string& path, const std::string& text) {
  base::atomicWrite(path, text, 0644, {.keepExistingMode = false, .fsync = false});
}

// One timer whose pair is rewritten on every call.
struct TimerPair {
  const char* name;  // "vandu-metrics"
  const char* what;  // "metrics", for the warnings
  std::string service;
  std::string timer;
};

void installTimer(const std::string& home, const TimerPair& t, const host::WarnFunc& warn) {
  const std::string dir = userUnitDir(home);
  try {
    base::ensureDir(dir, 0755);
  } catch (const std::exception&) {
    return;
  }
  try {
    writeUnit(fmt::format("{}/{}.service", dir, t.name), t.service);
  } catch (const std::exception& e) {
    warn(fmt::format("Could not write {} service: {}", t.what, e.what()));
    return;
  }
  try {
    writeUnit(fmt::format("{}/{}.timer", dir, t.name), t.timer);
  } catch (const std::exception& e) {
    warn(fmt::format("Could not write {} timer: {}", t.what, e.what()));
    return;
  }
  host::systemctlUserCmd({"daemon-reload"}, warn);
  host::systemctlUserCmd({"enable", "--now", std::string(t.name) + ".timer"}, warn);
}

// The trimmed standard output of `systemctl --user <verb> <unit>` run directly; empty when it
// cannot be run.
std::string systemctlQuery(const std::string& verb, const std::string& unit) {
  try {
    base::RunOptions opts;
    opts.err = base::Stdio::Null;
    base::RunResult r = host::systemctlUser({verb, unit}, opts);
    return std::string(base::trimSpace(r.out));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

void ensureMetricsTimer(const std::string& home, const host::WarnFunc& warn) {
  installTimer(home, {"vandu-metrics", "metrics", metricsServiceUnit(), kMetricsTimerUnit}, warn);
}

void ensureAutoUpdateTimer(const std::string& home, const host::WarnFunc& warn) {
  installTimer(home, {"vandu-autoupdate", "auto-update", kAutoUpdateServiceUnit, kAutoUpdateTimerUnit}, warn);
}

void ensureSSOSweepTimer(const std::string& home, const host::WarnFunc& warn) {
  installTimer(home, {"vandu-sso-sweep", "sso-sweep", kSSOSweepServiceUnit, kSSOSweepTimerUnit}, warn);
}

void removeMigrationReportTimer(const std::string& home, const host::WarnFunc& warn) {
  const std::string dir = userUnitDir(home);
  const std::string timer = dir + "/vandu-migration-report.timer";
  const std::string service = dir + "/vandu-migration-report.service";
  if (!base::entryExists(timer) && !base::entryExists(service)) return;
  host::systemctlUserCmd({"disable", "--now", "vandu-migration-report.timer"}, warn);
  ::unlink(service.c_str());
  ::unlink(timer.c_str());
  host::systemctlUserCmd({"daemon-reload"}, warn);
}

void ensureGatewayStartupHook(const std::string& home, const host::WarnFunc& warn) {
  const std::string path = gatewayStartupHookPath(home);
  try {
    base::ensureDir(base::dirName(path), 0755);
  } catch (const std::exception&) {
    return;
  }
  if (auto current = base::tryReadFile(path); current && *current == kGatewayStartupHookDropIn) return;
  try {
    writeUnit(path, kGatewayStartupHookDropIn);
  } catch (const std::exception& e) {
    warn(fmt::format("Could not write gateway startup hook: {}", e.what()));
    return;
  }
  host::systemctlUserCmd({"daemon-reload"}, warn);
}

void ensureClaimPullTimer(const std::string& home, const host::WarnFunc& warn) {
  const std::string dir = userUnitDir(home);
  try {
    base::ensureDir(dir, 0755);
  } catch (const std::exception&) {
    return;
  }
  const std::string servicePath = dir + "/vandu-claim-pull.service";
  const std::string timerPath = dir + "/vandu-claim-pull.timer";
  const bool current = base::tryReadFile(servicePath).value_or("") == kClaimPullServiceUnit &&
                       base::tryReadFile(timerPath).value_or("") == kClaimPullTimerUnit;
  if (current) {
    if (systemctlQuery("is-enabled", "vandu-claim-pull.timer") == "enabled" &&
        systemctlQuery("is-active", "vandu-claim-pull.timer") == "active") {
      return;
    }
  } else {
    try {
      writeUnit(servicePath, kClaimPullServiceUnit);
    } catch (const std::exception& e) {
      warn(fmt::format("Could not write claim-pull service: {}", e.what()));
      return;
    }
    try {
      writeUnit(timerPath, kClaimPullTimerUnit);
    } catch (const std::exception& e) {
      warn(fmt::format("Could not write claim-pull timer: {}", e.what()));
      return;
    }
    host::systemctlUserCmd({"daemon-reload"}, warn);
  }
  host::systemctlUserCmd({"enable", "vandu-claim-pull.timer"}, warn);
  host::systemctlUserCmd({"start", "vandu-claim-pull.timer"}, warn);
}

}  // namespace vandu::lifecycle
