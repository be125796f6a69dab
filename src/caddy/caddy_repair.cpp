// The Caddy repair; see caddy_repair.hpp.
#include "caddy/caddy_repair.hpp"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/fs.hpp"
#include "base/re.hpp"
#include "base/text.hpp"
#include "caddy/caddy.hpp"
#include "host/patterns.hpp"
#include "host/repair_tools.hpp"
#include "host/systemd.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"

namespace vandu::caddy {

using host::backupFile;
using host::copyHeadersCookieRe;
using host::forwardAuthBlockRe;
using host::runLocal;

namespace {

using base::trimSpace;

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// One match of a pattern with the offsets of its groups (npos for a group that took no part).
struct Match {
  std::size_t begin = 0, end = 0;
  std::vector<std::string_view> groups;  // groups[0] is the whole match
};

std::vector<Match> findAllMatches(const base::Regex& re, std::string_view text) {
  std::vector<Match> out;
  const RE2& r = re.re2();
  int n = r.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(n);
  re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() && r.Match(input, pos, text.size(), RE2::UNANCHORED, pieces.data(), n)) {
    Match m;
    m.begin = static_cast<std::size_t>(pieces[0].data() - text.data());
    m.end = m.begin + pieces[0].size();
    for (const auto& p : pieces) m.groups.emplace_back(p.data() ? std::string_view(p.data(), p.size()) : std::string_view());
    out.push_back(std::move(m));
    pos = out.back().end > out.back().begin ? out.back().end : out.back().end + 1;
  }
  return out;
}

const base::Regex& appMatcherRe() {
  static const base::Regex re(R"((?m)^(\s*)@(\w+(?:-\w+)*) path /apps/(\w+(?:-\w+)*) /apps/(\w+(?:-\w+)*)/\*\s*$)");
  return re;
}

constexpr std::string_view kCrawlers =
    "(?i)twitterbot|facebookexternalhit|linkedinbot|slackbot|discordbot|whatsapp|telegrambot|skypeuripreview|"
    "googlebot|bingbot|duckduckbot|pinterest";

// The dashboard server's link-preview listener; Caddy puts in its own home when it reads the file.
const std::string kPreviewSocket = fmt::format("{{$HOME}}/{}/run/dashboard-preview.sock", identity::kVanduDirName);

}  // namespace

// ---- The standard file -----------------------------------------------------------------------------

std::string standardCaddyfile(int gatewayPort, bool withWebChat) {
  std::string webChat = withWebChat ? "\n"
                                      "    handle_path /vanduchat {\n"
                                      "        reverse_proxy 127.0.0.1:42000 {\n"
                                      "            header_up X-Forwarded-Proto https\n"
                                      "        }\n"
                                      "    }"
                                    : "";
  return fmt::format(
      "{{\n"
      "    admin off\n"
      "}}\n"
      ":3080 {{\n"
      "    handle_path /gateway {{\n"
      "        reverse_proxy 127.0.0.1:{} {{\n"
      "            header_up X-Forwarded-Proto https\n"
      "        }}\n"
      "    }}{}\n"
      "    handle {{\n"
      "        reverse_proxy 127.0.0.1:3081 {{\n"
      "            header_up X-Forwarded-Proto https\n"
      "        }}\n"
      "    }}\n"
      "}}\n",
      gatewayPort, webChat);
}

bool webChatPluginInstalled(const std::string& home) {
  return base::pathExists(home + "/.openclaw/extensions/vanduchat/index.ts");
}

// ---- Classification --------------------------------------------------------------------------------

