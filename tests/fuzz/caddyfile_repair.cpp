// The Caddyfile repair of magic-fix (base repair, crawler pairs, trusted proxies, web-chat
// route) over any text: it keeps every line of the owner's, puts nothing into the global options
// block but "admin off", adds nothing outside the blocks, and a second run changes nothing. Where
// a local `caddy` binary exists, the repair is planned with the front Caddy's reading gives (as
// magic-fix plans it): a text Caddy loads is still loaded after the repair, and every route the
// repair added is reached, decided by Caddy's reading as the writers' own check decides it: a
// request for its path on 127.0.0.1:3080 reaches its upstream, or, where no server listens there,
// some server answers it inside that route.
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
#include "caddy/caddy_reach.hpp"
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

// The folder the Caddyfiles go to for Caddy: made once in the working folder (run.sh starts the
// target in a folder of its own and removes it afterwards, this one with it).
const std::string& fuzzDir() {
  static const std::string dir = [] {
    std::string d = std::filesystem::current_path().string() + "/caddy-XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) fuzzFail("mkdtemp");
    return d;
  }();
  return dir;
}

// `caddy adapt` of a text: the adapted JSON, or nothing when Caddy refuses it (or takes too long).
std::optional<std::string> fuzzAdapt(const std::string& text) {
  const std::string path = fuzzDir() + "/Caddyfile";
  vandu::base::atomicWrite(path, text, 0600, {.fsync = false});
  vandu::base::RunOptions o;
  o.timeout = std::chrono::seconds(20);
  o.env = {{"HOME", fuzzDir()}};
  try {
    vandu::base::RunResult r = vandu::base::run({"caddy", "adapt", "--config", path, "--adapter", "caddyfile"}, o);
    if (!r.ok()) return std::nullopt;
    return r.out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where no server listens on 127.0.0.1:3080 (the front is then the text's choice): whether some
// server of the adapted JSON answers a request for the route's path inside that route, for the
// loopback address or one of the host names its sites are written for, on one of its ports.
bool fuzzReachableSomewhere(const std::string& adapted, const std::string& pattern) {
  const nlohmann::json j = nlohmann::json::parse(adapted, nullptr, false);
  const nlohmann::json::json_pointer at("/apps/http/servers");
  if (j.is_discarded() || !j.contains(at) || !j.at(at).is_object()) return false;
  for (const auto& [name, server] : j.at(at).items()) {
    std::vector<std::string> hosts = {"127.0.0.1"};
    for (const auto& route : server.value("routes", nlohmann::json::array())) {
      for (const auto& set : route.value("match", nlohmann::json::array())) {
        if (!set.is_object() || !set.contains("host") || !set["host"].is_array()) continue;
        for (const auto& h : set["host"]) {
          if (h.is_string()) hosts.push_back(h.get<std::string>());
        }
      }
    }
    for (const auto& l : server.value("listen", nlohmann::json::array())) {
      if (!l.is_string()) continue;
      const std::string listen = l.get<std::string>();
      const std::size_t colon = listen.rfind(':');
      if (colon == std::string::npos || listen.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
          colon + 1 == listen.size() || listen.size() - colon > 6) {
        continue;
      }
      for (const std::string& host : hosts) {
        if (vandu::caddy::testing::routeReachable(adapted, pattern, listen.substr(colon), host)) return true;
      }
    }
  }
  return false;
}

// Whether a route the repair added is reached: where a server listens on 127.0.0.1:3080, a
// request for its path there reaches its upstream, as the writers' own check has it; elsewhere,
// some server answers it inside the route.
bool fuzzReachable(const vandu::caddy::CaddyFront& front, const std::string& adapted, const std::string& pattern,
                   const std::string& request, const std::string& upstream) {
  if (front.known) return vandu::caddy::frontRouteUnreached(adapted, request, upstream, "the route").empty();
  return fuzzReachableSomewhere(adapted, pattern);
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
  // (and none that import other files, which would read the machine's). The repair is planned as
  // the writer plans it, with the front Caddy sends the routes' requests to.
  if (!once.Changed || !fuzzHaveCaddy() || vandu::base::contains(text, "import")) return 0;
  if (!fuzzAdapt(text)) return 0;
  const vandu::caddy::CaddyFront front =
      vandu::caddy::readCaddyFront(fuzzDir() + "/Caddyfile", text, {"/gateway", "/vanduchat/", "/"});
  vandu::caddy::CaddyfileRepairInputs placed = in;
  placed.Front = &front;
  const vandu::caddy::CaddyfileRepairPlan plan = vandu::caddy::planCaddyfileRepair(text, placed);
  if (!plan.Changed) return 0;
  const std::optional<std::string> is = fuzzAdapt(plan.Content);
  if (!is) fuzzFail("Caddy loaded the file before the repair and refuses it after");
  if (vandu::base::contains(plan.Message, "added /gateway route") &&
      !fuzzReachable(front, *is, "/gateway", "/gateway", "127.0.0.1:3000")) {
    fuzzFail("the added /gateway route is not reachable");
  }
  if ((vandu::base::contains(plan.Message, "added /vanduchat route") ||
       vandu::base::contains(plan.Message, "Added vanduchat route")) &&
      !fuzzReachable(front, *is, "/vanduchat*", "/vanduchat/", "127.0.0.1:42000")) {
    fuzzFail("the added /vanduchat route is not reachable");
  }
  return 0;
}
