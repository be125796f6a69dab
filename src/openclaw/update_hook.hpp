// The pre-daemon-install hook that `openclaw update` and magic-fix give the installers: it repairs
// OpenClaw's configuration around a new release before the gateway daemon is reinstalled (the
// doctor with the channel settings protected, this program's migrations, the project personas,
// the unit fix, the web-chat plugin rebuild and a second doctor run). Nothing in it stops the
// install; every failure is a warning line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "openclaw/gateway_unit.hpp"
#include "openclaw/install.hpp"
#include "openclaw/migrations.hpp"

namespace vandu::openclaw {

// The hook bound to `log`. `out` receives the migration runners' lines (their summary notices
// go to standard error in the callers).
PreDaemonInstall openclawUpdatePreDaemonInstall(const LogFunc& log, const MigrationOutput& out = {});

// The dotted key paths of the doctor's output lines "- a.b" (trimmed; duplicates and order kept).
// Reading stops at a line longer than 64 KiB.
std::vector<std::string> extractDoctorKeys(std::string_view doctorOutput);

// Runs `doctorFn` and puts the `channels` member of the openclaw.json at `configPath` back when
// the doctor removed or changed it (every other change of the doctor stays). True when restored.
// Errors: "could not read config after doctor: …", "could not parse config after doctor: …",
// "could not marshal restored config: …", "could not write restored config: …".
bool preserveChannels(const std::string& configPath, const std::function<void()>& doctorFn);

// The last line of `s` that is non-empty after trimming, trimmed.
std::string lastNonEmptyLine(std::string_view s);

}  // namespace vandu::openclaw
