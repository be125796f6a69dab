// The npm self-heal (see heal_modules.hpp).
//
// HealMissingNpmModules:
//   1. scan dist/*.js for imports that node_modules/ lacks;
//   2. names the pinned lockfile does not list at top level are not installed (listed instead);
//   3. the rest, one by one within the time budget, `npm install --ignore-scripts name@locked`
//      into a private staging prefix, each bounded by the per-install cap;
//   4. every staged package the live tree lacks is copied in whole (copy-if-absent);
//   5. the result is what is present now; failed and skipped names come back next run.
#include "openclaw/heal_modules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "openclaw/install.hpp"
#include "openclaw/patterns.hpp"

namespace vandu::openclaw {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNodeBuiltins[] = {
    "fs",          "path",          "events",         "stream",          "url",          "util",
    "os",          "crypto",        "child_process",  "net",             "http",         "https",
    "http2",       "tls",           "buffer",         "querystring",     "string_decoder", "tty",
    "zlib",        "assert",        "async_hooks",    "cluster",         "console",      "dgram",
    "dns",         "domain",        "module",         "perf_hooks",      "process",      "punycode",
    "readline",    "repl",          "timers",         "v8",              "vm",           "worker_threads",
    "inspector",   "fs/promises",   "stream/promises", "stream/web",     "timers/promises", "util/types",
    "diagnostics_channel", "trace_events"};
constexpr std::string_view kModelNameMarkers[] = {"-opus-", "-sonnet-", "-haiku-",    "gpt-4-",
                                                  "gpt-4o", "gpt-3.5-", "-instruct-", "-turbo-"};
constexpr std::string_view kStagePackageJSON = R"({"name":"vandu-heal-stage","private":true})";

bool contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string tmpDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

// The duration rounded to 0.1 s, as Go prints it.
std::string tenths(std::chrono::nanoseconds d) {
  // A tenth of a second is 1e8 ns, so 1,234,000,000 ns gives 12.34, rounds to 12 and is printed
  // from 1.2 s.
  auto r = std::chrono::nanoseconds(static_cast<long long>(std::llround(static_cast<double>(d.count()) / 1e8) * 100000000LL));
  return base::formatDuration(r);
}

// The last 200 bytes of the output ("…" before a cut), trimmed, newlines as " | ".
std::string outputTail(const std::string& out) {
  std::string tail = out.size() > 200 ? "…" + out.substr(out.size() - 200) : out;
  std::string t(base::trimSpace(tail));
  std::string res;
  for (char c : t) {
    if (c == '\n') res += " | ";
    else res += c;
  }
  return res;
}

// Outcome of one npm call. failure receives the status text after a successful run too, so it has
// meaning only when ok is false; output stays empty when the run threw.
struct NpmRun {
  bool ok = false;
  bool timedOut = false;
  std::string failure;
  std::string output;
  std::chrono::nanoseconds took{};
};

// A run that throws becomes a result with ok false and the exception's text, so one failed start
// does not end the caller's loop. took is measured in both cases.
NpmRun runNpm(const std::vector<std::string>& argv, const std::string& dir, std::chrono::milliseconds limit,
              const base::Clock& clock) {
  NpmRun n;
  auto start = clock.now();
  try {
    base::RunOptions o;
    o.combineOutput = true;
    o.dir = dir;
    o.timeout = limit;
    base::RunResult r = base::run(argv, o);
    n.ok = r.ok();
    n.timedOut = r.timedOut;
    n.failure = r.statusText();
    n.output = r.out;
  } catch (const std::exception& e) {
    n.failure = e.what();
  }
  n.took = clock.now() - start;
  return n;
}

// lstat does not follow links, so a dangling link counts as present. The empty path that
// packageDir gives for an unusable name counts as absent.
bool pathExists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

// Copies the tree at `src` to `dst` (which must not exist): folders, regular files and symbolic
// links, each with the source's permission bits.
void copyTree(const std::string& src, const std::string& dst) {
  // lstat lets a link reach the symbolic link branch below. Followed instead, a link to a parent
  // folder would make the recursion endless.
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) base::throwSystemError("lstat", src, errno);
  if (S_ISDIR(st.st_mode)) {
    // The new folder stays writable while its children are copied. The source's bits are set last,
    // since a mode such as 0555 at this point would keep an ordinary user from creating anything
    // inside.
    if (::mkdir(dst.c_str(), 0700) != 0) base::throwSystemError("mkdir", dst, errno);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(src, ec)) {
      const std::string name = e.path().filename().string();
      copyTree(src + "/" + name, dst + "/" + name);
    }
    if (ec) throw Error(fmt::format("read {}: {}", src, ec.message()));
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) base::throwSystemError("chmod", dst, errno);
  } else if (S_ISREG(st.st_mode)) {
    base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) base::throwSystemError("open", src, errno);
    base::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) base::throwSystemError("open", dst, errno);
    char buf[65536];
    while (true) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        base::throwSystemError("read", src, errno);
      }
      if (n == 0) break;
      if (int err = base::writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
        base::throwSystemError("write", dst, err);
      }
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) base::throwSystemError("chmod", dst, errno);
  } else if (S_ISLNK(st.st_mode)) {
    // The link's text is copied as it stands, so a relative link whose target lies in the same
    // tree points into the copy.
    std::error_code ec;
    fs::path target = fs::read_symlink(src, ec);
    if (ec) throw Error(fmt::format("readlink {}: {}", src, ec.message()));
    if (::symlink(target.c_str(), dst.c_str()) != 0) base::throwSystemError("symlink", dst, errno);
  } else {
    throw Error(fmt::format("{}: unsupported file type", src));
  }
}

}  // namespace

