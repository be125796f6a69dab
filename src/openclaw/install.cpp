// The pinned OpenClaw install, the operator's tarball install and their shared tail.
//
// Pinned install (InstallFromRegistry):
//   1-2  the pinned version and the global npm root;
//   3-4  a fresh staging folder beside the global root holding the embedded manifest and lockfile;
//   5-8  `npm ci` there, and the staged OpenClaw must report the pinned version;
//   9-10 orphan sweep, then every staged entry replaces its namesake in the global root;
//   11   the install tail.
// Nothing outside the staging folder changes before step 9.
#include "host/systemd.hpp"
#include "openclaw/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "embedded/fileset.hpp"
#include "identity/home.hpp"

namespace vandu::openclaw {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct InstallPaths {
  std::string globalRoot, installDir, binDir, binLink;
};

InstallPaths pathsFor(const std::string& globalRoot) {
  InstallPaths p;
  p.globalRoot = globalRoot;
  p.installDir = globalRoot + "/openclaw";
  p.binDir = fs::path(globalRoot).parent_path().string() + "/bin";
  p.binLink = p.binDir + "/openclaw";
  return p;
}

// Removes `path` and everything below it when the object goes away.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw Error(fmt::format("unlinkat {}: {}", path, ec.message()));
}

// The prefix of an old tree set aside while its replacement is renamed in (only where the file
// system cannot exchange two names in one step). The orphan sweep puts such a tree back when its
// place is empty, so a crash between the two renames never leaves the path without a tree.
constexpr std::string_view kAsidePrefix = ".openclaw-previous-";
// The prefix of the tarball install's download folder beside the install.
constexpr std::string_view kDownloadPrefix = ".openclaw-tarball-download-";

// Puts the checked tree `staged` at `target` so that the path holds a whole tree at every moment:
// the two names are exchanged in one step and the old tree, now at `staged`, is removed last.
void swapInTree(const std::string& staged, const std::string& target) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ec;
    fs::remove_all(staged, ec);  // a leftover is an orphan the next sweep takes
    return;
  }
  const int e = errno;
  if (e == ENOENT) {  // nothing at the target yet
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      throw Error(fmt::format("rename {} {}: {}", staged, target, base::errnoText(errno)));
    }
    return;
  }
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) {
    throw Error(fmt::format("exchange {} {}: {}", staged, target, base::errnoText(e)));
  }
  const fs::path t(target);
  const std::string aside = (t.parent_path() / (std::string(kAsidePrefix) + t.filename().string())).string();
  removeAll(aside);
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    throw Error(fmt::format("rename {} {}: {}", target, aside, base::errnoText(errno)));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::rename(aside.c_str(), target.c_str());
    throw Error(fmt::format("rename {} {}: {}", staged, target, base::errnoText(err)));
  }
  std::error_code ec;
  fs::remove_all(aside, ec);
}

std::string sha256File(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) base::throwSystemError("open", path, errno);
  base::Sha256Stream digest;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::throwSystemError("read", path, errno);
    }
    if (n == 0) break;
    digest.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return digest.hexDigest();
}

// True when systemd reports the gateway active and its HTTP port answers.
bool gatewayReady(int port) {
  try {
    base::RunOptions o;
    o.combineOutput = true;
    base::RunResult r = host::systemctlUser({"is-active", "openclaw-gateway.service"}, o);
    if (!r.ok() || base::trimSpace(r.out) != "active") return false;
  } catch (const std::exception&) {
    return false;
  }
  return gatewayHTTPReady(port);
}

enum class Source { Registry, Fork };

