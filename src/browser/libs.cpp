// The system libraries of a downloaded Chrome build: what `ldd` finds missing, which Debian or
// Ubuntu packages provide them, and their installation through password-less sudo. Only package
// names from the fixed table are ever handed to apt-get; a library the table does not know is
// named in the error for a person to resolve.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "browser/internal.hpp"

namespace vandu::browser {

// Rows are tried from the top and the first prefix that fits wins, so a longer prefix must stand
// above a shorter one that it begins with. With "libatk" above "libatk-bridge",
// libatk-bridge-2.0.so.0 would be answered with the libatk1.0 packages.
const std::vector<std::pair<std::string, std::vector<std::string>>>& libPackageMap() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"libnspr4", {"libnspr4"}},
      {"libnss3", {"libnss3"}},
      {"libnssutil3", {"libnss3"}},
      {"libsmime3", {"libnss3"}},
      {"libatk-bridge", {"libatk-bridge2.0-0t64", "libatk-bridge2.0-0"}},
      {"libatk", {"libatk1.0-0t64", "libatk1.0-0"}},
      {"libatspi", {"libatspi2.0-0t64", "libatspi2.0-0"}},
      {"libcups", {"libcups2t64", "libcups2"}},
      {"libdrm", {"libdrm2"}},
      {"libgbm", {"libgbm1"}},
      {"libasound", {"libasound2t64", "libasound2"}},
      {"libxkbcommon", {"libxkbcommon0"}},
      {"libxcomposite", {"libxcomposite1"}},
      {"libxdamage", {"libxdamage1"}},
      {"libxfixes", {"libxfixes3"}},
      {"libxrandr", {"libxrandr2"}},
      {"libxshmfence", {"libxshmfence1"}},
      {"libpango", {"libpango-1.0-0"}},
      {"libcairo", {"libcairo2"}},
  };
  return table;
}

namespace {

void addOnce(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) { return fmt::format("{}", fmt::join(v, sep)); }

// Both output streams are combined because installPackages searches `out` for apt-get's message.
// The timeout is what remains of the context at the time of the call, so successive commands share
// one budget instead of each getting a fresh one.
base::RunOptions runOptions(const Context& ctx) {
  base::RunOptions o;
  o.combineOutput = true;
  o.timeout = ctx.remaining();
  return o;
}

}  // namespace

// An empty result means that ldd reported nothing missing or that it could not be run;
// ensureSystemLibs goes on without installing in both cases.
std::vector<std::string> missingSharedLibs(const std::string& binary) {
  base::RunResult r;
  try {
    r = base::run({"ldd", binary});
  } catch (const std::exception&) {
    return {};
  }
  std::string text = r.out;
  if (!r.ok()) text += r.err;
  std::vector<std::string> libs;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.find("not found") == std::string_view::npos) continue;
    auto arrow = line.find("=>");
    // "libnss3.so => not found" gives "libnss3.so". Without an arrow, substr gets npos as its
    // length and the whole line is kept.
    std::string name(base::trimSpace(line.substr(0, arrow)));
    if (!name.empty()) addOnce(libs, name);
  }
  return libs;
}

// Where a row names two packages both are returned: libasound.so.2 gives libasound2t64 and
// libasound2. Which of them the release has is left to installPackages.
LibPackages packagesForLibs(const std::vector<std::string>& libs) {
  LibPackages out;
  for (const auto& lib : libs) {
    bool matched = false;
    for (const auto& [prefix, pkgs] : libPackageMap()) {
      if (lib.compare(0, prefix.size(), prefix) == 0) {
        for (const auto& p : pkgs) addOnce(out.packages, p);
        matched = true;
        break;
      }
    }
    if (!matched) addOnce(out.unknown, lib);
  }
  return out;
}

// With -n sudo fails instead of asking for a password, so this cannot hang on a prompt.
bool sudoAvailable() {
  try {
    base::lookPath("sudo");
    return base::run({"sudo", "-n", "true"}).ok();
  } catch (const std::exception&) {
    return false;
  }
}

// Reports no failure to the caller: ensureSystemLibs judges the outcome by running ldd again.
void installPackages(const Context& ctx, const std::vector<std::string>& packages, const Logger& log) {
  auto aptGet = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"sudo", "-n", "apt-get"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = runOptions(ctx);
    o.env.emplace_back("DEBIAN_FRONTEND", "noninteractive");
    try {
      return base::run(argv, o);
    } catch (const std::exception& e) {
      base::RunResult failed;
      failed.out = e.what();
      return failed;
    }
  };
  std::vector<std::string> bulk = {"install", "-y", "--no-install-recommends"};
  bulk.insert(bulk.end(), packages.begin(), packages.end());
  auto r = aptGet(bulk);
  if (r.ok()) return;
  // apt-get gives up the whole command when one name cannot be located. The cause may be a stale
  // package index, which `update` cures, or an alternative name that this release lacks, which the
  // loop below gets past by asking for each package alone.
  if (r.out.find("Unable to locate package") != std::string::npos) {
    aptGet({"update"});
    if (aptGet(bulk).ok()) return;
  }
  for (const auto& p : packages) {
    if (!aptGet({"install", "-y", "--no-install-recommends", p}).ok() && log) {
      log(fmt::format("note: package {} not installed (may be an alias not present on this release)", p));
    }
  }
}

void ensureSystemLibs(const Context& ctx, const std::string& binary, const Logger& log) {
  auto missing = missingSharedLibs(binary);
  if (missing.empty()) return;
  auto found = packagesForLibs(missing);
  // One known package is enough to go on; libraries without a row are then named by the sudo error
  // or, if still missing, by the check after the install.
  if (found.packages.empty()) {
    throw Error(fmt::format(
        "Chromium is missing system libraries that no known package provides ({}); install them by hand",
        join(found.unknown, ", ")));
  }
  if (!sudoAvailable()) {
    std::string msg = fmt::format(
        "Chromium is missing system libraries ({}) and no passwordless sudo is available to install them; "
        "install these packages: {}",
        join(missing, ", "), join(found.packages, " "));
    if (!found.unknown.empty()) msg += fmt::format(" (no known package for: {})", join(found.unknown, ", "));
    throw Error(msg);
  }
  if (log) log(fmt::format("installing Chromium system libraries ({})…", join(found.packages, " ")));
  if (ctx.onStep) ctx.onStep("Installing Chromium system libraries");
  installPackages(ctx, found.packages, log);
  // The second ldd run is the verdict, since a package that failed to install matters only if its
  // library is still missing.
  auto still = missingSharedLibs(binary);
  if (!still.empty()) {
    throw Error(fmt::format("Chromium still missing libraries after install: {} (tried: {})", join(still, ", "),
                            join(found.packages, " ")));
  }
}

}  // namespace vandu::browser