bool isCustomCaddyfile(const std::string& content) {
  for (const std::string& raw : splitLines(content)) {
    std::string_view line = trimSpace(raw);
    if (line.starts_with("@")) return true;
    if (line.starts_with("handle_path ")) {
      std::string_view rest = line.substr(12);
      if (rest.ends_with(" {")) rest.remove_suffix(2);
      if (rest.ends_with("{")) rest.remove_suffix(1);
      rest = trimSpace(rest);
      if (rest.ends_with("*")) rest.remove_suffix(1);
      if (rest.ends_with("/")) rest.remove_suffix(1);
      if (rest != "/gateway" && rest != "/vanduchat") return true;
    }
    if (line.starts_with("handle /") || line.starts_with("handle @")) return true;
  }
  return base::contains(content, "route {") || base::contains(content, "forward_auth");
}

// ---- Back-fills -------------------------------------------------------------------------------------

// Crawlers' GET and HEAD requests for an app's pages go to the dashboard's preview listener. No
// path that holds an "api" segment after the app's prefix is a page: Caddy matches path_regexp
// against the decoded path with doubled slashes merged and "." and ".." resolved, so a second
// "/apps/<app>" (which the app strips itself), "%61pi", "%2F" or another letter case all meet it.
std::string linkPreviewBlock(const std::string& name, const std::string& indent) {
  return fmt::format(
      "{0}@{1}_bot {{\n"
      "{0}    method GET HEAD\n"
      "{0}    path /apps/{1} /apps/{1}/*\n"
      "{0}    not path_regexp (?i)^/apps/{1}/(.*/)?api(/|$)\n"
      "{0}    header_regexp User-Agent {2}\n"
      "{0}}}\n"
      "{0}handle @{1}_bot {{\n"
      "{0}    reverse_proxy unix/{3}\n"
      "{0}}}\n",
      indent, name, kCrawlers, kPreviewSocket);
}

namespace {

// The start of the line whose text, without its indent, is exactly `head` (so "@app_bot {" never
// finds "@app2_bot {"), searching from `from`; npos when there is none.
std::size_t findLineStart(const std::string& text, const std::string& head, std::size_t from = 0) {
  for (std::size_t at = text.find(head, from); at != std::string::npos; at = text.find(head, at + 1)) {
    std::size_t lineStart = at;
    while (lineStart > 0 && (text[lineStart - 1] == ' ' || text[lineStart - 1] == '\t')) --lineStart;
    if (lineStart > 0 && text[lineStart - 1] != '\n') continue;
    std::size_t end = at + head.size();
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (end == text.size() || text[end] == '\n' || text[end] == '\r') return lineStart;
  }
  return std::string::npos;
}

// Removes the line-start-anchored block that opens with `head` and ends at its matching "}"
// (with the line break after it). False when there is none or it is unbalanced.
bool cutLineBlock(std::string& text, const std::string& head) {
  std::size_t start = findLineStart(text, head);
  if (start == std::string::npos) return false;
  std::size_t open = text.find('{', start);
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    else if (text[i] == '}' && --depth == 0) {
      std::size_t end = i + 1;
      if (end < text.size() && text[end] == '\n') ++end;
      text.erase(start, end - start);
      return true;
    }
  }
  return false;
}

}  // namespace