// Keeps only the packages directly below the root's node_modules: "node_modules/@s/b" gives
// "@s/b", while "node_modules/a/node_modules/b" is left out because the rest of its key still
// contains "/node_modules/". Without a "packages" object the map is empty; text that cannot be
// parsed throws.
std::map<std::string, std::string> lockfileTopLevelPackages(std::string_view lockfile) {
  json doc;
  try {
    doc = base::parseJSON(lockfile);
  } catch (...) {
    wrapError("parse embedded lockfile", std::current_exception());
  }
  std::map<std::string, std::string> out;
  const json* pkgs = base::objectAt(doc, "packages");
  if (!pkgs) return out;
  constexpr std::string_view prefix = "node_modules/";
  for (const auto& [key, entry] : pkgs->items()) {
    std::string_view k = key;
    if (k.substr(0, prefix.size()) != prefix) continue;
    std::string_view name = k.substr(prefix.size());
    if (name.find("/node_modules/") != std::string_view::npos) continue;
    if (!entry.is_object()) continue;
    std::string v = base::textOrEmpty(entry, "version");
    if (!v.empty()) out.emplace(std::string(name), v);
  }
  return out;
}

// Cuts an import down to its package: "lodash/fp" becomes "lodash" and "@s/n/sub" becomes "@s/n".
// A scope alone, "@s" or "@s/", gives an empty string. When no further slash is found, npos makes
// substr keep everything.
std::string stripPkgPath(std::string_view spec) {
  if (!spec.empty() && spec[0] == '@') {
    std::size_t a = spec.find('/');
    if (a == std::string_view::npos || a + 1 >= spec.size()) return "";
    std::size_t b = spec.find('/', a + 1);
    return std::string(spec.substr(0, b));
  }
  return std::string(spec.substr(0, spec.find('/')));
}

// A name that begins with "@" but is not one scope and one name, such as "@s" or "@s/n/x", gives
// an empty string. Callers must test for that before they use the path on disk.
std::string packageDir(const std::string& modulesDir, const std::string& pkg) {
  std::size_t slash = pkg.find('/');
  if (slash != std::string::npos) {
    std::string scope = pkg.substr(0, slash), name = pkg.substr(slash + 1);
    if (scope.empty() || name.empty() || name.find('/') != std::string::npos) {
      return (!pkg.empty() && pkg[0] == '@') ? "" : modulesDir + "/" + pkg;
    }
    return modulesDir + "/" + scope + "/" + name;
  }
  if (!pkg.empty() && pkg[0] == '@') return "";
  return modulesDir + "/" + pkg;
}

