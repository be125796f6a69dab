// Custom-domain site blocks and their guarded apply; see custom_domain_caddy.hpp.
#include "caddy/custom_domain_caddy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "caddy/caddyfile_editor.hpp"
#include "caddy/caddyfile_syntax.hpp"

namespace vandu::caddy {

namespace {

using namespace std::chrono_literals;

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

// How often an apply starts over on a live file that changed under it before it gives up.
constexpr int kApplyRounds = 5;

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

namespace {

// The forms of the domain's site (address line through "}") that vandu writes for a proxy to
// `port`: with and without "www.", public and private, and the private gate as the update heal
// leaves it (passing on the asked-for URI).
std::vector<std::string> customDomainSiteForms(const std::string& domain, std::int64_t port) {
  std::vector<std::string> forms;
  for (bool www : {false, true}) {
    for (bool isPublic : {true, false}) {
      CustomDomainEntry e;
      e.Domain = domain;
      e.Port = port;
      e.Public = isPublic;
      e.IncludeWWW = www;
      std::string block = renderCustomDomainBlock(e);
      block.erase(0, block.find('\n') + 1);  // the marker line
      forms.push_back(block);
      if (isPublic) continue;
      constexpr std::string_view cookie = "\t\tcopy_headers Cookie\n";
      const std::size_t at = block.find(cookie) + cookie.size();
      forms.push_back(block.substr(0, at) + "\t\theader_up X-Forwarded-Uri {http.request.orig_uri}\n" + block.substr(at));
    }
  }
  return forms;
}

// The proxy port a site's last directive names ("127.0.0.1:<port>"), or -1.
std::int64_t proxiedPort(const std::string& token) {
  constexpr std::string_view prefix = "127.0.0.1:";
  if (!token.starts_with(prefix) || token.size() == prefix.size() || token.size() > prefix.size() + 5 ||
      token.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
    return -1;
  }
  return std::stoll(token.substr(prefix.size()));
}

// The text without [begin, end), where those bytes are a part vandu added at the end of the text
// before (a site, with its marker when it has one): the blank line vandu put before it goes too,
// so that what `appendCustomDomainBlock` added comes out again and every other byte stays.
std::string cutCustomDomainPart(const std::string& content, std::size_t begin, std::size_t end) {
  if (content.find_first_not_of("\r\n") >= begin) {
    // First in the file: the line breaks after it go with it.
    while (end < content.size() && (content[end] == '\n' || content[end] == '\r')) ++end;
    return replaceBytes(content, begin, end, "");
  }
  // The line break before it and the blank line vandu put there (LF or CRLF, as the file's lines
  // end); the line break after it stays whole.
  if (end < content.size() && content[end] == '\n' && end > begin && content[end - 1] == '\r') --end;
  std::size_t from = begin;
  for (int breaks = 0; breaks < 2 && from > 0 && content[from - 1] == '\n'; ++breaks) {
    --from;
    if (from > 0 && content[from - 1] == '\r') --from;
  }
  return replaceBytes(content, from, end, "");
}

// `content` with the entry's block added at its end after one blank line; the line breaks that
// ended the text stay after the block, so cutCustomDomainPart gives `content` back byte for byte.
std::string appendCustomDomainBlock(const std::string& content, const CustomDomainEntry& entry) {
  // Its lines end as the file's do.
  const std::string_view eol = lineBreakOf(content);
  const std::string block = inLineBreaksOf(content, renderCustomDomainBlock(entry));
  const std::size_t last = content.find_last_not_of("\r\n");
  const std::size_t bodyEnd = last == std::string::npos ? 0 : last + 1;
  if (bodyEnd == 0) return content + block;
  return content.substr(0, bodyEnd) + std::string(eol) + std::string(eol) + block.substr(0, block.size() - eol.size()) +
         content.substr(bodyEnd);
}

}  // namespace

std::string removeCustomDomainBlock(const std::string& content, const std::string& domain) {
  return removeCustomDomainSite(content, domain).Content;
}

namespace {

// Why a site of the domain stays.
std::string notVandusSite(const std::string& domain) {
  return fmt::format("the site of {} in the Caddyfile is not the one vandu writes", base::quote(domain));
}

// The quoted "{" and "}" of the text, for people, with what makes them safe to read; empty when
// there is none. To the Caddy of the instances (2.6) such a token is a brace, whatever its
// quotes, and to later versions text; without its quotes it is a brace to both, which changes
// nothing for the Caddy that runs.
std::string quotedBracesNamed(const std::string& content) {
  std::vector<std::string> lines;
  std::string only;
  std::size_t counted = 0, line = 1;  // the line breaks before `counted`, plus one
  for (const CaddyToken& t : lexCaddyfile(content)) {
    if (!t.quote || !(isOpenBrace(t) || isCloseBrace(t))) continue;
    for (; counted < t.begin; ++counted) line += content[counted] == '\n' ? 1 : 0;
    lines.push_back(std::to_string(line));
    only = std::string(1, t.quote) + t.text + std::string(1, t.quote);
  }
  if (lines.empty()) return "";
  if (lines.size() == 1) {
    return fmt::format("the quoted {} on line {} is a brace to Caddy 2.6 and text to later versions (write it "
                       "without quotes)",
                       only, lines[0]);
  }
  const std::string last = lines.back();
  lines.pop_back();
  return fmt::format("the quoted braces on lines {} and {} are braces to Caddy 2.6 and text to later versions (write "
                     "them without quotes)",
                     fmt::join(lines, ", "), last);
}

// removeCustomDomainSite on `content` as Caddy reads `reading`: a text of the same bytes but for
// some quoted braces, so that every offset into one is the same offset into the other. The doc
// is that of `reading`; every byte looked at and cut is `content`'s.
CustomDomainRemoval removeSiteAsRead(const std::string& content, const std::string& reading, const std::string& domain) {
  const CaddyfileDoc doc(reading);
  const CaddyLayout& layout = doc.layout();
  const auto& t = doc.tokens();

  // The domain's marker lines, read as Caddy reads the file: a comment line of its own outside
  // every block (one inside a quoted text, on a continued line or in a site is not one). A longer
  // name that begins with this one is another domain's marker. [start, end) of each line, without
  // its line break.
  std::vector<std::pair<std::size_t, std::size_t>> markers;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < layout.lines.size() && lineStart <= content.size(); ++i) {
    std::size_t end = content.find('\n', lineStart);
    if (end == std::string::npos) end = content.size();
    const CaddyLineInfo& info = layout.lines[i];
    if (!info.inToken && !info.continued && info.firstToken < 0 && info.depth == 0) {
      const std::string_view line = base::trimSpace(std::string_view(content).substr(lineStart, end - lineStart));
      if (line.starts_with(kCustomDomainMarker) && base::trimSpace(line.substr(kCustomDomainMarker.size())) == domain) {
        markers.emplace_back(lineStart, end);
      }
    }
    lineStart = end + 1;
  }
  // The start of the marker right above a line; npos when there is none.
  const auto markerAbove = [&](std::size_t line) {
    for (const auto& [begin, end] : markers) {
      if (end + 1 == line) return begin;
    }
    return std::string::npos;
  };