BotBypassBackfill backfillAppsBotBypass(const std::string& content) {
  std::vector<std::string> names;
  for (const Match& m : findAllMatches(appMatcherRe(), content)) {
    std::string name(m.groups[2]);
    if (m.groups[3] != name || m.groups[4] != name) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  BotBypassBackfill result{0, content, {}};
  for (const std::string& name : names) {
    std::string text = result.Content;
    // Every earlier pair of this app (whatever its form) goes; the current one is put right
    // above the app's own matcher, with that line's indent.
    while (cutLineBlock(text, "@" + name + "_bot {")) {
    }
    while (cutLineBlock(text, "handle @" + name + "_bot {")) {
    }
    const std::string matcher = fmt::format("@{0} path /apps/{0} /apps/{0}/*", name);
    std::size_t at = findLineStart(text, matcher);
    if (at == std::string::npos) continue;
    std::size_t indentEnd = at;
    while (indentEnd < text.size() && (text[indentEnd] == ' ' || text[indentEnd] == '\t')) ++indentEnd;
    text.insert(at, linkPreviewBlock(name, text.substr(at, indentEnd - at)));
    if (text == result.Content) continue;
    result.Content = std::move(text);
    result.Count++;
    result.Names.push_back(name);
  }
  return result;
}

ForwardAuthBackfill backfillForwardAuthReturn(const std::string& content) {
  constexpr std::string_view kHeader = "header_up X-Forwarded-Uri {http.request.orig_uri}";
  int count = 0;
  std::string out = forwardAuthBlockRe().replaceAllFunc(content, [&](std::string_view block) -> std::string {
    if (base::contains(block, "X-Forwarded-Uri")) return std::string(block);
    auto cookie = findAllMatches(copyHeadersCookieRe(), block);
    if (!cookie.empty()) {
      const Match& m = cookie.front();
      ++count;
      std::string changed(block);
      changed.insert(m.end, fmt::format("\n{}{}", m.groups[1], kHeader));
      return changed;
    }
    auto brace = block.find('{');
    if (brace == std::string_view::npos) return std::string(block);
    auto lineStart = block.rfind('\n', brace);
    std::size_t from = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::size_t n = from;
    while (n < brace && (block[n] == ' ' || block[n] == '\t')) ++n;
    std::string indent(block.substr(from, n - from));
    ++count;
    std::string changed(block);
    changed.insert(brace + 1, fmt::format("\n{}    {}", indent, kHeader));
    return changed;
  });
  return {count, out};
}

// ---- Trusted proxies --------------------------------------------------------------------------------

std::vector<std::string> trustedProxyEntries(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || std::isspace(static_cast<unsigned char>(text[i])))) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != ',' && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end == i) break;
    std::string entry(text.substr(i, end - i));
    i = end;
    std::string addr = entry;
    std::string bits;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      addr = entry.substr(0, slash);
      bits = entry.substr(slash + 1);
    }
    unsigned char buf[16];
    int max = 0;
    if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) max = 32;
    else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) max = 128;
    if (max == 0) continue;
    if (entry.find('/') != std::string::npos) {
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stoi(bits) > max) continue;
    }
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> instanceTrustedProxies(const std::string& home) {
  return trustedProxyEntries(identity::readIdentityFileAt(home, "trusted-proxy"));
}

namespace {

int braceDelta(std::string_view line) {
  int d = 0;
  for (char c : line) d += c == '{' ? 1 : c == '}' ? -1 : 0;
  return d;
}

// For "reverse_proxy <dashboard>" or "reverse_proxy <dashboard> {": whether the line opens a block.
std::optional<bool> dashboardProxyLine(std::string_view t) {
  for (std::string_view head : {"reverse_proxy 127.0.0.1:3081", "reverse_proxy localhost:3081"}) {
    if (!t.starts_with(head)) continue;
    std::string_view rest = trimSpace(t.substr(head.size()));
    if (rest.empty()) return false;
    if (rest == "{") return true;
  }
  return std::nullopt;
}

}  // namespace

