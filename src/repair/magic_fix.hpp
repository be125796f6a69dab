// The instance's local self-repair: 28 fixed steps, always all run in one order, each reported
// at once (one stepResult per report) and appended to the "repair-events" file of the event log.
// Earlier steps change files and units; the gateway restart step restarts the gateway when any
// earlier step changed something; the last steps verify the unit, the gateway's HTTP port and the
// chat route through the local Caddy. The run never fails as a whole.
//
// The services of OpenClaw's runtime management (configuration writer, installer, unit fixes,
// doctor helpers, npm heal) live in a module above this one and are handed in as
// MagicFixServices; a step whose service is not handed in reports itself skipped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "host/event_log.hpp"

namespace vandu::repair {

// One report of a repair step: status "ok", "fixed", "error" or "skipped".
struct stepResult {
  std::string Step;
  std::string Status;
  std::string Message;
};
VANDU_JSON_RECORD(stepResult, field(&stepResult::Step, "step"), field(&stepResult::Status, "status"),
                  field(&stepResult::Message, "message"))

// The reporter: (step, status, message).
using StepEmit = std::function<void(const std::string& step, const std::string& status, const std::string& message)>;

// Step 8's regeneration of openclaw.json from the instance's inputs: the error of reading the
// inputs or of writing the file (empty when none), and whether the writer changed the file.
struct ConfigRegenResult {
  std::string ReadError;
  std::string WriteError;
  bool Changed = false;
};

// preserveChannels around a doctor run: whether the channels the doctor dropped or changed were
// restored, the doctor's output, and an error of the preservation (empty when none).
struct ChannelGuardResult {
  bool Restored = false;
  std::string DoctorOutput;
  std::string Error;
};

// The OpenClaw-runtime services the steps call. Each may be null: its step then reports
// "skipped" with a message saying the service is not available in this build. The functions
// signal failure by throwing.
struct MagicFixServices {
  // Step 8: read the inputs, back up the current file, write it when a generated value changed.
  std::function<ConfigRegenResult(const std::string& home)> regenerateConfig;
  // Steps 9 and 10: force one value in openclaw.json; true when the file changed.
  std::function<bool(const std::string& configPath)> forceTtsAutoOff;
  std::function<bool(const std::string& configPath)> forceHeartbeatLightContextTrue;
  // Step 2: the pinned release's version, and its installation from the registry (with the
  // pre-daemon-install hook), both with their progress lines dropped.
  std::function<std::string()> pinnedVersion;
  std::function<void(const std::string& home)> installPinned;
  // Steps 3 and 4: the global npm node_modules folder.
  std::function<std::string()> detectGlobalRoot;
  // Step 3: point the gateway unit's ExecStart at <installDir> (true when it changed the unit),
  // and remove a stale upstream copy under /usr/lib/node_modules (true when one was removed).
  std::function<bool(const std::string& installDir, int port, const std::string& version)> ensureUnitExecStart;
  std::function<bool()> removeStaleUpstreamOpenclaw;
  // Step 4: install missing modules of the OpenClaw tree at <openclawDir>; the names installed.
  std::function<std::vector<std::string>(const std::string& openclawDir)> healMissingNpmModules;
  // Step 5: the drop-in that turns OpenClaw's own auto-updater off; true when it was written.
  std::function<bool()> ensureNoAutoUpdateDropin;
  // Step 6: the doctor run (given) with the channels protected.
  std::function<ChannelGuardResult(const std::string& configPath, const std::function<std::string()>& runDoctor)>
      preserveChannels;
  // Steps 6 and 11: the configuration keys a doctor's output says it removed.
  std::function<std::vector<std::string>(const std::string& doctorOutput)> extractDoctorKeys;
  // Step 12: clear a config stamp newer than the installed binary; true when cleared.
  std::function<bool(const std::string& configPath, const std::string& versionOutput)> resetFutureConfigStamp;
};

struct MagicFixOptions {
  std::string home;  // empty when the home folder could not be found
  MagicFixServices services;
  base::Clock clock = base::Clock::real();
  std::string eventLogDir = std::string(host::kEventLogDir);
};

struct MagicFixSummary {
  int IssuesFound = 0;  // reports with status "fixed" or "error"
  int IssuesFixed = 0;  // reports with status "fixed"
  std::string Message;  // "Repair complete — %d issue(s) found, %d fixed."
};

// Runs the 28 steps; `show` receives every report as it is made (after it is counted, before it
// is logged). Never throws.
MagicFixSummary runLocalMagicFix(const MagicFixOptions& options, const std::function<void(const stepResult&)>& show);

// The gateway-unit self-heal of step 3, reporting through `emit`; returns whether it changed
// something. Throws "verify gateway unit ExecStart: …".
bool selfHealGatewayUnit(const std::string& home, const MagicFixServices& services, const StepEmit& emit);

// Part of the Telegram step: whether a getWebhookInfo answer shows an active webhook
// (`"url": "http…`), and whether it shows none (`"url": ""`).
bool webhookAnswerShowsNone(std::string_view answer);
bool webhookAnswerShowsActive(std::string_view answer);

}  // namespace vandu::repair
