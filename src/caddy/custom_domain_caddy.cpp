// Custom-domain site blocks and their guarded apply; see custom_domain_caddy.hpp.
#include "caddy/custom_domain_caddy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "caddy/caddyfile_syntax.hpp"

namespace vandu::caddy {

namespace {

using namespace std::chrono_literals;

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool isBlankOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Writes `bytes` as the whole file at `path` with mode 0644 (atomically, so a reader never sees a
// torn file).
void writeWhole(const std::string& path, const std::string& bytes) {
  base::atomicWrite(path, bytes, 0644, {.keepExistingMode = false});
}

// The rollback: the exact earlier bytes back into place, then a reload with them.
[[noreturn]] void rollBack(const std::string& path, const std::string& previous, const std::string& reason,
                           const CaddyApplyOptions& options) {
  try {
    writeWhole(path, previous);
  } catch (const std::exception& e) {
    throw Error(fmt::format("{} AND restoring the previous Caddyfile failed: {}", reason, e.what()));
  }
  reloadCaddy(path, options.warn);
  throw Error(fmt::format("{} — restored previous Caddyfile, no changes applied", reason));
}

void removeLeftoverBackup(const std::string& backup) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(backup.c_str());
}

// Writes the backup as a new file of this user: never through a link at its name (whose target
// would get the Caddyfile's text), never into a file somebody else left there. A link is taken
// away (its target untouched); anything else in the way is an error.
void writeBackupFile(const std::string& backup, const std::string& bytes) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(backup.c_str());
  base::UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) base::throwSystemError("write", backup, errno);
  int err = base::writeAll(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (!err && ::close(fd.release()) != 0) err = errno;
  if (err) {
    ::unlink(backup.c_str());
    base::throwSystemError("write", backup, err);
  }
}

}  // namespace

std::string renderCustomDomainBlock(const CustomDomainEntry& entry) {
  std::string out = fmt::format("{} {}\n", kCustomDomainMarker, entry.Domain);
  out += fmt::format("{} {{\n", fmt::join(entry.hostnames(), ", "));
  if (!entry.Public) {
    out +=
        "\tforward_auth 127.0.0.1:3081 {\n"
        "\t\turi /api/auth/verify\n"
        "\t\tcopy_headers Cookie\n"
        "\t}\n";
  }
  out += fmt::format("\treverse_proxy 127.0.0.1:{}\n", entry.Port);
  out += "}\n";
  return out;
}

std::string upsertCustomDomainBlock(const std::string& content, const CustomDomainEntry& entry) {
  std::string rest = trimTrailingNewlines(removeCustomDomainBlock(content, entry.Domain));
  std::string block = renderCustomDomainBlock(entry);
  if (rest.empty()) return block;
  return rest + "\n\n" + block;
}

std::string removeCustomDomainBlock(const std::string& content, const std::string& domain) {
  // The marker counts only as a comment line of its own, read as Caddy reads the file: one inside
  // a quoted text or on a continued line is the owner's. (It may stand inside an earlier block cut
  // short, whose "}" never came.)
  const CaddyLayout layout = readCaddyLayout(content);
  const std::string needle = fmt::format("{} {}", kCustomDomainMarker, domain);
  std::size_t marker = std::string::npos, lineEnd = 0;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < layout.lines.size(); ++i) {
    std::size_t end = content.find('\n', lineStart);
    if (end == std::string::npos) end = content.size();
    const CaddyLineInfo& info = layout.lines[i];
    if (!info.inToken && !info.continued && info.firstToken < 0) {
      const std::string_view line = base::trimSpace(std::string_view(content).substr(lineStart, end - lineStart));
      // A longer name that begins with this one is another domain's marker.
      if (line.starts_with(kCustomDomainMarker) &&
          base::trimSpace(line.substr(kCustomDomainMarker.size())) == domain && line.starts_with(needle)) {
        marker = lineStart + (content.find('#', lineStart) - lineStart);
        lineEnd = end;
        break;
      }
    }
    lineStart = end + 1;
  }
  if (marker == std::string::npos) return content;

  // The block is the site that follows the marker, through its closing "}". A block cut short (a
  // write that stopped part-way, a "{" with no "}") runs to the next block's marker or to the
  // end: it is removed all the same, so an upsert replaces it instead of adding one more block.
  const std::size_t nextMarker = content.find("\n" + std::string(kCustomDomainMarker), lineEnd);
  const std::size_t limit = nextMarker == std::string::npos ? content.size() : nextMarker + 1;
  std::size_t cutEnd = limit;
  for (const CaddyTopBlock& block : layout.blocks) {
    const std::size_t open = layout.tokens[block.open].begin;
    if (open < lineEnd) continue;
    if (open < limit && block.close >= 0 && layout.tokens[block.close].end <= limit) cutEnd = layout.tokens[block.close].end;
    break;
  }

  std::size_t cutStart = marker;
  while (cutStart > 0 && isBlankOrNewline(content[cutStart - 1])) --cutStart;
  while (cutEnd < content.size() && content[cutEnd] == '\n') ++cutEnd;

  std::string before = trimTrailingNewlines(content.substr(0, cutStart));
  std::string after = content.substr(cutEnd);
  after.erase(0, after.find_first_not_of('\n') == std::string::npos ? after.size() : after.find_first_not_of('\n'));
  if (before.empty()) return after;
  if (after.empty()) return before + "\n";
  return before + "\n\n" + after;
}

