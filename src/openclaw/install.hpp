// The OpenClaw installation on an instance: exactly the release pinned into this program as a
// package manifest and an npm lockfile (InstallFromRegistry), or an operator's explicit build from
// a tarball whose SHA-256 digest is given (InstallTarball). Both end in the same install tail:
// entry-point link, postinstall, plugin-mirror clearing, the caller's pre-daemon-install hook,
// `openclaw daemon install`, the unit fix, the upstream removal, the restart and the readiness
// wait. Progress and warnings go only to the LogFunc.
//
//   std::string v = InstallFromRegistry(log, openclawUpdatePreDaemonInstall(log), env);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "openclaw/gateway_unit.hpp"

namespace vandu::openclaw {

// Called once per install with the absolute installDir and binLink, after the new tree is in
// place and before the gateway daemon is reinstalled. Reports through its own logger.
using PreDaemonInstall = std::function<void(const std::string& installDir, const std::string& binLink)>;

// A failure after the tree was placed (daemon install or restart): it carries the version the
// new install reported.
class InstallError : public Error {
 public:
  InstallError(const std::string& message, std::string installedVersion, std::exception_ptr cause = nullptr)
      : Error(message, std::move(cause)), installedVersion_(std::move(installedVersion)) {}
  const std::string& installedVersion() const { return installedVersion_; }

 private:
  std::string installedVersion_;
};

// What the installers take from their surroundings besides the logger.
struct InstallEnv {
  base::Clock clock = base::Clock::real();  // the 2-second readiness polls, the download pauses
  std::string upstreamDir = std::string(kUpstreamOpenclawDir);  // the system-wide install the tail removes
};

// The embedded manifest and lockfile of the pinned release.
std::string_view pinnedPackageJSON();
std::string_view pinnedLockfile();

// The OpenClaw version locked by the embedded lockfile. Errors: "parse embedded lockfile: …",
// "embedded lockfile does not lock an openclaw version".
std::string PinnedVersion();
// The same for another lockfile text.
std::string pinnedVersionOf(std::string_view lockfile);

// The global npm node_modules folder: `npm root -g`, else ~/.npm-global/lib/node_modules when
// ~/.npm-global/lib exists. Error: "npm not in PATH and <path> missing: …".
std::string DetectGlobalRoot();

// Installs the pinned release (see install.cpp for the steps). Returns the installed version
// (empty when its --version printed nothing). Failures after placing throw InstallError.
std::string InstallFromRegistry(const LogFunc& log, const PreDaemonInstall& preDaemonInstall, const InstallEnv& env = {});

// Installs OpenClaw from the tarball at `url` (https:// or file:// only), which must have the
// SHA-256 digest `sha256` (64 hex digits). The archive is checked and unpacked beside the old
// install, and the unpacked tree must answer `--version` before it replaces the old one.
std::string InstallTarball(const std::string& url, const std::string& sha256, const LogFunc& log,
                           const PreDaemonInstall& preDaemonInstall, const InstallEnv& env = {});

// Up to 3 curl attempts, 10 s and 30 s apart. Error: "download failed after 3 attempts: …".
void downloadWithRetry(const std::string& url, const std::string& dest, const LogFunc& log, const InstallEnv& env = {});

// ---- Shared steps ---------------------------------------------------------------------------

// Runs the program; on failure throws "<failure> — output: <last 10 non-empty lines>" (or the
// bare failure when the output has none).
void runCmd(const std::vector<std::string>& argv);

// The last `n` lines of `s` that are non-empty after trimming, trimmed, joined with " | ".
std::string lastNonEmptyLines(std::string_view s, std::size_t n);

// Removes every entry of `globalRoot` whose name begins with ".openclaw-" except the path `keep`
// (the running install's own download folder). Errors: "read <dir>: …", "remove orphan <path>: …".
void cleanNpmOrphans(const std::string& globalRoot, const std::string& keep = "");

// The entry point named by <dir>/package.json: `bin` as a string, or bin.openclaw. Errors: the
// read or parse error, "package.json has no bin field", "no bin entry for 'openclaw' in
// package.json".
std::string readBinEntrypoint(const std::string& dir);

// The trimmed scripts.postinstall of <dir>/package.json; empty when there is none.
std::string readPostinstallScript(const std::string& dir);

// One GET of http://127.0.0.1:<port>/ within 3 seconds: true for a status from 1 to 499.
bool gatewayHTTPReady(int port);

// True for a text of 64 hexadecimal digits.
bool isSHA256Hex(std::string_view s);

}  // namespace vandu::openclaw