// Steps shared by both installers once the new tree is at installDir.
std::string installTail(const InstallPaths& p, const LogFunc& log, const PreDaemonInstall& hook,
                        const std::string& binErrorContext, Source source, const InstallEnv& env) {
  logLine(log, "Linking bin entry...");
  std::string entry;
  try {
    entry = readBinEntrypoint(p.installDir);
  } catch (...) {
    wrapError(binErrorContext, std::current_exception());
  }
  const std::string entryPath = (fs::path(p.installDir) / entry).lexically_normal().string();
  if (::chmod(entryPath.c_str(), 0755) != 0) {
    try {
      base::throwSystemError("chmod", entryPath, errno);
    } catch (...) {
      wrapError("chmod bin entrypoint", std::current_exception());
    }
  }
  try {
    base::ensureDir(p.binDir, 0755);
  } catch (...) {
    wrapError("mkdir bin dir", std::current_exception());
  }
  // The new link is made beside the old one and renamed over it: the `openclaw` command exists at
  // every moment. A link left at the side name by a killed run is replaced here next time.
  const std::string sideLink = p.binDir + "/.openclaw.link-new";
  ::unlink(sideLink.c_str());
  if (::symlink(entryPath.c_str(), sideLink.c_str()) != 0 || ::rename(sideLink.c_str(), p.binLink.c_str()) != 0) {
    const int err = errno;
    ::unlink(sideLink.c_str());
    try {
      base::throwSystemError("symlink " + entryPath, p.binLink, err);
    } catch (...) {
      wrapError("symlink bin", std::current_exception());
    }
  }

  if (std::string script = readPostinstallScript(p.installDir); !script.empty()) {
    logLine(log, "Running postinstall...");
    try {
      base::RunOptions o;
      o.dir = p.installDir;
      o.out = base::Stdio::Null;
      o.err = base::Stdio::Null;
      base::RunResult r = base::run({"bash", "-c", script}, o);
      if (!r.ok()) logLine(log, "Warning: postinstall failed: " + r.statusText());
    } catch (const std::exception& e) {
      logLine(log, std::string("Warning: postinstall failed: ") + e.what());
    }
  }

  const std::string installed = readVersion(p.binLink);
  if (!installed.empty()) logLine(log, "Installed: " + installed);

  const std::string home = identity::requireHomeDir();
  const std::string mirror = home + "/.openclaw/plugin-runtime-deps";
  if (std::error_code ec; fs::exists(fs::symlink_status(mirror, ec))) {
    logLine(log, "Clearing stale plugin-runtime-deps mirror...");
    try {
      removeAll(mirror);
    } catch (const std::exception& e) {
      logLine(log, std::string("Warning: could not clear plugin-runtime-deps: ") + e.what());
    }
  }

  if (hook) hook(p.installDir, p.binLink);

  const int port = readGatewayPort(home);
  logLine(log, fmt::format("Reinstalling gateway daemon on port {}...", port));
  try {
    runCmd({p.binLink, "daemon", "install", "--port", std::to_string(port), "--force"});
  } catch (const std::exception& e) {
    throw InstallError(std::string("daemon install: ") + e.what(), installed, std::current_exception());
  }

  try {
    if (EnsureUnitExecStart(p.installDir, port, installed)) {
      logLine(log, source == Source::Registry ? "Rewrote gateway unit ExecStart to point at the registry install."
                                              : "Rewrote gateway unit ExecStart to point at the fork install.");
    }
  } catch (const std::exception& e) {
    logLine(log, std::string("Warning: could not verify gateway unit ExecStart: ") + e.what());
  }
  try {
    RemoveStaleUpstreamOpenclaw(log, env.upstreamDir);
  } catch (const std::exception&) {
  }

  logLine(log, "Restarting gateway service...");
  try {
    runCmd({"bash", "-c",
            host::systemctlUserShell({"daemon-reload"}) + " && " +
                host::systemctlUserShell({"restart", "openclaw-gateway.service"})});
  } catch (const std::exception& e) {
    throw InstallError(std::string("gateway restart: ") + e.what(), installed, std::current_exception());
  }

  logLine(log, fmt::format("Waiting for gateway to accept requests on port {}...", port));
  for (int i = 0; i < 45; ++i) {
    env.clock.sleep(2s);
    if (gatewayReady(port)) {
      logLine(log, "Gateway ready — accepting requests.");
      return installed;
    }
  }
  logLine(log,
          "Warning: gateway did not pass HTTP health check within 90s. Chat may be delayed while plugins finish "
          "loading.");
  return installed;
}

}  // namespace

// ---- Pin ----------------------------------------------------------------------------------------

std::string_view pinnedPackageJSON() { return embedded::openclawPinFS().readFile("files/openclaw_pin/package.json"); }
std::string_view pinnedLockfile() { return embedded::openclawPinFS().readFile("files/openclaw_pin/package-lock.json"); }

std::string pinnedVersionOf(std::string_view lockfile) {
  json doc;
  try {
    doc = base::parseJSON(lockfile);
  } catch (...) {
    wrapError("parse embedded lockfile", std::current_exception());
  }
  if (const json* pkgs = base::objectAt(doc, "packages")) {
    for (const auto& [key, entry] : pkgs->items()) {
      std::string_view k = key;
      constexpr std::string_view suffix = "/node_modules/openclaw";
      bool match = k == "node_modules/openclaw" ||
                   (k.size() >= suffix.size() && k.substr(k.size() - suffix.size()) == suffix);
      if (!match || !entry.is_object()) continue;
      std::string v = base::textOrEmpty(entry, "version");
      if (!v.empty()) return v;
    }
  }
  throw Error("embedded lockfile does not lock an openclaw version");
}