TrustedProxiesEdit setDashboardTrustedProxies(const std::string& content, const std::vector<std::string>& proxies) {
  if (proxies.empty()) return {false, content};
  std::vector<std::string> lines = splitLines(content);
  const std::string unit = caddyIndentUnit(lines);
  std::string list;
  for (const std::string& p : proxies) list += (list.empty() ? "" : " ") + p;
  std::vector<std::string> out;
  bool changed = false;
  int depth = 0;
  int siteDepth = -1;  // the depth of the ":3080" site's body; -2 once it is left
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = lines[i];
    std::string_view t = trimSpace(line);
    if (siteDepth == -1 && depth == 0 && t.starts_with(":3080") && t.ends_with("{")) siteDepth = 1;
    std::optional<bool> proxy = siteDepth > 0 && depth >= siteDepth ? dashboardProxyLine(t) : std::nullopt;
    if (proxy) {
      const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
      // Inside a block the lines already there give the indent.
      std::string inner = indent + unit;
      if (*proxy && i + 1 < lines.size()) {
        const std::string& next = lines[i + 1];
        std::string nextIndent = next.substr(0, next.find_first_not_of(" \t"));
        if (nextIndent.size() > indent.size() && nextIndent.starts_with(indent) && !trimSpace(next).starts_with("}")) {
          inner = nextIndent;
        }
      }
      const std::string want = inner + "trusted_proxies " + list;
      if (!*proxy) {
        out.push_back(line + " {");
        out.push_back(want);
        out.push_back(indent + "}");
        changed = true;
        continue;
      }
      out.push_back(line);
      bool found = false;
      int d = 1;
      for (std::size_t j = i + 1; j < lines.size() && d > 0; ++j) {
        if (d == 1 && trimSpace(lines[j]).starts_with("trusted_proxies")) {
          found = true;
          if (lines[j] != want) {
            lines[j] = want;
            changed = true;
          }
        }
        d += braceDelta(lines[j]);
      }
      if (!found) {
        out.push_back(want);
        changed = true;
      }
      depth += braceDelta(line);
      continue;
    }
    out.push_back(line);
    depth += braceDelta(line);
    if (siteDepth > 0 && depth < siteDepth) siteDepth = -2;
  }
  if (!changed) return {false, content};
  return {true, joinLines(out)};
}