bool dashboardResponds(const base::Clock& clock, const std::string& url) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      base::httpGet(url, {.timeout = 5s});
      return true;
    } catch (const std::exception&) {
    }
    clock.sleep(1s);
  }
  return false;
}

bool safeApplyCaddyfile(const std::string& home, const CaddyfileTransform& transform, const CaddyApplyOptions& options) {
  const std::string path = home + "/Caddyfile";
  const std::string backup = home + "/" + std::string(kCaddyfileBackupRel);
  base::FileLock lock = base::FileLock::forFile(path);
  // Under the lock no other change is under way: a backup found now was left by an earlier run
  // (one that failed, or was killed before its last step). This run replaces it or, when it
  // changes nothing, clears it; only this user's regular file is removed.
  removeLeftoverBackup(backup);

  std::string previous;
  try {
    previous = base::readFile(path);
  } catch (...) {
    wrapError("read Caddyfile", std::current_exception());
  }
  const std::string next = transform(previous);
  if (next == previous) return false;

  try {
    writeBackupFile(backup, previous);
  } catch (...) {
    wrapError("write Caddyfile backup", std::current_exception());
  }

  // The new text is checked where it waits beside the live file; only an accepted text is
  // renamed over it, so a refused one never reaches Caddy (not even through a restart meanwhile).
  std::optional<base::StagedFile> staged;
  try {
    staged.emplace(path, next, 0644, base::WriteOptions{.keepExistingMode = false});
  } catch (...) {
    wrapError("write Caddyfile", std::current_exception());
  }
  try {
    commitAcceptedCaddyfile(*staged);
  } catch (const CaddyfileRefused& refused) {
    throw Error(fmt::format("Caddy config invalid: {} — restored previous Caddyfile, no changes applied", refused.what()));
  }

  reloadCaddy(path, options.warn);
  if (!dashboardResponds(options.clock, options.dashboardURL)) {
    rollBack(path, previous, "dashboard (:3080) stopped responding after reload", options);
  }
  ::unlink(backup.c_str());
  return true;
}

void applyCaddyfileChange(const std::string& home, const CaddyfileTransform& transform, const CaddyApplyOptions& options) {
  try {
    safeApplyCaddyfile(home, transform, options);
  } catch (const std::exception& e) {
    if (options.warn) options.warn(e.what());
    throw;
  }
}

ReapplyResult reapplyCustomDomains(const std::string& home, const CaddyApplyOptions& options) {
  std::vector<CustomDomainEntry> entries;
  // Held to the end: the blocks written are those of the registry as it stands, never of one that
  // a `domain add` or `domain remove` is changing meanwhile.
  std::optional<base::FileLock> lock;
  try {
    if (::access(customDomainsRegistryPath(home).c_str(), F_OK) == 0) lock.emplace(lockCustomDomains(home));
    entries = loadCustomDomains(home);
  } catch (const std::exception& e) {
    return {false, "error", std::string("custom-domains registry unreadable: ") + e.what()};
  }
  if (entries.empty()) return {false, "ok", "no custom domains registered"};

  auto allBlocks = [&](const std::string& content) {
    std::string out = content;
    for (const CustomDomainEntry& e : entries) out = upsertCustomDomainBlock(out, e);
    return out;
  };
  const std::string present = fmt::format("{} custom domain(s) already present", entries.size());
  std::string content;
  try {
    content = base::readFile(home + "/Caddyfile");
  } catch (const std::exception& e) {
    return {false, "error", std::string("read Caddyfile: ") + e.what()};
  }
  if (allBlocks(content) == content) return {false, "ok", present};

  try {
    openPublicWebPorts();
  } catch (const std::exception&) {
  }
  try {
    grantCaddyLowPortBind();
  } catch (const std::exception&) {
  }
  try {
    if (!safeApplyCaddyfile(home, allBlocks, options)) return {false, "ok", present};
  } catch (const std::exception& e) {
    return {false, "error", std::string("re-apply failed: ") + e.what()};
  }
  return {true, "fixed", fmt::format("re-applied {} custom domain(s) into ~/Caddyfile", entries.size())};
}

}  // namespace vandu::caddy