std::string PinnedVersion() { return pinnedVersionOf(pinnedLockfile()); }

std::string DetectGlobalRoot() {
  const std::string home = identity::requireHomeDir();
  try {
    base::lookPath("npm");
    base::RunOptions o;
    o.err = base::Stdio::Null;
    base::RunResult r = base::run({"npm", "root", "-g"}, o);
    if (r.ok()) {
      std::string root(base::trimSpace(r.out));
      if (!root.empty()) return root;
    }
  } catch (const std::exception&) {
  }
  const std::string fallback = home + "/.npm-global/lib/node_modules";
  struct stat st {};
  if (::stat((home + "/.npm-global/lib").c_str(), &st) == 0) return fallback;
  throw Error(fmt::format("npm not in PATH and {} missing: stat {}: {}", fallback, home + "/.npm-global/lib",
                          base::errnoText(errno)));
}

std::string InstallFromRegistry(const LogFunc& log, const PreDaemonInstall& preDaemonInstall, const InstallEnv& env) {
  std::string pinned;
  try {
    pinned = PinnedVersion();
  } catch (...) {
    wrapError("read pinned version", std::current_exception());
  }
  std::string globalRoot;
  try {
    globalRoot = DetectGlobalRoot();
  } catch (...) {
    wrapError("locate global node_modules", std::current_exception());
  }
  const InstallPaths p = pathsFor(globalRoot);
  const std::string staging = fs::path(globalRoot).parent_path().string() + "/.openclaw-registry-stage";
  const std::string stagedModules = staging + "/node_modules";
  const std::string stagedOpenclaw = stagedModules + "/openclaw";

  try {
    removeAll(staging);
  } catch (...) {
    wrapError("clear staging dir", std::current_exception());
  }
  if (::mkdir(staging.c_str(), 0755) != 0) {
    try {
      base::throwSystemError("mkdir", staging, errno);
    } catch (...) {
      wrapError("mkdir staging dir", std::current_exception());
    }
  }
  RemoveOnExit cleanup{staging};
  try {
    base::atomicWrite(staging + "/package.json", pinnedPackageJSON(), 0644, {.fsync = false});
  } catch (...) {
    wrapError("write staged package.json", std::current_exception());
  }
  try {
    base::atomicWrite(staging + "/package-lock.json", pinnedLockfile(), 0644, {.fsync = false});
  } catch (...) {
    wrapError("write staged package-lock.json", std::current_exception());
  }

  logLine(log, fmt::format("Installing pinned OpenClaw {} from npm registry (npm ci)...", pinned));
  {
    base::RunOptions o;
    o.dir = staging;
    o.combineOutput = true;
    base::RunResult r;
    try {
      r = base::run({"npm", "ci", "--no-audit", "--no-fund"}, o);
    } catch (const std::exception& e) {
      throw Error(fmt::format("npm ci: {} — output: ", e.what()));
    }
    if (!r.ok()) throw Error(fmt::format("npm ci: {} — output: {}", r.statusText(), lastNonEmptyLines(r.out, 8)));
  }
  struct stat st {};
  if (::stat(stagedOpenclaw.c_str(), &st) != 0) {
    throw Error(fmt::format("npm ci did not produce node_modules/openclaw: stat {}: {}", stagedOpenclaw,
                            base::errnoText(errno)));
  }
  std::string stagedEntry;
  try {
    stagedEntry = readBinEntrypoint(stagedOpenclaw);
  } catch (...) {
    wrapError("read staged package.json bin", std::current_exception());
  }
  const std::string stagedVersion =
      extractVersionNumber(readVersion((fs::path(stagedOpenclaw) / stagedEntry).lexically_normal().string()));
  if (!stagedVersion.empty() && stagedVersion != pinned) {
    throw Error(fmt::format("staged binary version {} != pinned {} — refusing to install", base::quote(stagedVersion),
                            base::quote(pinned)));
  }

  try {
    cleanNpmOrphans(globalRoot);
  } catch (const std::exception& e) {
    logLine(log, std::string("Warning: orphan cleanup failed: ") + e.what());
  }

  logLine(log, "Placing dependency tree at global node_modules...");
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(stagedModules, ec);
    if (ec) throw Error(fmt::format("read staged node_modules: open {}: {}", stagedModules, ec.message()));
    for (const auto& e : it) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
  }
  try {
    base::ensureDir(globalRoot, 0755);
  } catch (...) {
    wrapError("place node_modules", std::current_exception());
  }
  // Entry by entry, each swapped in whole: a kill between two entries leaves every package folder
  // either the old one or the new one, never missing.
  for (const std::string& name : names) {
    try {
      swapInTree(stagedModules + "/" + name, globalRoot + "/" + name);
    } catch (...) {
      wrapError(fmt::format("place {}", name), std::current_exception());
    }
  }

  return installTail(p, log, preDaemonInstall, "read installed package.json bin", Source::Registry, env);
}

