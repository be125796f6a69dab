// The Caddy repair; see caddy_repair.hpp.
#include "caddy/caddy_repair.hpp"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <re2/re2.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/fs.hpp"
#include "base/re.hpp"
#include "base/text.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_reach.hpp"
#include "caddy/caddyfile_editor.hpp"
#include "caddy/caddyfile_syntax.hpp"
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

// The crawler pairs earlier versions wrote, as text without indent ({0}: the app, {1}: the
// crawler pattern); the current one is linkPreviewBlock's.
constexpr std::string_view kEarlierBotMatchers[] = {
    "@{0}_bot {{\n    path /apps/{0} /apps/{0}/*\n    header_regexp User-Agent {1}\n}}\n",
    "@{0}_bot {{\n    method GET HEAD\n    path /apps/{0} /apps/{0}/*\n    not path /apps/{0}/api /apps/{0}/api/*\n"
    "    header_regexp User-Agent {1}\n}}\n",
};
constexpr std::string_view kEarlierBotHandles[] = {
    "handle @{0}_bot {{\n    rewrite * /_/preview{{uri}}\n    reverse_proxy 127.0.0.1:3081\n}}\n",
};
// The first form sent crawlers to the app itself, on the app's own port ({2}).
constexpr std::string_view kFirstBotHandle =
    "handle @{0}_bot {{\n    uri strip_prefix /apps/{0}\n    reverse_proxy 127.0.0.1:{2}\n}}\n";

}  // namespace

bool isVanduCrawlerPart(const CaddyfileDoc& doc, const CaddyDirective& d, const std::string& name) {
  const std::string current = linkPreviewBlock(name, "");
  const std::size_t split = current.find("handle @");
  if (doc.sameTokens(d, std::string_view(current).substr(0, split)) ||
      doc.sameTokens(d, std::string_view(current).substr(split))) {
    return true;
  }
  for (std::string_view form : kEarlierBotMatchers) {
    if (doc.sameTokens(d, fmt::format(fmt::runtime(form), name, kCrawlers))) return true;
  }
  for (std::string_view form : kEarlierBotHandles) {
    if (doc.sameTokens(d, fmt::format(fmt::runtime(form), name))) return true;
  }
  // The app's port is whatever the proxy names, as long as it is a port on the loopback.
  const auto& t = doc.tokens();
  const std::string& proxy = t[d.last - 1].text;
  if (d.last > d.first && proxy.starts_with("127.0.0.1:") && proxy.size() > 10 &&
      proxy.find_first_not_of("0123456789", 10) == std::string::npos) {
    return doc.sameTokens(d, fmt::format(fmt::runtime(kFirstBotHandle), name, "", proxy.substr(10)));
  }
  return false;
}

namespace {

// An app name as app routes write it: word characters, single hyphens between them.
bool isAppName(std::string_view n) {
  bool word = false;
  for (char c : n) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word = true;
    } else if (c == '-' && word) {
      word = false;
    } else {
      return false;
    }
  }
  return word;
}

struct ByteRange {
  std::size_t begin = 0, end = 0;
};

// One app's crawler pair as it stands in the site that holds the app's route: the blocks (or
// one-line matchers) headed "@<name>_bot" and "handle @<name>_bot", and the line of its gated
// matcher "@<name> path /apps/<name> /apps/<name>/*", read as Caddy reads the file.
struct AppPairPlace {
  std::string name;
  std::size_t matcherLine = std::string::npos;  // where the matcher's line begins
  std::string indent;                           // the matcher line's indent
  std::vector<ByteRange> parts;                 // the pair's blocks, in file order
  bool opened = false;                          // a "handle @<name>_bot" block lets crawlers in
  bool readable = true;                         // every part is whole and in a form vandu writes
};