std::string selfPackageName(const std::string& root) {
  auto text = base::tryReadFile(root + "/package.json");
  if (!text) return "";
  auto doc = base::tryParseJSON(*text);
  if (!doc || !doc->is_object()) return "";
  return base::textOrEmpty(*doc, "name");
}

// Sorts out quoted text that the import pattern can pick up but that names a language model. The
// markers match anywhere in the name, so "gpt-4o-mini" is caught by "gpt-4o" whatever the suffix
// pattern says.
bool looksLikeModelName(std::string_view name) {
  if (modelNameSuffixRe().matches(name)) return true;
  for (auto m : kModelNameMarkers) {
    if (name.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> importSpecifiers(std::string_view text) {
  std::vector<std::string> out;
  for (auto& m : importRe().findAllSubmatch(text)) out.push_back(m[1]);
  return out;
}

// Finds imports by text pattern, without parsing the scripts, so the filters must drop quoted text
// that only looks like an import. Just the .js files directly in dist are read, and an unreadable
// one adds no names. The result holds each name once.
std::vector<std::string> FindMissingDistImports(const std::string& root) {
  const std::string dist = root + "/dist", modules = root + "/node_modules";
  struct stat st {};
  if (::stat(dist.c_str(), &st) != 0) {
    throw Error(fmt::format("dist dir not found at {}: stat {}: {}", dist, dist, base::errnoText(errno)));
  }
  // Without this check an absent node_modules would make every candidate look missing instead of
  // reporting the incomplete install.
  if (::stat(modules.c_str(), &st) != 0) {
    throw Error(fmt::format("node_modules dir not found at {}: stat {}: {}", modules, modules, base::errnoText(errno)));
  }
  std::error_code ec;
  fs::directory_iterator it(dist, ec);
  if (ec) throw Error(fmt::format("read {}: {}", dist, ec.message()));
  const std::string self = selfPackageName(root);
  std::vector<std::string> files;
  for (const auto& e : it) {
    std::error_code e2;
    if (e.is_directory(e2)) continue;
    std::string name = e.path().filename().string();
    if (name.size() >= 3 && name.substr(name.size() - 3) == ".js") files.push_back(e.path().string());
  }
  std::set<std::string> candidates;
  for (const auto& f : files) {
    auto text = base::tryReadFile(f);
    if (!text) continue;
    for (const std::string& spec : importSpecifiers(*text)) {
      std::string name = stripPkgPath(spec);
      if (name.empty() || name.rfind("node:", 0) == 0) continue;
      if (contains(kNodeBuiltins, name)) continue;
      // New npm package names may hold neither capitals nor blanks, so either one marks the match
      // as ordinary text.
      if (std::any_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; })) continue;
      if (looksLikeModelName(name)) continue;
      if (name == "openclaw" || name == self) continue;
      candidates.insert(name);
    }
  }
  std::vector<std::string> missing;
  for (const auto& name : candidates) {
    std::string dir = packageDir(modules, name);
    if (dir.empty()) continue;
    struct stat s {};
    if (::stat(dir.c_str(), &s) != 0) missing.push_back(name);
  }
  return missing;  // std::set keeps byte order
}

// The result comes from a look at the live tree at the end, not from npm's exit codes. A single
// failed install is logged and the loop goes on; a failed scan, an unreadable lockfile, a staging
// folder that cannot be made or a failed reconcile throws.
std::vector<std::string> HealMissingNpmModules(const std::string& root, const LogFunc& log, const HealOptions& opts) {
  std::vector<std::string> missing;
  try {
    missing = FindMissingDistImports(root);
  } catch (...) {
    wrapError("scan", std::current_exception());
  }
  if (missing.empty()) return {};
  logLine(log, fmt::format("openclaw node_modules missing {} package(s): {} — installing via isolated staging",
                           missing.size(), joinComma(missing)));

  // An empty map in the options selects the pinned lockfile, so it cannot be used to say that no
  // package is allowed.
  const std::map<std::string, std::string> allowed =
      opts.allowed.empty() ? lockfileTopLevelPackages(pinnedLockfile()) : opts.allowed;

  std::string staging = tmpDir() + "/vandu-heal-XXXXXX";
  if (!::mkdtemp(staging.data())) {
    try {
      base::throwSystemError("mkdtemp", staging, errno);
    } catch (...) {
      wrapError("create staging dir", std::current_exception());
    }
  }
  // Declared once mkdtemp has filled in the real folder name, so the destructor removes the
  // staging folder on each later way out, exceptions included. The error code overload keeps the
  // destructor from throwing over a failed removal.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{staging};
  {
    base::UniqueFd fd(::open((staging + "/package.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    int err = fd.valid() ? base::writeAll(fd.get(), kStagePackageJSON) : errno;
    if (err) {
      try {
        base::throwSystemError("open", staging + "/package.json", err);
      } catch (...) {
        wrapError("write staging package.json", std::current_exception());
      }
    }
  }

  std::vector<std::string> failed, skipped, unlisted;
  // One deadline covers the whole loop, so a slow install takes time from the names after it.
  // Names come in byte order, which also decides who is skipped first when the budget runs out.
  const auto deadline = opts.clock.now() + opts.budget;
  for (const std::string& name : missing) {
    auto pin = allowed.find(name);
    if (pin == allowed.end()) {
      unlisted.push_back(name);
      continue;
    }
    // The cast drops fractions, so a rest below one millisecond counts as spent and npm is not
    // started for it. Otherwise the shorter bound wins: with 20 s left and a cap of 60 s, npm gets
    // 20 s.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - opts.clock.now());
    if (remaining <= 0ms) {
      skipped.push_back(name);
      continue;
    }
    const auto limit = std::min(remaining, opts.cap);
    // The version from the lockfile is appended to the name, so the registry's latest release has
    // no say. With scripts ignored, npm unpacks the package without running its install hooks.
    NpmRun r = runNpm({"npm", "install", "--no-save", "--legacy-peer-deps", "--no-audit", "--no-fund", "--ignore-scripts",
                       "--prefix", staging, name + "@" + pin->second},
                      "", limit, opts.clock);
    if (r.ok) continue;
    failed.push_back(name);
    std::string reason = r.timedOut ? fmt::format("timeout after {} (cap={}) — npm install was still running (staging only, "
                                                  "live tree untouched)",
                                                  tenths(r.took), base::formatDuration(limit))
                                    : r.failure;
    logLine(log, fmt::format("install FAILED for {} in {}: {} — npm output tail: {}", name, tenths(r.took), reason,
                             outputTail(r.output)));
  }

  std::vector<std::string> copied;
  try {
    // Runs even after failed installs, so the packages that did arrive still reach the live tree.
    // Dependencies that npm staged beside the requested names are considered too.
    copied = reconcileStagedModules(staging + "/node_modules", root + "/node_modules", log);
  } catch (...) {
    wrapError("reconcile staging→live", std::current_exception());
  }
  if (!copied.empty()) {
    logLine(log, fmt::format("copied {} package(s) from staging into node_modules: {}", copied.size(), joinComma(copied)));
  }

  std::vector<std::string> installed;
  // Checks every missing name again, including failed ones: a package may have come in as a
  // dependency of another or been placed by a different process. The counts logged below can
  // therefore overlap.
  for (const auto& name : missing) {
    if (pathExists(packageDir(root + "/node_modules", name))) installed.push_back(name);
  }
  const std::size_t n = missing.size();
  if (!installed.empty()) logLine(log, fmt::format("healed {}/{}: {}", installed.size(), n, joinComma(installed)));
  if (!unlisted.empty()) {
    logLine(log, fmt::format("not installed {}/{} (not in the pinned lockfile; only locked packages are fetched): {}",
                             unlisted.size(), n, joinComma(unlisted)));
  }
  if (!failed.empty()) {
    logLine(log, fmt::format("could not install {}/{} (likely regex false positives — refine looksLikeModelName/builtins): {}",
                             failed.size(), n, joinComma(failed)));
  }
  if (!skipped.empty()) {
    logLine(log, fmt::format("skipped {}/{} (heal time budget {} exhausted — next run retries): {}", skipped.size(), n,
                             base::formatDuration(opts.budget), joinComma(skipped)));
  }
  return installed;
}

// Collects the staged folders first and copies afterwards, each package on its own, so one failed
// copy is logged and the rest continue. Without a staged node_modules there is nothing to copy and
// the result is empty. Names are sorted because directory order is not defined.
std::vector<std::string> reconcileStagedModules(const std::string& stageModules, const std::string& liveModules,
                                                const LogFunc& log) {
  std::error_code ec;
  fs::directory_iterator it(stageModules, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) throw Error(fmt::format("read staging modules: open {}: {}", stageModules, ec.message()));
  base::ensureDir(liveModules, 0755);

  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code e2;
    if (!e.is_directory(e2)) continue;
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // A scope folder is only a container. Its packages are listed one level down as "@s/n", so a
    // scope that already exists in the live tree can still gain a package.
    if (name[0] == '@') {
      std::error_code e3;
      fs::directory_iterator sub(e.path(), e3);
      if (e3) {
        logLine(log, fmt::format("read staging scope {} FAILED (skipped): {}", name, e3.message()));
        continue;
      }
      for (const auto& s : sub) {
        std::error_code e4;
        if (s.is_directory(e4)) names.push_back(name + "/" + s.path().filename().string());
      }
    } else {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> copied;
  for (const auto& name : names) {
    try {
      if (copyPackageIfAbsent(stageModules, liveModules, name)) copied.push_back(name);
    } catch (const std::exception& e) {
      logLine(log, fmt::format("copy FAILED for {} (skipped, live tree untouched): {}", name, e.what()));
    }
  }
  return copied;
}

// Builds the full copy in a temporary folder and moves it into place with one rename, so a reader
// of the live tree finds either no package or a complete one. False means the package was already
// there, was not staged, or has an unusable name; real failures throw.
bool copyPackageIfAbsent(const std::string& srcModules, const std::string& dstModules, const std::string& pkg) {
  const std::string dst = packageDir(dstModules, pkg), src = packageDir(srcModules, pkg);
  if (dst.empty() || src.empty()) return false;
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) return false;
  // Only a definite absence allows the copy. Another error, such as a denied search permission,
  // leaves open whether the package exists.
  if (errno != ENOENT) base::throwSystemError("lstat", dst, errno);
  if (::lstat(src.c_str(), &st) != 0) return false;

  base::ensureDir(fs::path(dst).parent_path().string(), 0755);
  // The temporary folder lies inside the target node_modules because rename cannot cross file
  // systems, and the staging prefix may be on another one.
  std::string copyDir = dstModules + "/.vandu-heal-stage-XXXXXX";
  if (!::mkdtemp(copyDir.data())) base::throwSystemError("mkdtemp", copyDir, errno);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{copyDir};
  const std::string staged = copyDir + "/" + pkg;
  try {
    base::ensureDir(fs::path(staged).parent_path().string(), 0755);
    copyTree(src, staged);
  } catch (...) {
    wrapError("copy tree", std::current_exception());
  }
  // On Linux, rename replaces an empty folder but refuses one with content. That refusal detects a
  // package placed since the lstat above. errno is saved first because pathExists may overwrite
  // it.
  if (::rename(staged.c_str(), dst.c_str()) != 0) {
    int err = errno;
    // Another writer placed the package first: the live tree keeps what it has.
    if ((err == ENOTEMPTY || err == EEXIST) && pathExists(dst)) return false;
    try {
      base::throwSystemError("rename " + staged, dst, err);
    } catch (...) {
      wrapError("install into node_modules", std::current_exception());
    }
  }
  return true;
}

// Judges a nested openai copy by one file deep inside it and reinstalls the copy when that file is
// absent. An empty result means nothing was done: no provider in the map, provider not installed,
// or file present. Unlike the staged heal, this works directly in the live tree, and a failure
// throws.
std::vector<std::string> HealKnownBrokenSubpackages(const std::string& root, const LogFunc& log, const HealOptions& opts) {
  const std::map<std::string, std::string> allowed =
      opts.allowed.empty() ? lockfileTopLevelPackages(pinnedLockfile()) : opts.allowed;
  // The AI-provider package's scope is the one the pinned dependency tree uses for "pi-ai".
  std::string provider;
  for (const auto& [name, version] : allowed) {
    (void)version;
    // The suffix has 6 characters, so a length above 7 demands at least one character between "@"
    // and "/": "@x/pi-ai" has 8 and passes, "@/pi-ai" has 7 and does not.
    if (name.size() > 7 && name[0] == '@' && name.substr(name.size() - 6) == "/pi-ai") {
      provider = name;
      break;
    }
  }
  if (provider.empty()) return {};
  const std::string pkgDir = root + "/node_modules/" + provider;
  struct stat st {};
  if (::stat(pkgDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const std::string canary = pkgDir + "/node_modules/openai/resources/beta/threads/runs/runs.mjs";
  if (::stat(canary.c_str(), &st) == 0) return {};

  // Used when the provider's package.json cannot be read or names no openai dependency. Otherwise
  // the text found there is passed on as it is, and npm also accepts a range.
  std::string version = "6.26.0";
  if (auto text = base::tryReadFile(pkgDir + "/package.json")) {
    if (auto doc = base::tryParseJSON(*text); doc && doc->is_object()) {
      if (const json* deps = base::objectAt(*doc, "dependencies")) {
        std::string v(base::trimSpace(base::textOrEmpty(*deps, "openai")));
        if (!v.empty()) version = v;
      }
    }
  }
  logLine(log, fmt::format("nested-openai canary missing ({}) — reinstalling openai@{} inside {}", canary, version, provider));
  const std::string nested = pkgDir + "/node_modules/openai";
  std::error_code ec;
  // The damaged copy goes first, so npm cannot take the existing folder for a finished install. If
  // npm then fails, the canary stays absent and the next call tries again. A folder that does not
  // exist is no error here.
  fs::remove_all(nested, ec);
  if (ec) throw Error(fmt::format("rm -rf {}: {}", nested, ec.message()));

  // No prefix is given: the working folder is the provider's own, so openai lands in its nested
  // node_modules. The limit is 90 s, or the cap from the options when that is shorter.
  NpmRun r = runNpm({"npm", "install", "--no-save", "--legacy-peer-deps", "--no-audit", "--no-fund", "--ignore-scripts",
                     "openai@" + version},
                    pkgDir, std::min(opts.cap, std::chrono::milliseconds(90s)), opts.clock);
  if (!r.ok) {
    std::string reason = r.timedOut ? fmt::format("timeout after {} (cap=90s)", tenths(r.took)) : r.failure;
    throw Error(fmt::format("npm install openai@{} in {}: {} — tail: {}", version, tenths(r.took), reason,
                            outputTail(r.output)));
  }
  // npm's success is not enough; the same file that triggered the repair must now exist before it
  // is reported as done.
  if (::stat(canary.c_str(), &st) != 0) {
    throw Error(fmt::format("install succeeded but canary still missing ({}) — tarball is broken in an unexpected way",
                            canary));
  }
  logLine(log, fmt::format("nested-openai reinstalled OK in {} (openai@{})", tenths(r.took), version));
  return {provider + "/node_modules/openai"};
}

}  // namespace vandu::openclaw
