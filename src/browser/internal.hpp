// The browser package's inner operations, visible to its own files, its tests and benchmarks.
#pragma once

#include <csignal>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/browser.hpp"

namespace vandu::browser {

bool fileExists(const std::string& path);

// Library-name prefix → the packages that provide it (newer name first where two exist).
const std::vector<std::pair<std::string, std::vector<std::string>>>& libPackageMap();

// Libraries that `ldd` reports as "not found" for the executable, in order, each once.
std::vector<std::string> missingSharedLibs(const std::string& binary);

struct LibPackages {
  std::vector<std::string> packages;  // from the table, each once, in order
  std::vector<std::string> unknown;   // libraries that match no row of the table
};
LibPackages packagesForLibs(const std::vector<std::string>& libs);

// `sudo` is on PATH and `sudo -n true` succeeds.
bool sudoAvailable();

// `sudo -n apt-get install` of the packages: all at once, after `update` when a package was not
// found, else one by one (a package the release lacks is logged and skipped).
void installPackages(const Context& ctx, const std::vector<std::string>& packages, const Logger& log);

// Installs what the browser's missing libraries need, or fails naming them.
void ensureSystemLibs(const Context& ctx, const std::string& binary, const Logger& log);

struct StableBuild {
  std::string version;
  std::string url;
};
// The linux64 build of the Stable channel from the Chrome-for-Testing index.
StableBuild resolveStableChrome(const Context& ctx);

// Downloads the zip at `url` into a temporary file and extracts it into `targetDir`.
void downloadAndExtractZip(const Context& ctx, const std::string& url, const std::string& targetDir,
                           const std::string& what = "the archive");
// The most a browser zip may unpack to, all entries together (a browser build is well under 1 GB).
inline constexpr std::uint64_t kZipTotalCap = 2ULL << 30;

// Extracts every entry of a zip file into `targetDir` (made when missing), in archive order,
// stopping at the first error; more than `totalCap` bytes written in all fails with "zip exceeds
// the decompressed size cap (<n> bytes)", whatever the entries' headers claim.
void extractZipFile(const std::string& zipPath, const std::string& targetDir, std::uint64_t totalCap = kZipTotalCap);

std::string statePath();
std::optional<ManagedState> readState();
void writeState(const ManagedState& st);
std::string encodeState(const ManagedState& st);

// Whether a process's command line (as /proc/<pid>/cmdline holds it: each argument ended by a NUL)
// starts a browser on the profile `dir`: an argument that is exactly "--user-data-dir=<dir>", or,
// in the title a browser helper rewrites its command line into (one text of blank-separated
// switches), that switch after a blank and before a blank or the end. The path is compared byte
// for byte, never read as a pattern.
bool commandLineNamesProfile(std::string_view cmdline, std::string_view dir);

// The extended regular expression under which `pkill -f` finds the same processes (the switch
// with every special character of the path escaped, between blanks or the ends), for the
// watchdog shell that outlives this process.
std::string profileProcessPattern(std::string_view dir);

// This user's processes (other than this one) whose command line names the profile folder, as
// commandLineNamesProfile decides; none for an empty folder.
std::vector<int> pidsForUserDataDir(const std::string& dir);
void killByUserDataDir(const std::string& dir, int sig);

// The browser's DevTools WebSocket URL from http://127.0.0.1:<port>/json/version.
std::string waitForWSEndpoint(int port, std::chrono::milliseconds limit);

// The switches of a rendering browser besides the DevTools client's defaults.
std::vector<std::string> launchFlags();
// Every switch a rendering browser gets, as command-line words, each switch once.
std::vector<std::string> renderSwitches(const std::string& profileDir);

}  // namespace vandu::browser