// ---- Tarball --------------------------------------------------------------------------------------

bool isSHA256Hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string InstallTarball(const std::string& url, const std::string& sha256, const LogFunc& log,
                           const PreDaemonInstall& preDaemonInstall, const InstallEnv& env) {
  if (base::trimSpace(url).empty()) throw Error("tarball url is empty");
  // Only a verified transport or a local file; the digest below checks the bytes either way.
  if (url.rfind("https://", 0) != 0 && url.rfind("file://", 0) != 0) {
    throw Error("tarball url must be https:// or file://");
  }
  if (sha256.empty()) throw Error("--sha256 is required with --tarball");
  if (!isSHA256Hex(sha256)) throw Error(fmt::format("--sha256 must be 64 hex digits, got {}", base::quote(sha256)));
  const std::string want = base::toLower(sha256);

  std::string globalRoot;
  try {
    globalRoot = DetectGlobalRoot();
  } catch (...) {
    wrapError("locate global node_modules", std::current_exception());
  }
  const InstallPaths p = pathsFor(globalRoot);

  // The download goes into a private folder of its own, so no other account can swap the file
  // between the download, the digest check and the unpacking. It sits beside the install, named
  // like the other leftovers of an install, so that one a killed run leaves (a full copy of the
  // tarball) is taken by the next install's orphan sweep instead of staying in $TMPDIR.
  std::string tmpl = globalRoot + "/" + std::string(kDownloadPrefix) + "XXXXXX";
  try {
    base::ensureDir(globalRoot, 0755);
    if (!::mkdtemp(tmpl.data())) base::throwSystemError("mkdtemp", tmpl, errno);
  } catch (...) {
    wrapError("download tarball", std::current_exception());
  }
  RemoveOnExit dlCleanup{tmpl};
  const std::string archive = tmpl + "/openclaw.tgz";

  logLine(log, fmt::format("Downloading {} ...", url));
  try {
    downloadWithRetry(url, archive, log, env);
  } catch (...) {
    wrapError("download tarball", std::current_exception());
  }
  std::string got;
  try {
    got = sha256File(archive);
  } catch (...) {
    wrapError("download tarball", std::current_exception());
  }
  if (got != want) throw Error(fmt::format("tarball sha256 mismatch: got {}, want {}", got, want));

  try {
    cleanNpmOrphans(globalRoot, tmpl);
  } catch (const std::exception& e) {
    logLine(log, std::string("Warning: orphan cleanup failed: ") + e.what());
  }

  // Unpacked beside the old install (same file system, so the swap is a rename) and checked
  // before the old install is touched; a leftover of a killed run is an orphan the next sweep takes.
  const std::string stage = globalRoot + "/.openclaw-tarball-stage";
  try {
    base::ensureDir(globalRoot, 0755);
    removeAll(stage);
    if (::mkdir(stage.c_str(), 0755) != 0) base::throwSystemError("mkdir", stage, errno);
  } catch (...) {
    wrapError("mkdir install dir", std::current_exception());
  }
  RemoveOnExit stageCleanup{stage};
  logLine(log, "Extracting tarball...");
  try {
    runCmd({"tar", "-xzf", archive, "--strip-components=1", "-C", stage});
  } catch (...) {
    wrapError("tar extract", std::current_exception());
  }
  // The unpacked tree must name its entry point; its version is not checked (modules its bundles
  // lack are the npm self-heal's business).
  try {
    readBinEntrypoint(stage);
  } catch (...) {
    wrapError("read package.json bin", std::current_exception());
  }

  // The checked tree and the old one trade places in one step; the old one is removed last.
  logLine(log, "Removing previous install...");
  try {
    swapInTree(stage, p.installDir);
  } catch (...) {
    wrapError("place new install", std::current_exception());
  }

  return installTail(p, log, preDaemonInstall, "read package.json bin", Source::Fork, env);
}