// The app named by a gated matcher "@<name> path /apps/<name> /apps/<name>/*", or empty.
std::string gatedMatcherApp(const CaddyfileDoc& doc, const CaddyDirective& d) {
  const auto& t = doc.tokens();
  if (d.last - d.first != 3 || t[d.first].quote || !t[d.first].text.starts_with("@")) return "";
  const std::string name = t[d.first].text.substr(1);
  if (!isAppName(name) || t[d.first + 1].text != "path" || t[d.first + 2].text != "/apps/" + name ||
      t[d.first + 3].text != "/apps/" + name + "/*") {
    return "";
  }
  return name;
}

// The name of the pair a directive heads ("@<x>_bot …" or "handle @<x>_bot …": x), or empty.
std::string pairPartApp(const CaddyfileDoc& doc, const CaddyDirective& d, bool* handle) {
  const auto& t = doc.tokens();
  int head = d.first;
  *handle = false;
  if (t[head].text == "handle" && !t[head].quote && d.last > d.first) {
    head = d.first + 1;
    *handle = true;
  }
  const std::string& h = t[head].text;
  if (t[head].quote || !h.starts_with("@") || !h.ends_with("_bot") || h.size() < 6) return "";
  return h.substr(1, h.size() - 5);
}

std::vector<AppPairPlace> findAppPairs(const CaddyfileDoc& doc) {
  std::vector<AppPairPlace> apps;
  std::unordered_map<std::string, std::size_t> byName;
  for (const CaddySite& site : doc.sites()) {
    // The gated matchers name the apps of this site, in file order; an app whose route stands
    // in an earlier site is that site's.
    std::unordered_map<std::string, std::size_t> here;
    for (const CaddyDirective& d : site.directives) {
      const std::string name = gatedMatcherApp(doc, d);
      if (name.empty() || byName.count(name) != 0) continue;
      byName.emplace(name, apps.size());
      here.emplace(name, apps.size());
      AppPairPlace app{name};
      if (d.begin == std::string::npos) {
        app.readable = false;
      } else {
        app.matcherLine = d.begin;
        app.indent = doc.indentOf(d);
      }
      apps.push_back(std::move(app));
    }
    // Then each app's pair in the same site; a block of that name in another site is not the
    // app's and stays as it is.
    for (const CaddyDirective& d : site.directives) {
      bool handle = false;
      const std::string name = pairPartApp(doc, d, &handle);
      if (name.empty() || here.count(name + "_bot") != 0 || byName.count(name + "_bot") != 0) continue;
      const auto found = here.find(name);
      if (found == here.end()) continue;
      AppPairPlace& app = apps[found->second];
      // Only a part in a form vandu wrote is vandu's to rewrite: one the owner changed, or wrote
      // for reasons of their own, keeps the whole pair as it is.
      if (!d.wholeLines() || !isVanduCrawlerPart(doc, d, name)) {
        app.readable = false;
        continue;
      }
      app.parts.push_back({d.begin, d.end});
      app.opened |= handle;
    }
  }
  return apps;
}