bool applyDashboardTrustedProxies(const std::string& home) {
  const CaddyfileLocation loc = detectCaddyfile(home);
  if (loc.Kind == "system") return false;
  try {
    base::FileLock lock = base::FileLock::forFile(loc.Path);
    std::optional<std::string> content = base::tryReadFile(loc.Path);
    if (!content) return false;
    TrustedProxiesEdit edit = setDashboardTrustedProxies(*content, instanceTrustedProxies(home));
    if (!edit.Changed) return false;
    base::atomicWrite(loc.Path, edit.Content, 0644, {.keepExistingMode = true});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- The base repair ----------------------------------------------------------------------------------

CaddyfileFix fixCaddyfile(const std::string& caddyPath, const std::string& home, int gatewayPort) {
  std::optional<base::FileLock> lock;
  try {
    lock.emplace(base::FileLock::forFile(caddyPath));
  } catch (const std::exception&) {
    // A folder we may not write (the system Caddyfile): repair without the lock.
  }

  int readErr = 0;
  std::optional<std::string> read;
  try {
    read = base::readFile(caddyPath, &readErr);
  } catch (const std::exception&) {
  }
  const bool plugin = webChatPluginInstalled(home);
  bool backedUp = false;
  auto backup = [&] {
    if (backedUp) return;
    backedUp = true;
    try {
      backupFile(caddyPath, host::BackupKind::Plain);
    } catch (const std::exception&) {
      // A missing copy never stops the repair.
    }
  };

  if (caddyPath == kSystemCaddyfile) {
    if (!read) return {false, "System Caddyfile not readable"};
    if (!plugin) return {false, "Caddyfile OK (system, no vanduchat needed)"};
    if (base::contains(*read, "vanduchat")) return {false, "Caddyfile OK (system, vanduchat route present)"};
    backup();
    chatSetupStep step = patchCaddyfileLocked(caddyPath, kWebChatPort);
    if (step.Status == "fixed") return {true, "Added vanduchat route to system Caddyfile"};
    return {false, step.Detail};
  }

  if (!read) {
    // Only a missing file is replaced by the standard one: a file that exists but cannot be
    // read is somebody's configuration and must not be overwritten.
    if (readErr != ENOENT) {
      return {false, fmt::format("Caddyfile not readable: {}", base::errnoText(readErr))};
    }
    try {
      base::atomicWrite(caddyPath, standardCaddyfile(gatewayPort, plugin), 0644,
                        {.keepExistingMode = true});
    } catch (const std::exception& e) {
      return {false, fmt::format("Failed to write Caddyfile: {}", e.what())};
    }
    return {true, "Caddyfile was missing — created standard config"};
  }

  // App routes make a file custom, so their link-preview pairs are healed ahead of the
  // classification: older ones sent crawlers to the app itself, API and all.
  std::string healed;
  if (BotBypassBackfill heal = backfillAppsBotBypass(*read); heal.Count > 0) {
    backup();
    try {
      base::atomicWrite(caddyPath, heal.Content, 0644, {.keepExistingMode = true});
      read = heal.Content;
      healed = fmt::format("healed link-preview routes of {} app(s): {}", heal.Count, joinComma(heal.Names));
    } catch (const std::exception& e) {
      return {false, fmt::format("Failed to write Caddyfile: {}", e.what())};
    }
  }
  // The service's front proxy, when the instance has one, is trusted by the dashboard route too
  // (custom files included), so the dashboard sees each visitor's address.
  if (TrustedProxiesEdit proxies = setDashboardTrustedProxies(*read, instanceTrustedProxies(home)); proxies.Changed) {
    backup();
    try {
      base::atomicWrite(caddyPath, proxies.Content, 0644, {.keepExistingMode = true});
      read = proxies.Content;
      healed += std::string(healed.empty() ? "" : ", ") + "set the trusted proxies of the dashboard route";
    } catch (const std::exception& e) {
      return {false, fmt::format("Failed to write Caddyfile: {}", e.what())};
    }
  }
  const auto withHeal = [&](CaddyfileFix f) -> CaddyfileFix {
    if (healed.empty()) return f;
    if (f.Changed) return {true, f.Message + " (and " + healed + ")"};
    return {true, "Caddyfile fixed (" + healed + ")"};
  };

  if (isCustomCaddyfile(*read)) {
    if (!plugin) return withHeal({false, "Caddyfile OK (custom config preserved)"});
    if (base::contains(*read, "vanduchat")) return withHeal({false, "Caddyfile OK (custom config, vanduchat route present)"});
    backup();
    chatSetupStep step = patchCaddyfileLocked(caddyPath, kWebChatPort);
    if (step.Status == "fixed") return withHeal({true, "Added vanduchat route to custom Caddyfile"});
    if (step.Status == "skip") return withHeal({false, "Caddyfile OK (custom config, vanduchat already present)"});
    return withHeal({false, fmt::format("Could not add vanduchat route to custom Caddyfile: {}", step.Detail)});
  }

  std::string text = *read;
  std::vector<std::string> fixes;
  bool changed = false;

  if (!base::contains(text, "/gateway")) {
    backup();
    std::vector<std::string> lines = splitLines(text);
    std::string unit = caddyIndentUnit(lines);
    InsertionPoint point = findCaddyInsertionPoint(lines, unit);
    if (point.Index >= 0) {
      const std::string& b = point.Indent;
      std::vector<std::string> block = {
          b + "handle_path /gateway {",
          b + unit + fmt::format("reverse_proxy 127.0.0.1:{} {{", gatewayPort),
          b + unit + unit + "header_up X-Forwarded-Proto https",
          b + unit + "}",
          b + "}",
      };
      lines.insert(lines.begin() + point.Index, block.begin(), block.end());
      text = joinLines(lines);
      fixes.push_back("added /gateway route");
      changed = true;
    }
  }

  if (!base::contains(text, "admin off")) {
    backup();
    text = "{\n    admin off\n}\n" + text;
    fixes.push_back("added admin off block");
    changed = true;
  }

  BotBypassBackfill bypass = backfillAppsBotBypass(text);
  if (bypass.Count > 0) {
    text = bypass.Content;
    backup();
    fixes.push_back(fmt::format("added bot-bypass for {} app(s): {}", bypass.Count, joinComma(bypass.Names)));
    changed = true;
  }

  if (plugin && !base::contains(text, "vanduchat")) {
    backup();
    if (changed) {
      try {
        base::atomicWrite(caddyPath, text, 0644, {.keepExistingMode = true});
      } catch (const std::exception&) {
      }
    }
    chatSetupStep step = patchCaddyfileLocked(caddyPath, kWebChatPort);
    if (step.Status == "fixed") {
      fixes.push_back("added /vanduchat route");
      if (auto back = base::tryReadFile(caddyPath)) text = *back;
      changed = true;
    }
  }

  if (!changed) return {false, "Caddyfile OK"};
  try {
    base::atomicWrite(caddyPath, text, 0644, {.keepExistingMode = true});
  } catch (const std::exception& e) {
    return {false, fmt::format("Failed to write Caddyfile: {}", e.what())};
  }
  return {true, fmt::format("Caddyfile fixed ({})", joinComma(fixes))};
}

// ---- The unit check -----------------------------------------------------------------------------------

std::string waitForCaddyActive(const std::string& isActiveCmd, const base::Clock& clock) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    clock.sleep(std::chrono::seconds(2));
    std::string out(trimSpace(runLocal(isActiveCmd)));
    if (out == "active") return out;
  }
  return std::string(trimSpace(runLocal(isActiveCmd)));
}