void downloadWithRetry(const std::string& url, const std::string& dest, const LogFunc& log, const InstallEnv& env) {
  constexpr int kAttempts = 3;
  const std::chrono::seconds pauses[] = {0s, 10s, 30s};
  std::exception_ptr last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      logLine(log, fmt::format("Retrying download (attempt {}/{}) after {}s...", attempt, kAttempts,
                               pauses[attempt - 1].count()));
      env.clock.sleep(pauses[attempt - 1]);
    }
    try {
      // "--" ends curl's options, so a URL can never be read as one.
      runCmd({"curl", "-fsSL", "--retry", "5", "--retry-all-errors", "--retry-delay", "5", "--connect-timeout", "30",
              "--max-time", "600", "-o", dest, "--", url});
      return;
    } catch (const std::exception& e) {
      last = std::current_exception();
      logLine(log, fmt::format("Download attempt {}/{} failed: {}", attempt, kAttempts, e.what()));
    }
  }
  wrapError(fmt::format("download failed after {} attempts", kAttempts), last);
}

// ---- Shared steps ---------------------------------------------------------------------------------

void runCmd(const std::vector<std::string>& argv) {
  base::RunOptions o;
  o.combineOutput = true;
  base::RunResult r = base::run(argv, o);
  if (r.ok()) return;
  std::string tail = lastNonEmptyLines(r.out, 10);
  if (tail.empty()) throw Error(r.statusText());
  throw Error(fmt::format("{} — output: {}", r.statusText(), tail));
}

std::string lastNonEmptyLines(std::string_view s, std::size_t n) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = base::trimSpace(s.substr(start, nl - start));
    if (!line.empty()) lines.push_back(line);
    start = nl + 1;
  }
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

void cleanNpmOrphans(const std::string& globalRoot, const std::string& keep) {
  std::error_code ec;
  fs::directory_iterator it(globalRoot, ec);
  if (ec) throw Error(fmt::format("read {}: {}", globalRoot, ec.message()));
  std::vector<std::string> orphans;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (name.rfind(kAsidePrefix, 0) == 0) {
      // An old tree set aside by a swap that was cut short: when its place is still empty it is
      // the only good copy, and goes back.
      const std::string home = globalRoot + "/" + name.substr(kAsidePrefix.size());
      struct stat st {};
      if (name.size() > kAsidePrefix.size() && ::lstat(home.c_str(), &st) != 0 && errno == ENOENT &&
          ::rename(e.path().c_str(), home.c_str()) == 0) {
        continue;
      }
    }
    if (name.rfind(".openclaw-", 0) == 0 && e.path().string() != keep) orphans.push_back(e.path().string());
  }
  for (const std::string& path : orphans) {
    try {
      removeAll(path);
    } catch (...) {
      wrapError("remove orphan " + path, std::current_exception());
    }
  }
}

std::string readBinEntrypoint(const std::string& dir) {
  const json doc = base::parseJSON(base::readFile(dir + "/package.json"));
  const json* bin = doc.is_object() ? base::jsonMember(doc, "bin") : nullptr;
  if (!bin || bin->is_null()) throw Error("package.json has no bin field");
  if (bin->is_string() && !bin->get<std::string>().empty()) return bin->get<std::string>();
  if (bin->is_object()) {
    std::string v = base::textOrEmpty(*bin, "openclaw");
    if (!v.empty()) return v;
  }
  throw Error("no bin entry for 'openclaw' in package.json");
}

std::string readPostinstallScript(const std::string& dir) {
  auto text = base::tryReadFile(dir + "/package.json");
  if (!text) return "";
  auto doc = base::tryParseJSON(*text);
  if (!doc || !doc->is_object()) return "";
  const json* scripts = base::objectAt(*doc, "scripts");
  if (!scripts) return "";
  return std::string(base::trimSpace(base::textOrEmpty(*scripts, "postinstall")));
}

bool gatewayHTTPReady(int port) {
  try {
    base::HttpResponse r = base::httpGet(fmt::format("http://127.0.0.1:{}/", port), {.timeout = 3s});
    return r.status >= 1 && r.status <= 499;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vandu::openclaw