// Puts the current crawler pair right above the matcher of each app that `wanted` picks, taking
// every earlier part of its pair away; an app whose pair cannot be read whole, or whose edits
// would meet another app's, is left alone.
BotBypassBackfill placeBotPairs(const std::string& content, bool (*wanted)(const AppPairPlace&)) {
  const CaddyfileDoc doc(content);
  struct Edit {
    std::size_t begin, end;  // bytes taken away
    std::string insert;      // text put in at `begin`
    std::size_t app;         // whose edit it is
  };
  std::vector<Edit> edits;
  const std::vector<AppPairPlace> apps = findAppPairs(doc);
  std::vector<bool> picked(apps.size(), false);
  for (std::size_t a = 0; a < apps.size(); ++a) {
    const AppPairPlace& app = apps[a];
    if (app.matcherLine == std::string::npos || !app.readable || !wanted(app)) continue;
    const std::string block = inLineBreaksOf(content, linkPreviewBlock(app.name, app.indent));
    // Already the current pair, directly above the matcher: nothing to do.
    if (!app.parts.empty() && app.parts.back().end == app.matcherLine) {
      std::string there;
      bool contiguous = true;
      for (std::size_t k = 0; k < app.parts.size(); ++k) {
        if (k > 0 && app.parts[k].begin != app.parts[k - 1].end) contiguous = false;
        there += content.substr(app.parts[k].begin, app.parts[k].end - app.parts[k].begin);
      }
      if (contiguous && there == block) continue;
    }
    for (const ByteRange& r : app.parts) edits.push_back({r.begin, r.end, "", a});
    edits.push_back({app.matcherLine, app.matcherLine, block, a});
    picked[a] = true;
  }
  // In file order; an insertion goes before a cut that begins where it stands.
  const auto order = [](const Edit& x, const Edit& y) {
    if (x.begin != y.begin) return x.begin < y.begin;
    return (x.begin == x.end) > (y.begin == y.end);
  };
  std::stable_sort(edits.begin(), edits.end(), order);
  // Edits that meet (overlapping cuts, an insertion inside a cut) leave both apps alone.
  std::size_t reach = 0;  // the furthest end of the cuts so far
  std::size_t reacher = 0;
  bool any = false;
  for (const Edit& e : edits) {
    if (any && e.begin < reach && e.app != reacher) {
      picked[e.app] = false;
      picked[reacher] = false;
    } else if (any && e.begin < reach && e.begin == e.end) {
      picked[e.app] = false;
    }
    if (e.end > reach || !any) {
      reach = std::max(reach, e.end);
      reacher = e.app;
      any = true;
    }
  }
  std::erase_if(edits, [&](const Edit& e) { return !picked[e.app]; });
  BotBypassBackfill result{0, content, {}};
  for (std::size_t a = 0; a < apps.size(); ++a) {
    if (!picked[a]) continue;
    result.Count++;
    result.Names.push_back(apps[a].name);
  }
  if (edits.empty()) return result;
  std::string out;
  out.reserve(content.size());
  std::size_t at = 0;
  for (const Edit& e : edits) {
    if (e.begin > at) out.append(content, at, e.begin - at);
    out += e.insert;
    at = std::max(at, e.end);
  }
  out.append(content, at, std::string::npos);
  result.Content = std::move(out);
  return result;
}

}  // namespace

BotBypassBackfill backfillAppsBotBypass(const std::string& content) {
  return placeBotPairs(content, [](const AppPairPlace&) { return true; });
}

BotBypassBackfill renewAppsBotBypass(const std::string& content) {
  return placeBotPairs(content, [](const AppPairPlace& app) { return app.opened; });
}