bool caddyListening(int port) {
  std::string cmd = fmt::format("ss -tln 2>/dev/null | awk '{{print $4}}' | grep -E ':{}$' || true", port);
  return !trimSpace(runLocal(cmd)).empty();
}

std::string trailJournal(const std::string& cmd) {
  std::string out(trimSpace(runLocal(cmd)));
  if (out.size() > 400) out.erase(0, out.size() - 400);
  return out;
}

CaddyActiveCheck ensureCaddyActive(const std::string& home, const std::string& caddyKind, const base::Clock& clock) {
  if (caddyKind == "system") {
    if (trimSpace(runLocal(host::systemctlSystemShell({"cat", "caddy.service"}) + " 2>/dev/null | head -1")).empty()) {
      return {"skipped", "No system Caddy unit installed"};
    }
    const std::string check = host::systemctlSystemShell({"is-active", "caddy.service"}) + " 2>/dev/null";
    if (trimSpace(runLocal(check)) == "active") return {"ok", "System Caddy active"};
    runLocal(host::sudoSystemctlShell({"start", "caddy.service"}) + " 2>&1");
    if (waitForCaddyActive(check, clock) == "active") {
      // Caddy's own listener is on 3080; 3000 is the gateway's, which says nothing about Caddy.
      if (caddyListening(kCaddyPort)) return {"fixed", "System Caddy was inactive — started (listening on :3080)"};
      return {"error", "System Caddy shows active but no listener on :3080"};
    }
    return {"error", "System Caddy failed to start: " +
                         trailJournal(host::journalctlSystemShell({"-u", "caddy", "-n", "10", "--no-pager"}) + " 2>&1")};
  }

  if (!base::pathExists(home + "/.config/systemd/user/caddy.service")) return {"skipped", "No local Caddy unit installed"};
  const std::string check = host::systemctlUserShell({"is-active", "caddy.service"}) + " 2>/dev/null";
  if (trimSpace(runLocal(check)) == "active") return {"ok", "Local Caddy active"};
  runLocal(host::systemctlUserShell({"start", "caddy.service"}) + " 2>&1");
  if (waitForCaddyActive(check, clock) == "active") {
    if (caddyListening(kCaddyPort)) return {"fixed", "Local Caddy was inactive — started (listening on :3080)"};
    return {"error", "Local Caddy shows active but no listener on :3080"};
  }
  return {"error",
          "Local Caddy failed to start: " +
              trailJournal(host::journalctlUserShell({"-u", "caddy", "-n", "10", "--no-pager"}) + " 2>&1")};
}

}  // namespace vandu::caddy