  const CaddySite* site = nullptr;
  for (const CaddySite& s : doc.sites()) {
    if (std::find(s.addresses.begin(), s.addresses.end(), domain) != s.addresses.end()) {
      site = &s;
      break;
    }
  }
  if (!site) {
    // An orphan marker (its site gone): the marker line alone goes.
    if (markers.empty()) return {content, false, ""};
    const auto [begin, end] = markers.front();
    if (end < content.size()) return {replaceBytes(content, begin, end + 1, ""), true, ""};
    return {replaceBytes(content, begin > 0 && content[begin - 1] == '\n' ? begin - 1 : begin, end, ""), true, ""};
  }

  const CaddyTopBlock& block = layout.blocks[site->block];
  int first = block.open - 1;
  while (first > 0 && !t[first].startsLine) --first;
  std::size_t begin = t[first].begin;
  while (begin > 0 && (content[begin - 1] == ' ' || content[begin - 1] == '\t')) --begin;
  const bool ownLine = begin == 0 || content[begin - 1] == '\n';
  const std::size_t marker = ownLine ? markerAbove(begin) : std::string::npos;
  const std::string kept = notVandusSite(domain);

  if (block.close < 0) {
    // A block vandu was writing when the write stopped part-way: under its marker, nothing but a
    // beginning of the block vandu writes up to the next marker or the end. It goes whole.
    const std::size_t next = content.find("\n" + std::string(kCustomDomainMarker), begin);
    const std::size_t limit = next == std::string::npos ? content.size() : next + 1;
    const std::string_view torn = base::trimSpace(std::string_view(content).substr(begin, limit - begin));
    bool prefix = false;
    for (const std::string& form : customDomainSiteForms(domain, 3081)) {
      // The proxy's port may be any: the text before it decides, after it only digits may follow.
      const std::size_t portAt = form.rfind("127.0.0.1:");
      const std::string_view f(form);
      const std::size_t common = std::min(torn.size(), portAt + 10);
      if (torn.substr(0, common) != f.substr(0, common)) continue;
      prefix = torn.size() <= portAt + 10 || torn.find_first_not_of("0123456789", portAt + 10) == std::string_view::npos;
      if (prefix) break;
    }
    if (marker == std::string::npos || !prefix) return {content, false, kept};
    if (limit < content.size()) return {replaceBytes(content, marker, limit, ""), true, ""};
    const std::size_t from = marker > 0 && content[marker - 1] == '\n' ? marker - 1 : marker;
    return {replaceBytes(content, from, content.size(), ""), true, ""};
  }

