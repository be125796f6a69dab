// The Caddyfile repair of magic-fix (base repair, crawler pairs, trusted proxies, web-chat
// route) over any text: it keeps every line of the owner's, puts nothing into the global options
// block but "admin off", adds nothing outside the blocks, and a second run changes nothing. Where
// a local `caddy` binary exists: a text Caddy loads is still loaded after the repair, and every
// route the repair added is reachable at its own path (in the front site's server, under no
// other path or named matcher, behind no catch-all).
// The first byte picks the inputs (web-chat plugin, trusted proxies, the system file); the rest is
// the Caddyfile.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "caddy/caddy_repair.hpp"
#include "caddy/caddyfile_editor.hpp"
#include "caddy/caddyfile_syntax.hpp"

#include "../caddy/caddy_routes_reach.hpp"

namespace {

using vandu::caddy::CaddyBlockKind;
using vandu::caddy::CaddyLayout;
using vandu::caddy::readCaddyLayout;

[[noreturn]] void fuzzFail(const char* what) {
  (void)!std::fputs(what, stderr);
  (void)!std::fputs("\n", stderr);
  std::abort();
}

// The lines of a crawler pair ("@<x>_bot …" and "handle @<x>_bot …" with their blocks) and the
// lines the trusted-proxy edit rewrites: the repair may change these; every other line stays.
std::vector<bool> mayChange(const std::string& text, const CaddyLayout& l) {
  const std::vector<std::string> lines = vandu::base::splitLines(text);
  std::vector<bool> out(lines.size(), false);
  const std::vector<int> closes = vandu::caddy::matchingCloseBraces(l.tokens);
  std::vector<std::size_t> lineOf(l.tokens.size());
  std::size_t line = 0, at = 0;
  for (std::size_t i = 0; i < l.tokens.size(); ++i) {
    for (; at < l.tokens[i].begin; ++at) line += text[at] == '\n';
    lineOf[i] = line;
  }
  for (std::size_t i = 0; i < l.tokens.size(); ++i) {
    if (!l.tokens[i].startsLine) continue;
    std::size_t head = i;
    if (l.tokens[i].text == "handle" && i + 1 < l.tokens.size() && !l.tokens[i + 1].startsLine) head = i + 1;
    const std::string& h = l.tokens[head].text;
    if (!(h.starts_with("@") && h.ends_with("_bot"))) continue;
    const int last = vandu::caddy::lastTokenOfLine(l.tokens, static_cast<int>(i));
    const int end = closes[last] >= 0 ? closes[last] : last;
    for (std::size_t k = lineOf[i]; k <= lineOf[end] + 1 && k < out.size(); ++k) out[k] = true;
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string_view t = vandu::base::trimSpace(lines[k]);
    if (t.starts_with("trusted_proxies") || t.starts_with("reverse_proxy 127.0.0.1:3081") ||
        t.starts_with("reverse_proxy localhost:3081")) {
      out[k] = true;
    }
  }
  return out;
}

// The tokens at the top level (outside every block) and those of the global options block.
void outerTokens(const CaddyLayout& l, std::vector<std::string>& top, std::vector<std::string>& global) {
  int depth = 0;
  bool inGlobal = false;
  for (std::size_t i = 0; i < l.tokens.size(); ++i) {
    const auto& t = l.tokens[i];
    if (vandu::caddy::isOpenBrace(t)) {
      if (depth == 0 && i == 0) inGlobal = true;
      ++depth;
    } else if (vandu::caddy::isCloseBrace(t) && depth > 0) {
      if (--depth == 0 && inGlobal) {
        inGlobal = false;
        continue;
      }
    }
    if (inGlobal && i == 0) continue;  // the global block's own brace
    if (inGlobal) global.push_back(t.text);
    else if (depth == 0 || (depth == 1 && vandu::caddy::isOpenBrace(t))) top.push_back(t.text);
  }
}

// `caddy adapt` of a text: the adapted JSON, or nothing when Caddy refuses it (or takes too long).
std::optional<std::string> fuzzAdapt(const std::string& text) {
  // Made once in the working folder (run.sh starts the target in a folder of its own and removes
  // it afterwards, this one with it).
  static const std::string dir = [] {
    std::string d = std::filesystem::current_path().string() + "/caddy-XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) fuzzFail("mkdtemp");
    return d;
  }();
  const std::string path = dir + "/Caddyfile";
  vandu::base::atomicWrite(path, text, 0600, {.fsync = false});
  vandu::base::RunOptions o;
  o.timeout = std::chrono::seconds(20);
  o.env = {{"HOME", dir}};
  try {
    vandu::base::RunResult r = vandu::base::run({"caddy", "adapt", "--config", path, "--adapter", "caddyfile"}, o);
    if (!r.ok()) return std::nullopt;
    return r.out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The servers Caddy makes for the front site's addresses (":<port>"; ":80" for an http:// address
// without one, else ":443").
std::vector<std::string> fuzzFrontListens(const std::string& text) {
  const vandu::caddy::CaddyfileDoc doc(text);
  const vandu::caddy::CaddySite* front = doc.frontSite();
  std::vector<std::string> out;
  if (!front) return out;
  for (std::string a : front->addresses) {
    const bool http = a.starts_with("http://");
    if (const std::size_t scheme = a.find("://"); scheme != std::string::npos) a.erase(0, scheme + 3);
    a = a.substr(0, a.find('/'));
    const std::size_t close = a.rfind(']');
    const std::size_t colon = a.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) out.push_back(a.substr(colon));
    else out.push_back(http ? ":80" : ":443");
  }
  return out;
}

bool fuzzReachable(const std::string& adapted, const std::string& path, const std::vector<std::string>& listens) {
  for (const std::string& l : listens) {
    if (vandu::caddy::testing::routeReachable(adapted, path, l)) return true;
  }
  return false;
}

bool fuzzHaveCaddy() {
  static const bool have = ::access("/usr/bin/caddy", X_OK) == 0 || ::access("/usr/local/bin/caddy", X_OK) == 0;
  return have;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vandu::caddy::CaddyfileRepairInputs in;
  in.WebChat = (data[0] & 1) != 0;
  if ((data[0] & 2) != 0) in.TrustedProxies = {"10.0.0.7/32", "2001:db8::/48"};
  in.System = (data[0] & 4) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const vandu::caddy::CaddyfileRepairPlan once = vandu::caddy::planCaddyfileRepair(text, in);
  const vandu::caddy::CaddyfileRepairPlan twice = vandu::caddy::planCaddyfileRepair(once.Content, in);
  if (twice.Changed || twice.Content != once.Content) fuzzFail("a second run changed the file");
  if (vandu::base::trimSpace(text).empty()) return 0;

  // Every line of the owner's is still there, in order.
  const CaddyLayout before = readCaddyLayout(text);
  const std::vector<bool> free = mayChange(text, before);
  // A byte-order mark stays first; the lines are compared without it.
  const bool marked = text.starts_with("\xEF\xBB\xBF");
  if (marked && !once.Content.starts_with("\xEF\xBB\xBF")) fuzzFail("the byte-order mark is no longer first");
  const std::vector<std::string> was = vandu::base::splitLines(std::string_view(text).substr(marked ? 3 : 0));
  const std::vector<std::string> now = vandu::base::splitLines(std::string_view(once.Content).substr(marked ? 3 : 0));
  std::size_t at = 0;
  for (std::size_t k = 0; k < was.size(); ++k) {
    if (free[k]) continue;
    while (at < now.size() && now[at] != was[k]) ++at;
    if (at == now.size()) fuzzFail("an owner's line was lost");
    ++at;
  }

  // Outside the sites only "admin off" (and a global block for it) may be new.
  const CaddyLayout after = readCaddyLayout(once.Content);
  std::vector<std::string> topBefore, globalBefore, topAfter, globalAfter;
  outerTokens(before, topBefore, globalBefore);
  outerTokens(after, topAfter, globalAfter);
  const bool hadGlobal = !before.blocks.empty() && before.blocks.front().kind == CaddyBlockKind::Global;
  const bool hasGlobal = !after.blocks.empty() && after.blocks.front().kind == CaddyBlockKind::Global;
  if (hasGlobal && !hadGlobal) {
    if (globalAfter != std::vector<std::string>{"admin", "off"}) fuzzFail("more than admin off in a new global block");
  } else if (globalAfter != globalBefore) {
    // "admin off" added as the block's first option.
    std::vector<std::string> g = globalAfter;
    if (g.size() >= 2 && g[0] == "admin" && g[1] == "off" && !vandu::base::contains(text, "admin off")) {
      g.erase(g.begin(), g.begin() + 2);
    }
    if (g != globalBefore) fuzzFail("the global options block changed");
  }
  if (topAfter != topBefore) fuzzFail("something landed outside every block");

  // Caddy's own verdict, where Caddy is installed: only for texts it loads before the repair
  // (and none that import other files, which would read the machine's).
  if (!once.Changed || !fuzzHaveCaddy() || vandu::base::contains(text, "import")) return 0;
  if (!fuzzAdapt(text)) return 0;
  const std::optional<std::string> is = fuzzAdapt(once.Content);
  if (!is) fuzzFail("Caddy loaded the file before the repair and refuses it after");
  const std::vector<std::string> listens = fuzzFrontListens(text);
  if (vandu::base::contains(once.Message, "added /gateway route") && !fuzzReachable(*is, "/gateway", listens)) {
    fuzzFail("the added /gateway route is not reachable");
  }
  if ((vandu::base::contains(once.Message, "added /vanduchat route") ||
       vandu::base::contains(once.Message, "Added vanduchat route")) &&
      !fuzzReachable(*is, "/vanduchat*", listens)) {
    fuzzFail("the added /vanduchat route is not reachable");
  }
  return 0;
}
