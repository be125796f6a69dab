// Guards that keep the gateway on the pinned OpenClaw install: the user unit's start command
// points at the install's own entry file, an upstream OpenClaw installed system-wide is removed,
// OpenClaw's own auto-updater is switched off through a unit drop-in, and a configuration stamp
// newer than the installed OpenClaw (which makes the pinned release refuse to start) is cleared.
// Every operation changes nothing when there is nothing to do, and is safe to repeat.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vandu::openclaw {

// A progress callback: one line of text without a line end. Warnings begin "Warning: ". An empty
// function means silent. The installers, unit fixes and healers report only through it.
using LogFunc = std::function<void(const std::string&)>;

// Calls `log` with `line` when it is set.
void logLine(const LogFunc& log, const std::string& line);

// The gateway's user unit and the folder of its drop-ins, below `home`.
std::string gatewayUnitPath(const std::string& home);
std::string gatewayDropinDir(const std::string& home);

// The system-wide upstream install that the guard removes.
inline constexpr std::string_view kUpstreamOpenclawDir = "/usr/lib/node_modules/openclaw";

// The bytes of the no-auto-update drop-in (seven lines, 374 bytes).
std::string_view noAutoUpdateDropin();

// gateway.port of <home>/.openclaw/openclaw.json when it is a whole number above 0 (18790 and
// 18790.0 alike: one number to JSON and to the gateway); 3000 when the file cannot be read, is not
// a JSON object, or the port is missing, not a number, has a fraction or is not positive. The one
// reader of the gateway's port: every caller reads it here.
int readGatewayPort(const std::string& home);

// `bin --version`, standard output trimmed; empty on any failure (a non-zero exit included).
std::string readVersion(const std::string& bin);

// The first blank-separated field that begins with a digit, "(" and ")" trimmed from both of its
// ends; empty when there is none. "OpenClaw 2026.5.7 (abc)" gives "2026.5.7".
std::string extractVersionNumber(std::string_view text);

// Trimmed, then a leading "OpenClaw " and a leading "openclaw " removed, then one leading "v",
// then cut at the first blank or tab; "unknown" becomes empty.
std::string normalizeOpenclawVersion(std::string_view text);

// Makes every start line of the gateway unit "ExecStart=/usr/bin/node <installDir>/dist/index.js
// gateway --port <port>" and, when `version` holds a version number, every description line
// "Description=OpenClaw Gateway (v<number>)". Writes the unit (in place, 0644 when new) only when
// a line changed; true then. Does not reload systemd. Errors: "read <unit>: …", "write <unit>: …".
bool EnsureUnitExecStart(const std::string& installDir, int port, const std::string& version);

// The unit fix with the port of openclaw.json and the version of `binLink`, a reload of the user
// manager when the unit changed, and the removal of the upstream install. Reports only warnings
// through `log`; never fails.
void EnsureGatewayPointsAtFork(const std::string& installDir, const std::string& binLink, const LogFunc& log);

// Removes the upstream install folder `dir` (with the tool's own rights, then `sudo -n rm -rf`).
// False when it is not a folder. On failure logs a warning and throws "remove <dir>: …".
bool RemoveStaleUpstreamOpenclaw(const LogFunc& log, const std::string& dir = std::string(kUpstreamOpenclawDir));

// Writes the no-auto-update drop-in below `home` unless its bytes are already exact; true when
// written (the caller then reloads the user manager and restarts the gateway). Errors:
// "mkdir drop-in dir: …", "write drop-in: …".
bool EnsureNoAutoUpdateDropin(const std::string& home, const LogFunc& log);

// Clears meta.lastTouchedVersion and meta.lastTouchedAt of the openclaw.json at `configPath` when
// the stamp is newer than `installedVersion` (OpenClaw's raw --version output); meta goes when it
// is left empty. True when the file was rewritten. A missing file gives false. Errors:
// "read config: …", "parse config: …", "re-marshal config: …", "write config: …" (the file then
// keeps its old content).
bool ResetFutureConfigStamp(const std::string& configPath, const std::string& installedVersion, const LogFunc& log);

}  // namespace vandu::openclaw