  // A closed site: removed only when its tokens are a form vandu writes and it stands on lines of its own.
  std::size_t end = t[block.close].end;
  while (end < content.size() && (content[end] == ' ' || content[end] == '\t' || content[end] == '\r')) ++end;
  const bool closesLine = end == content.size() || content[end] == '\n';
  const CaddyDirective whole{first, block.close, begin, end};
  const std::int64_t port = block.close > 0 ? proxiedPort(t[block.close - 1].text) : -1;
  bool vandus = false;
  if (ownLine && closesLine && port >= 0) {
    for (const std::string& form : customDomainSiteForms(domain, port)) vandus = vandus || doc.sameTokens(whole, form);
  }
  if (!vandus) return {content, false, kept};
  return {cutCustomDomainPart(content, marker == std::string::npos ? begin : marker, end), true, ""};
}

// The text with its quoted braces read as text: each quoted token that is exactly "{" or "}"
// holds "_" in its place instead. Nothing when the text has no such token.
std::optional<std::string> quotedBracesAsText(const std::string& content) {
  std::optional<std::string> out;
  for (const CaddyToken& t : lexCaddyfile(content)) {
    if (!t.quote || !(isOpenBrace(t) || isCloseBrace(t))) continue;
    if (!out) out = content;
    for (std::size_t i = t.begin + 1; i + 1 < t.end; ++i) {
      if ((*out)[i] == '{' || (*out)[i] == '}') (*out)[i] = '_';
    }
  }
  return out;
}

}  // namespace

CustomDomainRemoval removeCustomDomainSite(const std::string& content, const std::string& domain) {
  CustomDomainRemoval removal = removeSiteAsRead(content, content, domain);
  // A quoted "{" or "}" is a brace to the Caddy of the instances (2.6) and text to later ones: a
  // file holding one is read both ways, and a removal stands only where both readings make it.
  // Where they differ, vandu cannot read the domain's site whole: it is not vandu's form.
  const std::optional<std::string> other = quotedBracesAsText(content);
  if (!other) return removal;
  const CustomDomainRemoval otherRemoval = removeSiteAsRead(content, *other, domain);
  if (otherRemoval.Content == removal.Content && otherRemoval.Kept.empty() == removal.Kept.empty()) return removal;
  return {content, false,
          fmt::format("the site of {} in the Caddyfile reads two ways: {}", base::quote(domain), quotedBracesNamed(content))};
}

namespace {

// Why the site that `next` ends with (the entry's block appended to `rest`) would not come out
// again as it went in; empty when removeCustomDomainSite takes it back and gives `rest` byte for
// byte. A site that the readings of the file place differently is written nowhere: no later
// removal could tell it was vandu's.
std::string unreadableAddition(const std::string& rest, const std::string& next, const std::string& domain) {
  const CustomDomainRemoval back = removeCustomDomainSite(next, domain);
  if (back.Removed && back.Content == rest) return "";
  if (const std::string braces = quotedBracesNamed(next); !braces.empty()) {
    return fmt::format("the site of {} would read two ways in the Caddyfile: {}", base::quote(domain), braces);
  }
  return fmt::format("the site of {} would not read back from the end of the Caddyfile as the one vandu writes",
                     base::quote(domain));
}

// The content with the entry's block: the domain's own site taken out, the block appended
// (`next`); or why not: `kept`, removeCustomDomainSite's reason (a site of the domain that the
// owner wrote or changed serves it as they meant: it stays), or `unreadable`, that of
// unreadableAddition.
struct BlockAddition {
  std::string next, kept, unreadable;
};
BlockAddition addBlock(const std::string& content, const CustomDomainEntry& entry) {
  BlockAddition a;
  const CustomDomainRemoval rest = removeCustomDomainSite(content, entry.Domain);
  a.kept = rest.Kept;
  if (!a.kept.empty()) return a;
  a.next = appendCustomDomainBlock(rest.Content, entry);
  a.unreadable = unreadableAddition(rest.Content, a.next, entry.Domain);
  return a;
}

}  // namespace

std::string upsertCustomDomainBlock(const std::string& content, const CustomDomainEntry& entry) {
  const BlockAddition a = addBlock(content, entry);
  return a.kept.empty() && a.unreadable.empty() ? a.next : content;
}

std::string addCustomDomainBlock(const std::string& content, const CustomDomainEntry& entry) {
  BlockAddition a = addBlock(content, entry);
  if (!a.kept.empty()) throw Error(a.kept);
  if (!a.unreadable.empty()) throw Error(a.unreadable);
  return std::move(a.next);
}

void checkCustomDomainBlock(const std::string& home, const CustomDomainEntry& entry) {
  const std::string path = home + "/Caddyfile";
  // Held for the check: the copy waits beside the live file, where every other writer sweeps the
  // temporary files of killed writers, but only under this lock.
  base::FileLock lock = lockCaddyfile(path);
  std::string content;
  try {
    content = base::readFile(path);
  } catch (...) {
    wrapError("read Caddyfile", std::current_exception());
  }
  const BlockAddition a = addBlock(content, entry);
  if (!a.kept.empty()) throw Error(a.kept);
  if (a.next == content) return;
  std::optional<base::StagedFile> staged;
  try {
    staged.emplace(path, a.next, 0644, base::WriteOptions{.keepExistingMode = true, .fsync = false});
  } catch (...) {
    wrapError("write Caddyfile", std::current_exception());
  }
  // Only asked: the temporary file goes with `staged`, the live file is never touched.
  const CaddyfileCheck check = validateCaddyfile(staged->tempPath(), path);
  // In the words of the apply, which would have refused the same text.
  if (!check.Accepted) {
    throw Error(fmt::format("Caddy config invalid: {} — restored previous Caddyfile, no changes applied", check.Output));
  }
  // Caddy's own refusal comes first: it names what it cannot read. A text it takes may still hold
  // the new site where no later `domain remove` could take it out again.
  if (!a.unreadable.empty()) throw Error(a.unreadable);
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
  base::FileLock lock = lockCaddyfile(path);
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
  for (int round = 0;; ++round) {
    const std::string next = transform(previous);
    if (next == previous) {
      // Nothing (left) to change: a backup of an earlier round goes.
      removeLeftoverBackup(backup);
      return false;
    }
    try {
      removeLeftoverBackup(backup);
      writeBackupFile(backup, previous);
    } catch (...) {
      wrapError("write Caddyfile backup", std::current_exception());
    }

    // The new text is checked where it waits beside the live file; only an accepted text is
    // renamed over it, so a refused one never reaches Caddy (not even through a restart
    // meanwhile), and only while the live file still holds the text it was made from.
    std::optional<base::StagedFile> staged;
    try {
      staged.emplace(path, next, 0644, base::WriteOptions{.keepExistingMode = false});
    } catch (...) {
      wrapError("write Caddyfile", std::current_exception());
    }
    try {
      if (commitAcceptedCaddyfile(*staged, path, previous)) break;
    } catch (const CaddyfileRefused& refused) {
      throw Error(fmt::format("Caddy config invalid: {} — restored previous Caddyfile, no changes applied", refused.what()));
    }
    // The live file changed while the text was checked (a writer that takes no lock): the change
    // is made again on what it holds now, so that edit stays.
    if (round + 1 == kApplyRounds) {
      throw Error(fmt::format("write Caddyfile: {} kept changing while it was written; left it as it stands", path));
    }
    try {
      previous = base::readFile(path);
    } catch (...) {
      wrapError("read Caddyfile", std::current_exception());
    }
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