ForwardAuthBackfill backfillForwardAuthReturn(const std::string& content) {
  constexpr std::string_view kHeader = "header_up X-Forwarded-Uri {http.request.orig_uri}";
  int count = 0;
  std::string out = forwardAuthBlockRe().replaceAllFunc(content, [&](std::string_view block) -> std::string {
    if (base::contains(block, "X-Forwarded-Uri")) return std::string(block);
    // The new line goes in as a line of its own, ending as the file's lines do; the lines around
    // it keep their own line breaks.
    const std::string eol(lineBreakOf(content));
    auto cookie = findAllMatches(copyHeadersCookieRe(), block);
    if (!cookie.empty()) {
      const Match& m = cookie.front();
      ++count;
      std::string changed(block);
      const std::size_t next = block.find('\n', m.begin);
      changed.insert(next + 1, fmt::format("{}{}{}", m.groups[1], kHeader, eol));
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
    const std::size_t braceLineEnd = block.find('\n', brace);
    if (braceLineEnd != std::string_view::npos && block.find_first_not_of(" \t\r", brace + 1) == braceLineEnd) {
      changed.insert(braceLineEnd + 1, fmt::format("{}    {}{}", indent, kHeader, eol));
    } else {
      changed.insert(brace + 1, fmt::format("\n{}    {}", indent, kHeader));
    }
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
    // The whole entry counts: a byte that is no part of an address (a NUL, say, where inet_pton
    // would stop reading) refuses it.
    if (entry.find_first_not_of("0123456789abcdefABCDEF.:/") != std::string::npos) continue;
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

// Whether the directive is "reverse_proxy <dashboard>" alone (false) or "reverse_proxy
// <dashboard> {" opening its block on that line (true), read as Caddy reads it; nullopt for
// anything else.
std::optional<bool> dashboardProxy(const CaddyfileDoc& doc, const CaddyDirective& d) {
  const auto& t = doc.tokens();
  if (t[d.first].text != "reverse_proxy" || t[d.first].quote || d.last == d.first) return std::nullopt;
  const CaddyToken& to = t[d.first + 1];
  if (to.quote || to.startsLine || (to.text != "127.0.0.1:3081" && to.text != "localhost:3081")) return std::nullopt;
  if (d.last == d.first + 1) return false;
  const CaddyToken& brace = t[d.first + 2];
  // "{" ends the first line, and the block is the directive's whole rest.
  if (!isOpenBrace(brace) || brace.startsLine || !t[d.first + 3].startsLine) return std::nullopt;
  return true;
}

// One replacement of bytes [begin, end) of the text.
struct TrustedProxiesSplice {
  std::size_t begin = 0, end = 0;
  std::string with;
};

}  // namespace

TrustedProxiesEdit setDashboardTrustedProxies(const std::string& content, const std::vector<std::string>& proxies,
                                              const CaddyFront* front) {
  if (proxies.empty()) return {false, content};
  // The dashboard routes are those of the site that serves the front: a reverse_proxy to the
  // dashboard among its top-level directives or directly inside its catch-all "handle {". Other
  // sites, and the owner's own nested blocks, are not the front's dashboard route.
  const CaddyfileDoc doc(content, front);
  const CaddySite* site = doc.frontSite();
  if (!site) return {false, content};
  const auto& t = doc.tokens();
  std::vector<CaddyDirective> candidates;
  for (const CaddyDirective& d : site->directives) {
    if (t[d.first].text == "handle" && !t[d.first].quote && d.last > d.first + 1 && isOpenBrace(t[d.first + 1]) &&
        !t[d.first + 1].startsLine) {
      for (const CaddyDirective& in : doc.inner(d)) candidates.push_back(in);
    } else {
      candidates.push_back(d);
    }
  }

  std::string list;
  for (const std::string& p : proxies) list += (list.empty() ? "" : " ") + p;
  const std::string unit = doc.indentUnit();
  std::vector<TrustedProxiesSplice> splices;
  for (const CaddyDirective& d : candidates) {
    const std::optional<bool> block = dashboardProxy(doc, d);
    if (!block || !d.wholeLines()) continue;
    const std::string indent = doc.indentOf(d);
    // The directive's first line, without its line break.
    const std::size_t firstEnd = content.find('\n', d.begin);
    if (firstEnd == std::string::npos) continue;
    if (!*block) {
      // Nothing but blanks may follow the address on its line (a comment there would swallow the brace).
      const std::size_t after = t[d.first + 1].end;
      if (content.find_first_not_of(" \t\r", after) != firstEnd) continue;
      std::string first = content.substr(d.begin, firstEnd - d.begin);
      if (first.ends_with("\r")) first.pop_back();
      splices.push_back({d.begin, firstEnd + 1,
                         first + " {\n" + indent + unit + "trusted_proxies " + list + "\n" + indent + "}\n"});
      continue;
    }
    // Inside the block the line after its "{" gives the indent, when it is deeper and no "}".
    std::string inner = indent + unit;
    const std::size_t nextStart = firstEnd + 1;
    if (nextStart < content.size()) {
      std::size_t nextEnd = content.find('\n', nextStart);
      if (nextEnd == std::string::npos) nextEnd = content.size();
      const std::string next = content.substr(nextStart, nextEnd - nextStart);
      const std::string nextIndent = next.substr(0, std::min(next.size(), next.find_first_not_of(" \t")));
      if (nextIndent.size() > indent.size() && nextIndent.starts_with(indent) && !trimSpace(next).starts_with("}")) {
        inner = nextIndent;
      }
    }
    const std::string want = inLineBreaksOf(content, inner + "trusted_proxies " + list + "\n");
    bool found = false;
    for (const CaddyDirective& in : doc.inner(d)) {
      if (t[in.first].text != "trusted_proxies" || t[in.first].quote) continue;
      found = true;
      if (!in.wholeLines()) continue;
      if (std::string_view(content).substr(in.begin, in.end - in.begin) != want) splices.push_back({in.begin, in.end, want});
    }
    if (!found) splices.push_back({nextStart, nextStart, want});
  }
  if (splices.empty()) return {false, content};
  std::sort(splices.begin(), splices.end(), [](const auto& a, const auto& b) { return a.begin > b.begin; });
  std::string out = content;
  for (const TrustedProxiesSplice& s : splices) out = replaceBytes(out, s.begin, s.end, s.with);
  return {true, out};
}

bool applyDashboardTrustedProxies(const std::string& home) {
  try {
    // A Caddyfile that cannot be found for certain (CaddyfileUnexamined) is not changed.
    const CaddyfileLocation loc = detectCaddyfile(home);
    if (loc.Kind == "system") return false;
    base::FileLock lock = lockCaddyfile(loc.Path);
    std::optional<std::string> content = base::tryReadFile(loc.Path);
    if (!content) return false;
    const std::vector<std::string> proxies = instanceTrustedProxies(home);
    if (proxies.empty()) return false;
    const auto edit = [&](const std::string& text) -> std::optional<std::string> {
      // The front is the site Caddy sends http://127.0.0.1:3080/ to.
      const CaddyFront front = readCaddyFront(loc.Path, text, {"/"});
      TrustedProxiesEdit e = setDashboardTrustedProxies(text, proxies, &front);
      if (!e.Changed) return std::nullopt;
      return e.Content;
    };
    const std::optional<std::string> next = edit(*content);
    return next && writeCheckedCaddyfile(loc.Path, *content, *next, edit);
  } catch (const std::exception&) {
    return false;
  }
}

void removeLeftoverBackupTemporaries(const std::string& caddyPath) {
  const std::filesystem::path path(caddyPath);
  const std::string folder = path.parent_path().string();
  const std::string prefix = "." + path.filename().string() + ".backup.";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
  if (!dir) return;
  const int dfd = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    const auto stem = base::temporaryStem(name);
    // ".<name>.backup.<seconds>.tmp-XXXXXX": the temporary file of one backup copy.
    if (!stem || !stem->starts_with(prefix) || stem->size() == prefix.size() ||
        stem->find_first_not_of("0123456789", prefix.size()) != std::string_view::npos) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
}

// ---- The base repair ----------------------------------------------------------------------------------

namespace {

bool blankText(std::string_view text) { return trimSpace(text).empty(); }

// "Could not add <routes> to <file>: <why>" for each reason, the routes that share one joined.
std::string couldNotAdd(const std::vector<std::pair<std::string, std::string>>& missing, const std::string& file) {
  std::vector<std::pair<std::string, std::string>> byWhy;  // (routes, why) in order
  for (const auto& m : missing) {
    auto same = std::find_if(byWhy.begin(), byWhy.end(), [&](const auto& g) { return g.second == m.second; });
    if (same == byWhy.end()) byWhy.push_back(m);
    else same->first += " and " + m.first;
  }
  std::string out;
  for (const auto& [routes, why] : byWhy) {
    out += fmt::format("{}Could not add {} to {}: {}", out.empty() ? "" : "; ", routes, file, why);
  }
  return out;
}

}  // namespace

CaddyfileRepairPlan planCaddyfileRepair(const std::string& content, const CaddyfileRepairInputs& in) {
  if (in.System) {
    // The system file is the owner's: only the web-chat route goes in, into its front site.
    if (!in.WebChat) return {false, content, "Caddyfile OK (system, no vanduchat needed)"};
    if (base::contains(content, "vanduchat")) return {false, content, "Caddyfile OK (system, vanduchat route present)"};
    const VanduchatPatch patch = patchCaddyfileText(content, kWebChatPort, in.Front);
    if (patch.Step.Status == "skip") return {false, content, "Caddyfile OK (system, vanduchat route present)"};
    if (patch.Step.Status == "fixed") {
      return {true, patch.Content, "Added vanduchat route to system Caddyfile", false, false, true};
    }
    return {false, content, patch.Step.Detail, true};
  }
  std::vector<std::string> heals;
  std::string text = content;
  if (blankText(content)) {
    // Nothing there to keep: the standard file, as for a missing one.
    text = standardCaddyfile(in.GatewayPort, in.WebChat);
    text = setDashboardTrustedProxies(text, in.TrustedProxies).Content;
    return {true, text, "Caddyfile was empty — created standard config"};
  }

  // App routes make a file custom, so the link-preview pairs they have are renewed ahead of the
  // classification (older ones sent crawlers to the app itself, API and all). An app without a
  // pair gets none: its owner kept crawlers out.
  if (BotBypassBackfill heal = renewAppsBotBypass(text); heal.Count > 0) {
    text = heal.Content;
    heals.push_back(fmt::format("healed link-preview routes of {} app(s): {}", heal.Count, joinComma(heal.Names)));
  }
  // The service's front proxy, when the instance has one, is trusted by the dashboard route too
  // (custom files included), so the dashboard sees each visitor's address.
  if (TrustedProxiesEdit proxies = setDashboardTrustedProxies(text, in.TrustedProxies, in.Front); proxies.Changed) {
    text = proxies.Content;
    heals.push_back("set the trusted proxies of the dashboard route");
  }
  const std::string healed = joinComma(heals);
  const auto plan = [&](bool changed, std::string message) -> CaddyfileRepairPlan {
    if (!healed.empty()) {
      message = changed ? message + " (and " + healed + ")" : "Caddyfile fixed (" + healed + ")";
    }
    return {text != content, text, message};
  };

  if (isCustomCaddyfile(text)) {
    if (!in.WebChat) return plan(false, "Caddyfile OK (custom config preserved)");
    if (base::contains(text, "vanduchat")) return plan(false, "Caddyfile OK (custom config, vanduchat route present)");
    VanduchatPatch patch = patchCaddyfileText(text, kWebChatPort, in.Front);
    if (patch.Step.Status == "fixed") {
      text = patch.Content;
      CaddyfileRepairPlan added = plan(true, "Added vanduchat route to custom Caddyfile");
      added.AddedWebChat = true;
      return added;
    }
    if (patch.Step.Status == "skip") return plan(false, "Caddyfile OK (custom config, vanduchat already present)");
    // What was healed is still written; the missing route is what the report says.
    const std::string couldNot = fmt::format("Could not add vanduchat route to custom Caddyfile: {}", patch.Step.Detail);
    return {text != content, text, healed.empty() ? couldNot : "Caddyfile fixed (" + healed + "). " + couldNot, true};
  }

  std::vector<std::string> fixes;
  std::vector<std::pair<std::string, std::string>> missing;  // the routes that had no place, and why
  bool addedGateway = false, addedWebChat = false;
  // A route Caddy already sends its requests to, from its upstream, needs no adding.
  const auto answered = [&](std::string_view path, int port) {
    return in.Front && !in.Front->adapted.empty() &&
           frontRouteAnswers(in.Front->adapted, path, fmt::format("127.0.0.1:{}", port));
  };
  const auto noPlaceWhy = [](const CaddyfileNoPlace& e) {
    return e.remedy().empty() ? std::string(e.what()) : fmt::format("{} — {}", e.what(), e.remedy());
  };
  if (!base::contains(text, "/gateway") && !answered("/gateway", in.GatewayPort)) {
    try {
      const CaddyRoutePlace place = frontRoutePlace(CaddyfileDoc(text, in.Front), "/gateway");
      const std::string& b = place.indent;
      const std::string& unit = place.unit;
      text = insertAt(text, place,
                      b + "handle_path /gateway {\n" + b + unit + fmt::format("reverse_proxy 127.0.0.1:{} {{\n", in.GatewayPort) +
                          b + unit + unit + "header_up X-Forwarded-Proto https\n" + b + unit + "}\n" + b + "}\n");
      fixes.push_back("added /gateway route");
      addedGateway = true;
    } catch (const CaddyfileNoPlace& e) {
      missing.emplace_back("/gateway route", noPlaceWhy(e));
    }
  }

  if (!base::contains(text, "admin off")) {
    if (std::optional<std::string> admin = addGlobalOption(CaddyfileDoc(text), "admin off")) {
      text = *admin;
      fixes.push_back("added admin off block");
    }
  }

  if (BotBypassBackfill bypass = backfillAppsBotBypass(text); bypass.Count > 0) {
    text = bypass.Content;
    fixes.push_back(fmt::format("added bot-bypass for {} app(s): {}", bypass.Count, joinComma(bypass.Names)));
  }

  if (in.WebChat && !base::contains(text, "vanduchat")) {
    VanduchatPatch patch = patchCaddyfileText(text, kWebChatPort, in.Front);
    if (patch.Step.Status == "fixed") {
      text = patch.Content;
      fixes.push_back("added /vanduchat route");
      addedWebChat = true;
    } else if (patch.Step.Status == "error" && !patch.Why.empty()) {
      missing.emplace_back("vanduchat route", fmt::format("{} — {}", patch.Why, patch.Remedy));
    }
  }

  // The reasons name the owner's lines as the file is written: the gateway route's is read again
  // from the text with the later edits (an admin off block ahead of the sites moves them down).
  if (!missing.empty() && missing.front().first == "/gateway route") {
    try {
      frontRoutePlace(CaddyfileDoc(text, in.Front), "/gateway");
    } catch (const CaddyfileNoPlace& e) {
      missing.front().second = noPlaceWhy(e);
    }
  }

  for (const std::string& h : heals) fixes.push_back(h);
  // What had no safe place is said, never "OK"; the rest of the repair is still made.
  const std::string couldNot = couldNotAdd(missing, "Caddyfile");
  if (fixes.empty()) return {false, text, missing.empty() ? "Caddyfile OK" : couldNot, !missing.empty()};
  std::string message = fmt::format("Caddyfile fixed ({})", joinComma(fixes));
  if (!missing.empty()) message += ". " + couldNot;
  return {text != content, text, message, !missing.empty(), addedGateway, addedWebChat};
}

CaddyfileFix fixCaddyfile(const std::string& caddyPath, const std::string& home, int gatewayPort) {
  std::optional<base::FileLock> lock;
  try {
    lock.emplace(lockCaddyfile(caddyPath));
  } catch (const std::exception& e) {
    // Never repaired without the lock: another writer's edit could be lost.
    return {false, fmt::format("Failed to write Caddyfile: {}", e.what()), false, true};
  }

  // Under the lock no backup of this file is being written: the temporary copies found now were
  // left by runs killed part-way.
  removeLeftoverBackupTemporaries(caddyPath);

  int readErr = 0;
  std::optional<std::string> read;
  try {
    read = base::readFile(caddyPath, &readErr);
  } catch (const std::exception&) {
  }
  const bool plugin = webChatPluginInstalled(home);
  const auto backup = [&] {
    try {
      backupFile(caddyPath, host::BackupKind::Plain);
    } catch (const std::exception&) {
      // A missing copy never stops the repair.
    }
  };
  // Every text written here is one that Caddy accepts; a refused one leaves the file as it was.
  // `redo` makes the edit again when the live file changed under the write; without it the text
  // replaces whatever is there. An edit that is no longer needed leaves the file as it is.
  bool unreached = false;
  const auto write = [&](const std::string& text, bool keepCopy, const std::string& done, bool notAdded = false,
                         const CaddyfileEdit& redo = nullptr, const CaddyfileReachCheck& reach = nullptr) -> CaddyfileFix {
    if (keepCopy) backup();
    try {
      if (!redo) {
        writeCheckedCaddyfile(caddyPath, text, reach);
      } else if (!writeCheckedCaddyfile(caddyPath, *read, text, redo, reach)) {
        return {false, done};
      }
    } catch (const CaddyfileUnreached& e) {
      // Nothing is written where a route the repair adds would not be reached.
      unreached = true;
      return {false,
              fmt::format("Could not add the repaired routes to Caddyfile, left it as it was: {} — add them by hand to "
                          "the site that serves http://127.0.0.1:3080/, or change the Caddyfile so that Caddy sends "
                          "their requests there",
                          e.what()),
              false, false, true};
    } catch (const CaddyfileRefused& e) {
      return {false, e.asItStands() ? std::string(e.what()) : fmt::format("Caddy refused the repaired Caddyfile, left it as it was: {}", e.what()), true};
    } catch (const std::exception& e) {
      // Nothing was written (a full disk, a folder sudo could not write either): an error.
      return {false, fmt::format("Failed to write Caddyfile: {}", e.what()), false, true};
    }
    return {true, done, false, false, notAdded};
  };
  // The repair planned for the file as read, planned again for the live text when the file
  // changed under the write; what is reported is the plan that was written (or no longer needed).
  // The routes go where Caddy sends their requests (read only where the plan has something to
  // place), and the text is written only where those requests reach them.
  const auto planFor = [&](const std::string& text, CaddyfileRepairInputs inputs) {
    CaddyfileRepairPlan plan = planCaddyfileRepair(text, inputs);
    if (!plan.Changed && !plan.NotAdded) return plan;
    const CaddyFront front = readCaddyFront(caddyPath, text, {"/gateway", std::string(kVanduchatPath), "/"});
    if (!front.known) return plan;
    inputs.Front = &front;
    return planCaddyfileRepair(text, inputs);
  };
  const auto apply = [&](const CaddyfileRepairInputs& inputs) -> CaddyfileFix {
    CaddyfileRepairPlan plan = planFor(*read, inputs);
    if (!plan.Changed) return {false, plan.Message, false, false, plan.NotAdded};
    const auto reached = [&](const std::string& adapted) -> std::string {
      if (plan.AddedGateway) {
        std::string why = frontRouteUnreached(adapted, "/gateway", fmt::format("127.0.0.1:{}", inputs.GatewayPort),
                                              "the /gateway route");
        if (!why.empty()) return why;
      }
      if (plan.AddedWebChat) {
        return frontRouteUnreached(adapted, kVanduchatPath, fmt::format("127.0.0.1:{}", kWebChatPort),
                                   "the /vanduchat route");
      }
      return "";
    };
    CaddyfileFix fix = write(plan.Content, true, plan.Message, plan.NotAdded,
                             [&](const std::string& now) -> std::optional<std::string> {
                               plan = planFor(now, inputs);
                               if (!plan.Changed) return std::nullopt;
                               return plan.Content;
                             },
                             reached);
    if (!fix.Refused && !fix.Failed && !unreached) {
      fix.Message = plan.Message;
      fix.NotAdded = plan.NotAdded;
    }
    return fix;
  };
  if (caddyPath == kSystemCaddyfile) {
    // A file that was not read is no file repaired: an error, with what to change.
    if (!read) {
      return {false,
              fmt::format("System Caddyfile not readable: {}", unreadableCaddyfile(caddyPath, readErr, "magic-fix")),
              false, true};
    }
    return apply({gatewayPort, plugin, {}, true});
  }

  if (!read) {
    // Only a missing file is replaced by the standard one: a file that exists but cannot be
    // read is somebody's configuration and must not be overwritten.
    if (readErr != ENOENT) {
      return {false, fmt::format("Caddyfile not readable: {}", unreadableCaddyfile(caddyPath, readErr, "magic-fix")),
              false, true};
    }
    CaddyfileRepairPlan plan = planCaddyfileRepair("", {gatewayPort, plugin, instanceTrustedProxies(home)});
    return write(plan.Content, false, "Caddyfile was missing — created standard config");
  }

  return apply({gatewayPort, plugin, instanceTrustedProxies(home)});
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
