// The front's request followed through Caddy's adapted configuration; see caddy_reach.hpp.
//
// The rules follow the Caddy the instances run (Debian's 2.6): routes are tried in order, a route
// runs when one of its matcher sets matches, only the first matching route of a group runs, a
// terminal route ends the list, and a subroute's routes run in its place. Automatic HTTPS makes a
// server speak TLS when it has connection policies, or when it listens on a port other than the
// HTTP port and a host matcher of its top-level routes is not on its skip list.
#include "caddy/caddy_reach.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fnmatch.h>
#include <functional>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/re.hpp"
#include "base/text.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddyfile_editor.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"

namespace vandu::caddy {

namespace {

using json = nlohmann::json;

constexpr int kFrontPort = 3080;
// The variable a site's marker sets in the scratch copy.
constexpr std::string_view kMarkVar = "vandu_front_site";
// Subroutes nest no deeper than this in what Caddy writes; deeper JSON is not followed.
constexpr int kMaxDepth = 64;

enum class Tri { No, Yes, May };

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hasPlaceholder(std::string_view s) { return s.find('{') != std::string_view::npos; }

std::vector<std::string> labels(std::string_view host) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    out.emplace_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The request as it goes through the routes: its path may change by rewrites.
struct Walk {
  std::string host;        // lower case
  std::string hostHeader;  // "<host>:<port>"
  std::string path;
  bool pathKnown = true;
  std::string method = "GET";
  bool methodKnown = true;
  bool tls = false;
  int port = kFrontPort;
  std::set<std::string> groups;  // the groups a route of which ran
  FrontReach& reach;
};

Tri anyOf(const std::vector<Tri>& v) {
  bool may = false;
  for (Tri t : v) {
    if (t == Tri::Yes) return Tri::Yes;
    may |= t == Tri::May;
  }
  return may ? Tri::May : Tri::No;
}

// Caddy's host matcher: names compared without case, "*" standing for one label.
Tri matchHost(const json& hosts, const Walk& w) {
  if (!hosts.is_array()) return Tri::May;
  std::vector<Tri> each;
  for (const json& h : hosts) {
    if (!h.is_string()) return Tri::May;
    const std::string want = lower(h.get<std::string>());
    if (hasPlaceholder(want)) {
      each.push_back(Tri::May);
      continue;
    }
    if (want == w.host) {
      each.push_back(Tri::Yes);
      continue;
    }
    const std::vector<std::string> a = labels(want);
    const std::vector<std::string> b = labels(w.host);
    bool same = a.size() == b.size() && want.find('*') != std::string::npos;
    for (std::size_t i = 0; same && i < a.size(); ++i) same = a[i] == "*" || a[i] == b[i];
    each.push_back(same ? Tri::Yes : Tri::No);
  }
  return anyOf(each);
}

// Caddy's path matcher: patterns compared without case; "*" alone, "*x*", "*x", "x*" as
// substring, suffix and prefix; anything else a glob, which is exact without glob characters.
Tri matchPath(const json& patterns, const Walk& w) {
  if (!patterns.is_array()) return Tri::May;
  if (!w.pathKnown) return Tri::May;
  const std::string path = lower(w.path);
  std::vector<Tri> each;
  for (const json& p : patterns) {
    if (!p.is_string()) return Tri::May;
    const std::string pat = lower(p.get<std::string>());
    if (hasPlaceholder(pat) || pat.find('%') != std::string::npos) {
      each.push_back(Tri::May);
      continue;
    }
    bool hit = false;
    if (pat == "*") {
      hit = true;
    } else if (pat.size() > 1 && pat.front() == '*' && pat.back() == '*') {
      hit = base::contains(path, std::string_view(pat).substr(1, pat.size() - 2));
    } else if (pat.front() == '*') {
      hit = path.ends_with(std::string_view(pat).substr(1));
    } else if (pat.back() == '*') {
      hit = path.starts_with(std::string_view(pat).substr(0, pat.size() - 1));
    } else if (pat.find_first_of("*?[\\") == std::string::npos) {
      hit = pat == path;
    } else {
      // A glob whose "*" and "?" stop at a slash, as Go's filepath.Match.
      hit = ::fnmatch(pat.c_str(), path.c_str(), FNM_PATHNAME) == 0;
    }
    each.push_back(hit ? Tri::Yes : Tri::No);
  }
  return anyOf(each);
}

Tri matchRegexp(const json& m, std::string_view subject) {
  if (!m.is_object() || !m.contains("pattern") || !m["pattern"].is_string()) return Tri::May;
  const std::string pattern = m["pattern"].get<std::string>();
  if (hasPlaceholder(pattern)) return Tri::May;
  try {
    return base::Regex(pattern).matches(subject) ? Tri::Yes : Tri::No;
  } catch (const std::exception&) {
    return Tri::May;
  }
}

// The header matcher for a request whose only header is its Host.
Tri matchHeader(const json& fields, const Walk& w) {
  if (!fields.is_object()) return Tri::May;
  bool may = false;
  for (const auto& [field, allowed] : fields.items()) {
    const bool isHost = lower(field) == "host";
    if (allowed.is_null()) {
      if (isHost) return Tri::No;  // matches only where the field is missing
      continue;
    }
    if (!allowed.is_array()) return Tri::May;
    if (!isHost) return Tri::No;  // the field is missing, so no value of it matches
    if (allowed.empty()) continue;  // the field is there
    const std::string_view actual = w.hostHeader;
    bool hit = false;
    for (const json& v : allowed) {
      if (!v.is_string()) return Tri::May;
      const std::string a = v.get<std::string>();
      if (hasPlaceholder(a)) {
        may = true;
        continue;
      }
      if (a == "*") hit = true;
      else if (a.size() > 1 && a.front() == '*' && a.back() == '*') hit = base::contains(actual, std::string_view(a).substr(1, a.size() - 2));
      else if (a.front() == '*') hit = actual.ends_with(std::string_view(a).substr(1));
      else if (a.back() == '*') hit = actual.starts_with(std::string_view(a).substr(0, a.size() - 1));
      else hit = actual == a;
      if (hit) break;
    }
    if (!hit) {
      if (!may) return Tri::No;
    }
  }
  return may ? Tri::May : Tri::Yes;
}

Tri matchHeaderRegexp(const json& fields, const Walk& w) {
  if (!fields.is_object()) return Tri::May;
  Tri all = Tri::Yes;
  for (const auto& [field, m] : fields.items()) {
    if (lower(field) != "host") return Tri::No;  // no value of a missing field matches
    const Tri t = matchRegexp(m, w.hostHeader);
    if (t == Tri::No) return Tri::No;
    if (t == Tri::May) all = Tri::May;
  }
  return all;
}

// Whether 127.0.0.1 is in one of the ranges ("127.0.0.1", "127.0.0.0/8", "::1" …).
Tri matchRemote(const json& m) {
  if (!m.is_object()) return Tri::May;
  const json ranges = m.value("ranges", json::array());
  if (!ranges.is_array()) return Tri::May;
  std::vector<Tri> each;
  for (const json& r : ranges) {
    if (!r.is_string()) return Tri::May;
    std::string range = r.get<std::string>();
    if (hasPlaceholder(range)) {
      each.push_back(Tri::May);
      continue;
    }
    int bits = 32;
    if (const std::size_t slash = range.find('/'); slash != std::string::npos) {
      const std::string b = range.substr(slash + 1);
      range.erase(slash);
      if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) {
        each.push_back(Tri::May);
        continue;
      }
      bits = std::atoi(b.c_str());
    }
    in_addr a{};
    if (::inet_pton(AF_INET, range.c_str(), &a) != 1) {
      // An IPv6 range holds 127.0.0.1 only in its IPv4-mapped form.
      in6_addr six{};
      each.push_back(::inet_pton(AF_INET6, range.c_str(), &six) == 1 && !base::contains(lower(range), "ffff")
                         ? Tri::No
                         : Tri::May);
      continue;
    }
    if (bits > 32) {
      each.push_back(Tri::May);
      continue;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    const std::uint32_t want = ntohl(a.s_addr) & mask;
    each.push_back(want == ((std::uint32_t{127} << 24 | 1) & mask) ? Tri::Yes : Tri::No);
  }
  return anyOf(each);
}

Tri matchSet(const json& set, const Walk& w);

Tri matchSets(const json& sets, const Walk& w) {
  if (!sets.is_array()) return sets.is_object() ? matchSet(sets, w) : Tri::May;
  if (sets.empty()) return Tri::Yes;
  std::vector<Tri> each;
  for (const json& s : sets) each.push_back(matchSet(s, w));
  return anyOf(each);
}

Tri matchSet(const json& set, const Walk& w) {
  if (!set.is_object()) return Tri::May;
  bool may = false;
  for (const auto& [name, value] : set.items()) {
    Tri t = Tri::May;
    if (name == "host") t = matchHost(value, w);
    else if (name == "path") t = matchPath(value, w);
    else if (name == "path_regexp") t = w.pathKnown ? matchRegexp(value, w.path) : Tri::May;
    else if (name == "method") {
      if (!value.is_array() || !w.methodKnown) t = Tri::May;
      else t = std::find(value.begin(), value.end(), json(w.method)) != value.end() ? Tri::Yes : Tri::No;
    } else if (name == "header") t = matchHeader(value, w);
    else if (name == "header_regexp") t = matchHeaderRegexp(value, w);
    else if (name == "remote_ip" || name == "client_ip") t = matchRemote(value);
    else if (name == "protocol") {
      if (value.is_string()) {
        const std::string p = lower(value.get<std::string>());
        t = (p == "https") == w.tls || p == "http/1.1" || p == "http/1" ? Tri::Yes : Tri::No;
      }
    } else if (name == "query") {
      t = value.is_object() ? (value.empty() ? Tri::Yes : Tri::No) : Tri::May;
    } else if (name == "not") {
      const Tri inner = matchSets(value, w);
      t = inner == Tri::Yes ? Tri::No : inner == Tri::No ? Tri::Yes : Tri::May;
    }
    if (t == Tri::No) return Tri::No;
    may |= t == Tri::May;
  }
  return may ? Tri::May : Tri::Yes;
}

enum class Flow { Continue, Ended };

Flow undecided(Walk& w, std::string why) {
  w.reach.outcome = FrontReach::Outcome::Undecided;
  if (w.reach.why.empty()) w.reach.why = std::move(why);
  return Flow::Ended;
}

// Handlers that pass every request on, changing only headers, variables or the response on its
// way back.
bool passesOn(std::string_view kind) {
  static const std::set<std::string_view> kinds = {"vars",   "headers",   "encode",   "map",  "push",
                                                    "templates", "request_body", "tracing", "log_append",
                                                    "copy_response_headers"};
  return kinds.contains(kind);
}

// Handlers that answer every request reaching them.
bool answers(std::string_view kind) {
  static const std::set<std::string_view> kinds = {"static_response", "error", "acme_server", "metrics",
                                                    "copy_response",   "reverse_proxy", "file_server"};
  return kinds.contains(kind);
}

void applyRewrite(const json& h, Walk& w) {
  for (const auto& [key, value] : h.items()) {
    if (key == "handler") continue;
    if (key == "method") {
      w.methodKnown = value.is_string() && !hasPlaceholder(value.get<std::string>());
      if (w.methodKnown) w.method = value.get<std::string>();
      continue;
    }
    if (!w.pathKnown) continue;
    if (key == "strip_path_prefix" && value.is_string() && !hasPlaceholder(value.get<std::string>())) {
      const std::string prefix = value.get<std::string>();
      if (lower(w.path).starts_with(lower(prefix))) w.path.erase(0, prefix.size());
      if (!w.path.starts_with("/")) w.path.insert(0, "/");
    } else if (key == "strip_path_suffix" && value.is_string() && !hasPlaceholder(value.get<std::string>())) {
      const std::string suffix = value.get<std::string>();
      if (lower(w.path).ends_with(lower(suffix))) w.path.erase(w.path.size() - suffix.size());
    } else if (key == "uri" && value.is_string() && !hasPlaceholder(value.get<std::string>())) {
      const std::string uri = value.get<std::string>();
      if (uri.starts_with("/")) w.path = uri.substr(0, uri.find('?'));
      else if (!uri.starts_with("?")) w.pathKnown = false;
    } else {
      w.pathKnown = false;
    }
  }
}

Flow walkRoutes(const json& routes, Walk& w, int depth, bool top);

void answered(const json& h, Walk& w) {
  FrontReach& r = w.reach;
  r.outcome = FrontReach::Outcome::Answered;
  r.handler = h.value("handler", "");
  for (const json& u : h.value("upstreams", json::array())) {
    if (u.is_object() && u.contains("dial") && u["dial"].is_string()) r.upstreams.push_back(u["dial"].get<std::string>());
  }
  for (const json& p : h.value("trusted_proxies", json::array())) {
    if (p.is_string()) r.trustedProxies.push_back(p.get<std::string>());
  }
}

Flow runHandlers(const json& handlers, Walk& w, int depth) {
  if (!handlers.is_array()) return Flow::Continue;
  for (const json& h : handlers) {
    if (!h.is_object() || !h.contains("handler") || !h["handler"].is_string()) return undecided(w, "a handler without a kind");
    const std::string kind = h["handler"].get<std::string>();
    if (kind == "vars") {
      if (h.contains(kMarkVar)) {
        const json& m = h[std::string(kMarkVar)];
        w.reach.marks.push_back(m.is_string() ? m.get<std::string>() : m.dump());
      }
      continue;
    }
    if (passesOn(kind)) continue;
    if (kind == "rewrite") {
      applyRewrite(h, w);
      continue;
    }
    if (kind == "subroute") {
      if (walkRoutes(h.value("routes", json::array()), w, depth + 1, false) == Flow::Ended) return Flow::Ended;
      continue;
    }
    if (kind == "authentication" || (kind == "reverse_proxy" && h.contains("handle_response"))) {
      // A login check (forward_auth is a reverse_proxy that hands a good answer on): a request
      // it lets through goes on to the next handler.
      w.reach.gated = true;
      continue;
    }
    if (kind == "file_server" && h.value("pass_thru", false)) return undecided(w, "a file_server that passes misses on");
    if (answers(kind)) {
      answered(h, w);
      return Flow::Ended;
    }
    return undecided(w, fmt::format("the handler {}", kind));
  }
  return Flow::Continue;
}

// The way the matchers of a server's top-level route address its site: its host and the port
// ("example.com:3080", ":3080"). A path there may be a route's inside a site without a host
// (":3080 { handle_path /gateway … }" puts it at the top), so it is no part of the site's name.
std::string siteAddress(const json& route, int port) {
  std::string host;
  const json sets = route.value("match", json::array());
  if (sets.is_array() && !sets.empty() && sets[0].is_object()) {
    const json& s = sets[0];
    if (s.contains("host") && s["host"].is_array() && !s["host"].empty() && s["host"][0].is_string()) {
      host = s["host"][0].get<std::string>();
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
    }
  }
  return fmt::format("{}:{}", host, port);
}

Flow walkRoutes(const json& routes, Walk& w, int depth, bool top) {
  if (!routes.is_array()) return Flow::Continue;
  if (depth > kMaxDepth) return undecided(w, "routes nested too deep");
  for (const json& route : routes) {
    if (!route.is_object()) continue;
    const Tri m = route.contains("match") ? matchSets(route["match"], w) : Tri::Yes;
    if (m == Tri::No) continue;
    const std::string group = route.contains("group") && route["group"].is_string() ? route["group"].get<std::string>() : "";
    if (!group.empty() && w.groups.contains(group)) continue;
    const json handlers = route.value("handle", json::array());
    const bool terminal = route.value("terminal", false);
    if (m == Tri::May) {
      // A route that may run is harmless only when it passes every request on unchanged.
      bool harmless = !terminal && group.empty();
      for (const json& h : handlers) {
        harmless = harmless && h.is_object() && h.contains("handler") && h["handler"].is_string() &&
                   passesOn(h["handler"].get<std::string>());
      }
      if (!harmless) return undecided(w, fmt::format("a route whose matchers cannot be read here ({})", route["match"].dump()));
      continue;
    }
    if (!group.empty()) w.groups.insert(group);
    if (top && w.reach.entered.empty()) w.reach.entered = siteAddress(route, w.port);
    for (const json& set : route.value("match", json::array())) {
      if (!set.is_object() || !set.contains("path") || !set["path"].is_array()) continue;
      for (const json& p : set["path"]) {
        if (p.is_string()) w.reach.paths.push_back(p.get<std::string>());
      }
    }
    if (runHandlers(handlers, w, depth) == Flow::Ended) return Flow::Ended;
    if (terminal) {
      w.reach.outcome = FrontReach::Outcome::Unanswered;
      return Flow::Ended;
    }
  }
  return Flow::Continue;
}

// How well a listen address of Caddy's takes connections to the request's address and port: 2
// bound to that address, 1 to every address ("", 0.0.0.0, ::), 0 not at all. The kernel hands a
// connection to a listener of the highest rank.
int listenRank(const std::string& listen, const CaddyRequest& req) {
  std::string network = "tcp", address = listen;
  if (const std::size_t slash = listen.find('/'); slash != std::string::npos) {
    network = lower(listen.substr(0, slash));
    address = listen.substr(slash + 1);
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return 0;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string host = address.substr(0, colon);
  const std::string ports = address.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  const std::size_t dash = ports.find('-');
  const std::string lo = ports.substr(0, dash), hi = dash == std::string::npos ? lo : ports.substr(dash + 1);
  if (lo.empty() || hi.empty() || lo.find_first_not_of("0123456789") != std::string::npos ||
      hi.find_first_not_of("0123456789") != std::string::npos || lo.size() > 5 || hi.size() > 5) {
    return 0;
  }
  if (std::atoi(lo.c_str()) > req.port || std::atoi(hi.c_str()) < req.port) return 0;
  host = lower(host);
  std::string to = lower(req.address.empty() ? req.host : req.address);
  if (to == "localhost") to = "127.0.0.1";
  if (host == to || (to == "127.0.0.1" && host == "localhost")) return network == "tcp6" ? 0 : 2;
  if (host.empty() || host == "0.0.0.0") return network == "tcp6" ? 0 : 1;
  if (host == "::") return network == "tcp" ? 1 : 0;  // both families, unless tcp6 alone
  return 0;
}

int portOf(const std::string& listen) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string ports = listen.substr(colon + 1);
  if (ports.empty() || ports.find_first_not_of("0123456789") != std::string::npos || ports.size() > 5) return -1;
  return std::atoi(ports.c_str());
}

// Whether a listen address's port range holds `port`.
bool onPort(const std::string& listen, int port) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string ports = listen.substr(colon + 1);
  const std::size_t dash = ports.find('-');
  const std::string lo = ports.substr(0, dash), hi = dash == std::string::npos ? lo : ports.substr(dash + 1);
  const auto number = [](const std::string& n) {
    return !n.empty() && n.size() <= 5 && n.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!number(lo) || !number(hi)) return false;
  return std::atoi(lo.c_str()) <= port && port <= std::atoi(hi.c_str());
}

// The server settings that decide nothing about where a plain HTTP/1.1 request from 127.0.0.1 with
// no header but its Host goes: time limits, sizes, logs, metrics, the TLS settings read by
// speaksTls, and the client-address settings (its address is the connection's either way).
bool settingReadHere(std::string_view key) {
  static constexpr std::string_view kRead[] = {
      "listen", "routes", "errors", "logs", "tls_connection_policies", "automatic_https", "read_timeout",
      "read_header_timeout", "write_timeout", "idle_timeout", "keepalive_interval", "max_header_bytes",
      "strict_sni_host", "trusted_proxies", "client_ip_headers", "metrics", "experimental_http3", "allow_h2c",
      "listener_wrappers", "protocols"};
  return std::find(std::begin(kRead), std::end(kRead), key) != std::end(kRead);
}

// The server setting that this reading does not decide (its cause, with `why` for people), or empty:
// listener wrappers other than the place of TLS (an HTTP redirect, the PROXY protocol …) change
// what a connection meets before any route; protocols without "h1" take no HTTP/1.1 request;
// a setting not known here is not taken to change nothing.
std::string undecidedSetting(const json& server, int port, std::string& why) {
  if (server.contains("listener_wrappers")) {
    const json& wrappers = server["listener_wrappers"];
    std::vector<std::string> names;
    bool onlyTls = wrappers.is_array();
    for (const json& w : wrappers.is_array() ? wrappers : json::array()) {
      const std::string name = w.is_object() && w.contains("wrapper") && w["wrapper"].is_string()
                                   ? w["wrapper"].get<std::string>()
                                   : w.dump();
      onlyTls = onlyTls && name == "tls";
      names.push_back(name);
    }
    if (!onlyTls) {
      why = fmt::format("the servers options give port {} the listener_wrappers {}, which act on a connection before "
                        "any site does",
                        port, fmt::format("{}", fmt::join(names, ", ")));
      return "listener_wrappers";
    }
  }
  if (server.contains("protocols")) {
    const json& protocols = server["protocols"];
    std::vector<std::string> names;
    bool h1 = false;
    for (const json& p : protocols.is_array() ? protocols : json::array()) {
      const std::string name = p.is_string() ? p.get<std::string>() : p.dump();
      h1 = h1 || name == "h1";
      names.push_back(name);
    }
    if (!h1) {
      why = fmt::format("the servers options give port {} the protocols {}, without h1, so it takes no HTTP/1.1 "
                        "request",
                        port, names.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(names, ", ")));
      return "protocols";
    }
  }
  for (const auto& [key, value] : server.items()) {
    if (settingReadHere(key)) continue;
    why = fmt::format("the server setting {} cannot be read here", key);
    return "setting";
  }
  return "";
}

// A host and port as a Host header writes them: "example.com:3080", "[::1]:3080".
std::string hostPortText(std::string_view host, int port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Whether Caddy makes the server speak TLS (its automatic HTTPS at start-up); `why` names a host
// that does it. Null when that cannot be told.
std::optional<bool> speaksTls(const json& server, int httpPort, int httpsPort, int port, std::string& why,
                              std::string& cause, std::string& tlsHost) {
  if (server.contains("tls_connection_policies") && !server["tls_connection_policies"].is_null()) {
    why = "a site of it sets up TLS";
    cause = "tls";
    return true;
  }
  const json autoHttps = server.value("automatic_https", json::object());
  if (autoHttps.is_object() && autoHttps.value("disable", false)) return false;
  const json listens = server.value("listen", json::array());
  bool otherThanHttp = false, otherThanHttps = false;
  for (const json& l : listens) {
    if (!l.is_string()) return std::nullopt;
    const int p = portOf(l.get<std::string>());
    otherThanHttp |= p != httpPort;
    otherThanHttps |= p != httpsPort;
  }
  if (!otherThanHttp) return false;
  if (!otherThanHttps) {
    why = fmt::format("https_port {} in the global options", httpsPort);
    cause = "https_port";
    return true;
  }
  std::set<std::string> skip;
  if (autoHttps.is_object() && autoHttps.contains("skip") && autoHttps["skip"].is_array()) {
    for (const json& s : autoHttps["skip"]) {
      if (s.is_string()) skip.insert(s.get<std::string>());
    }
  }
  for (const json& route : server.value("routes", json::array())) {
    if (!route.is_object() || !route.contains("match") || !route["match"].is_array()) continue;
    for (const json& set : route["match"]) {
      if (!set.is_object() || !set.contains("host") || !set["host"].is_array()) continue;
      for (const json& h : set["host"]) {
        if (!h.is_string()) return std::nullopt;
        const std::string host = h.get<std::string>();
        if (hasPlaceholder(host)) return std::nullopt;
        if (!skip.contains(host)) {
          why = hostPortText(host, port);
          cause = "host";
          tlsHost = lower(host);
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

FrontReach followRequest(std::string_view adaptedJson, const CaddyRequest& request) {
  FrontReach reach;
  const json j = json::parse(adaptedJson, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return reach;
  const json::json_pointer at("/apps/http");
  if (!j.contains(at) || !j.at(at).is_object()) return reach;
  const json& http = j.at(at);
  const json servers = http.value("servers", json::object());
  if (!servers.is_object()) return reach;
  // The servers whose listeners the kernel hands connections to the request's address to (those
  // of the best rank: bound to that address before bound to every address), and the listen
  // addresses on its port that take none.
  std::vector<const json*> taking;
  int best = 0;
  for (const auto& [name, server] : servers.items()) {
    if (!server.is_object()) continue;
    int rank = 0;
    std::vector<std::string> others;
    for (const json& l : server.value("listen", json::array())) {
      if (!l.is_string()) continue;
      const std::string listen = l.get<std::string>();
      if (const int r = listenRank(listen, request); r > 0) rank = std::max(rank, r);
      else if (onPort(listen, request.port)) others.push_back(listen);
    }
    if (rank == 0) {
      reach.listens.insert(reach.listens.end(), others.begin(), others.end());
      continue;
    }
    if (rank > best) taking.clear();
    if (rank >= best) taking.push_back(&server);
    best = std::max(best, rank);
  }
  if (taking.empty()) return reach;
  if (taking.size() > 1) {
    // Each server opens its own listener of the same rank; the kernel shares connections out
    // between listeners of one address.
    reach.outcome = FrontReach::Outcome::Undecided;
    reach.cause = "servers";
    reach.listens.clear();
    for (const json* server : taking) {
      for (const json& l : server->value("listen", json::array())) {
        if (l.is_string() && listenRank(l.get<std::string>(), request) == best) reach.listens.push_back(l.get<std::string>());
      }
    }
    reach.why = fmt::format("more than one of Caddy's servers takes connections to {}:{} ({}), and the kernel shares "
                            "them out between those servers",
                            request.address.empty() ? request.host : request.address, request.port,
                            fmt::format("{}", fmt::join(reach.listens, ", ")));
    return reach;
  }
  reach.listens.clear();
  const json& chosen = *taking.front();
  if (std::string why, cause = undecidedSetting(chosen, request.port, why); !cause.empty()) {
    reach.outcome = FrontReach::Outcome::Undecided;
    reach.cause = std::move(cause);
    reach.why = std::move(why);
    return reach;
  }
  const int httpPort = http.value("http_port", 80);
  const int httpsPort = http.value("https_port", 443);
  std::string why, cause, tlsHost;
  const std::optional<bool> tls = speaksTls(chosen, httpPort, httpsPort, request.port, why, cause, tlsHost);
  if (!tls) {
    reach.outcome = FrontReach::Outcome::Undecided;
    reach.why = "host names Caddy fills in when it starts";
    return reach;
  }
  const std::string hostPort = hostPortText(request.host, request.port);
  if (*tls != request.tls) {
    // The sites that server holds, as a request in its own protocol meets them, name the cause.
    FrontReach other;
    const std::string host = tlsHost.empty() ? lower(request.host) : tlsHost;
    const std::string header = hostPortText(host, request.port);
    Walk w{host, header, request.path, true, "GET", true, *tls, request.port, {}, other};
    walkRoutes(chosen.value("routes", json::array()), w, 0, true);
    reach.marks = std::move(other.marks);
    reach.outcome = FrontReach::Outcome::Https;
    reach.why = *tls ? why : "a server that speaks plain HTTP";
    reach.cause = *tls ? cause : "";
    return reach;
  }
  Walk w{lower(request.host), hostPort, request.path, true, "GET", true,
         request.tls, request.port, {}, reach};
  reach.outcome = FrontReach::Outcome::Unanswered;
  walkRoutes(chosen.value("routes", json::array()), w, 0, true);
  return reach;
}

FrontReach followFrontRequest(std::string_view adaptedJson, std::string_view path) {
  CaddyRequest request;
  request.path = path;
  return followRequest(adaptedJson, request);
}

namespace {

// The Hosts the front's requests name, each on a connection to 127.0.0.1:3080: the address
// itself (app create's self-test, the domain commands' liveness test), and localhost (magic-fix's
// chat-route probe).
constexpr const char* kFrontHosts[] = {"127.0.0.1", "localhost"};

// A request for http://<host>:3080<path> on a connection to 127.0.0.1.
CaddyRequest frontRequest(std::string_view host, std::string_view path) {
  return CaddyRequest{std::string(host), kFrontPort, std::string(path), false, "127.0.0.1"};
}

std::string frontUrl(std::string_view host, std::string_view path) {
  return fmt::format("http://{}:{}{}", host, kFrontPort, path);
}

}  // namespace

const CaddyFront::Pick* CaddyFront::pick(std::string_view path) const {
  if (!known) return nullptr;
  if (auto it = picks.find(path); it != picks.end()) return &it->second;
  if (auto it = picks.find("/"); it != picks.end()) return &it->second;
  return picks.empty() ? nullptr : &picks.begin()->second;
}

namespace {

// What `caddy adapt` made of a text: the JSON, or Caddy's first error line where it refused it
// (both empty when Caddy could not run).
struct Adapted {
  std::optional<std::string> json;
  std::string refusal;
};

// `caddy adapt` of a text staged beside the live file (in a held private folder, CheckFolder,
// where that folder may not be written), run with `options` (the service's placeholders). The caller holds the Caddyfile's lock, under which a
// copy beside the live file that a killed run left is swept. Caddy's complaint names the live file
// in place of the copy.
Adapted adaptScratch(const std::string& livePath, const std::string& text, const base::RunOptions& options) {
  const auto adapt = [&livePath, &options](const std::string& file) -> Adapted {
    try {
      const base::RunResult r = base::run({"caddy", "adapt", "--config", file, "--adapter", "caddyfile"}, options);
      if (r.ok()) return {r.out, ""};
      if (r.exitCode < 0) return {};
      std::string refusal = caddyErrorLine(r.out + "\n" + r.err);
      for (std::size_t at = refusal.find(file); at != std::string::npos; at = refusal.find(file, at + livePath.size())) {
        refusal.replace(at, file.size(), livePath);
      }
      return {std::nullopt, std::move(refusal)};
    } catch (const std::exception&) {
      return {};
    }
  };
  try {
    base::StagedFile staged(livePath, text, 0600, base::WriteOptions{.fsync = false});
    return adapt(staged.tempPath());
  } catch (const std::exception&) {
  }
  try {
    const CheckFolder dir;
    const std::string copy = dir.path() + "/Caddyfile";
    base::atomicWrite(copy, text, 0600, {.fsync = false});
    return adapt(copy);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

namespace {

// An environment placeholder of the text ("{$NAME}", "{$NAME:default}"), the line it is on and its
// default.
struct EnvPlaceholder {
  std::string name;
  int line = 0;
  std::string fallback;  // what Caddy writes where the variable is unset ("" without a default)
};

// The environment placeholders that can move where Caddy sends the front's requests, in the order
// written: those in site addresses, in "bind", in the global listener options (http_port,
// https_port, default_bind, auto_https, servers), and in the matchers and handlers of the sites
// that may serve port 3080 (a site whose address names that port, has a placeholder, or has no
// port while the global options set http_port or https_port), of snippets and of other blocks.
// Comments never count, nor the other global options (email, storage, logs …), a site's log and
// tls settings, or the credentials of a basic_auth block.
std::vector<EnvPlaceholder> envPlaceholders(std::string_view text) {
  const CaddyfileDoc doc{std::string(text)};
  const auto& t = doc.tokens();
  std::vector<bool> counts(t.size(), true);
  const auto skip = [&](int from, int to) {
    for (int k = std::max(from, 0); k <= to && k < static_cast<int>(t.size()); ++k) counts[k] = false;
  };
  bool portOptions = false;
  if (const int g = doc.globalBlock(); g >= 0) {
    const CaddyTopBlock& b = doc.layout().blocks[g];
    skip(b.open, b.close < 0 ? static_cast<int>(t.size()) - 1 : b.close);
    static const std::set<std::string> listener = {"http_port", "https_port", "default_bind", "auto_https", "servers"};
    for (const CaddyDirective& d : doc.globalOptions()) {
      if (!listener.contains(t[d.first].text)) continue;
      portOptions = portOptions || t[d.first].text == "http_port" || t[d.first].text == "https_port";
      for (int k = d.first; k <= d.last; ++k) counts[k] = true;
    }
  }
  // Inside a block that counts: a directive's tokens, except those that cannot move a request.
  const std::function<void(const std::vector<CaddyDirective>&)> settings = [&](const std::vector<CaddyDirective>& ds) {
    for (const CaddyDirective& d : ds) {
      const std::string& name = t[d.first].text;
      if (name == "log" || name == "tls") {
        skip(d.first, d.last);
      } else if (name == "basic_auth" || name == "basicauth") {
        // Its matcher counts; the credentials inside its block do not.
        for (int k = d.first; k <= d.last; ++k) {
          if (!isOpenBrace(t[k])) continue;
          skip(k + 1, d.last - 1);
          break;
        }
      } else {
        settings(doc.inner(d));
      }
    }
  };
  for (const CaddySite& site : doc.sites()) {
    const CaddyTopBlock& b = doc.layout().blocks[site.block];
    const bool front = std::any_of(site.addresses.begin(), site.addresses.end(), [&](const std::string& a) {
      if (servesFrontPort(a) || a.find("{$") != std::string::npos) return true;
      std::string_view hp = a;
      if (const std::size_t scheme = hp.find("://"); scheme != std::string_view::npos) hp.remove_prefix(scheme + 3);
      hp = hp.substr(0, hp.find('/'));
      const std::size_t colon = hp.rfind(':');
      const bool port = colon != std::string_view::npos && (hp.rfind(']') == std::string_view::npos || colon > hp.rfind(']'));
      return portOptions && !port;
    });
    if (!front) {
      // Only its addresses and binds count.
      skip(b.open, b.close < 0 ? static_cast<int>(t.size()) - 1 : b.close);
      for (const CaddyDirective& d : site.directives) {
        if (t[d.first].text != "bind") continue;
        for (int k = d.first; k <= d.last; ++k) counts[k] = true;
      }
      continue;
    }
    settings(site.directives);
  }
  // Snippets and other blocks: their top-level log and tls settings aside.
  for (const CaddyTopBlock& b : doc.layout().blocks) {
    if (b.kind != CaddyBlockKind::Snippet && b.kind != CaddyBlockKind::Other) continue;
    if (b.open < 0 || b.close < 0) continue;
    std::vector<CaddyDirective> ds;
    for (int k = b.open + 1; k < b.close; ++k) {
      if (!t[k].startsLine) continue;
      CaddyDirective d;
      d.first = k;
      d.last = lastTokenOfLine(t, k);
      if (isOpenBrace(t[d.last])) {
        const std::vector<int> close = matchingCloseBraces(t);
        if (close[d.last] > 0) d.last = close[d.last];
      }
      ds.push_back(d);
      k = d.last;
    }
    settings(ds);
  }

  std::vector<EnvPlaceholder> out;
  std::size_t k = 0;
  for (std::size_t at = text.find("{$"); at != std::string_view::npos; at = text.find("{$", at + 2)) {
    const std::size_t end = text.find_first_of(":}", at + 2);
    if (end == std::string_view::npos) break;
    if (end == at + 2) continue;
    // The token that holds it; none inside a comment.
    while (k < t.size() && t[k].end <= at) ++k;
    if (k >= t.size() || t[k].begin > at || !counts[k]) continue;
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    std::string fallback;
    if (text[end] == ':') {
      const std::size_t close = text.find('}', end);
      fallback = text.substr(end + 1, close == std::string_view::npos ? std::string_view::npos : close - end - 1);
    }
    out.push_back({std::string(text.substr(at + 2, end - at - 2)), line, std::move(fallback)});
  }
  return out;
}

// What Caddy writes in place of the placeholder with the variables `values`: the variable's value
// where it is set, else the default.
std::string substituted(const std::map<std::string, std::string>& values, const EnvPlaceholder& p) {
  const auto it = values.find(p.name);
  return it == values.end() ? p.fallback : it->second;
}

// Whether a restart of Caddy's running service would make Caddy write something else in place of
// the placeholder than the running Caddy did; never where the reading of the start cannot tell it.
bool changedSinceStart(const host::ServiceEnvironment& env, const EnvPlaceholder& p) {
  if (!env.atStart) return false;
  if (!env.atStart->values.contains(p.name) && !env.atStart->complete) return false;
  return substituted(env.values, p) != substituted(env.atStart->values, p);
}

// Why Caddy's service may read a placeholder that can move the front otherwise than this process
// does, or empty. The service is the one whose command line names the file (a user's unit first),
// with the environment it runs with, else the one systemd would give it. Where it runs and a
// restart would give a placeholder another value (its unit or the manager's environment changed
// since), the Caddy serving after a command that restarts it, or after any later restart, is not
// the one read: it is to be restarted first. Where no unit names the file, Caddy reads it only
// through vandu's own reloads, with this process's environment. What the service's variables hold
// is never shown: one may be a secret.
struct PlaceholderDifference {
  std::string why;  // empty: none
  std::string remedy;
};
PlaceholderDifference placeholderDifference(const host::ServiceEnvironment& env, const std::string& text) {
  if (!env.found) return {};
  const std::vector<EnvPlaceholder> placeholders = envPlaceholders(text);
  for (const EnvPlaceholder& p : placeholders) {
    if (changedSinceStart(env, p)) {
      const std::string restart = env.system ? host::sudoSystemctlShell({"restart", env.unit})
                                             : host::systemctlUserShell({"restart", env.unit});
      return {fmt::format("Caddy's service ({}) was changed since Caddy started: {{${}}} on line {} would have another "
                          "value after a restart",
                          env.unit, p.name, p.line),
              fmt::format("restart Caddy ({})", restart)};
    }
  }
  for (const EnvPlaceholder& p : placeholders) {
    // The value is written into the file, never asked of the owner's shell: it may be one only
    // Caddy's service should hold.
    const std::string remedy = fmt::format("write the Caddyfile without the placeholder {{${}}} on line {} (the value "
                                           "Caddy should use written in its place)",
                                           p.name, p.line);
    if (!env.values.contains(p.name) && !env.complete) {
      return {fmt::format("the Caddyfile uses {{${}}} on line {}, and the environment of Caddy's service ({}) cannot "
                          "all be read here",
                          p.name, p.line, env.unit),
              remedy};
    }
    // What Caddy writes counts, not how it got there: a value equal to the placeholder's default
    // reads as the default does where the other side leaves the variable unset.
    std::map<std::string, std::string> own;
    if (const char* mine = std::getenv(p.name.c_str()); mine != nullptr) own.emplace(p.name, mine);
    if (substituted(env.values, p) != substituted(own, p)) {
      return {fmt::format("the Caddyfile uses {{${}}} on line {}, which Caddy's service ({}) sets otherwise than this "
                          "process's environment",
                          p.name, p.line, env.unit),
              remedy};
    }
  }
  return {};
}

// An address without its scheme and path, in lower case: "localhost:3080".
std::string hostAndPort(std::string_view a) {
  if (const std::size_t scheme = a.find("://"); scheme != std::string_view::npos) a.remove_prefix(scheme + 3);
  return lower(a.substr(0, a.find('/')));
}

// The sites written in the file with an address on port 3080 (indices into the doc's sites).
std::vector<int> frontPortSiteIndices(const CaddyfileDoc& doc) {
  std::vector<int> out;
  for (int k = 0; k < static_cast<int>(doc.sites().size()); ++k) {
    const CaddySite& s = doc.sites()[k];
    if (std::any_of(s.addresses.begin(), s.addresses.end(), [](const std::string& a) { return servesFrontPort(a); })) {
      out.push_back(k);
    }
  }
  return out;
}

// Those sites as written, joined by "and".
std::string frontPortSites(const CaddyfileDoc& doc) {
  std::string out;
  for (int k : frontPortSiteIndices(doc)) out += (out.empty() ? "" : " and ") + writtenSite(doc, doc.sites()[k]);
  return out;
}

// The import lines at the top level of the file ("import front.caddy"), joined by "and".
std::string topLevelImports(const CaddyfileDoc& doc) {
  const auto& t = doc.tokens();
  std::string out;
  int depth = 0;
  for (int k = 0; k < static_cast<int>(t.size()); ++k) {
    if (isOpenBrace(t[k])) ++depth;
    else if (isCloseBrace(t[k]) && depth > 0) --depth;
    else if (depth == 0 && t[k].startsLine && !t[k].quote && t[k].text == "import") {
      std::string line;
      for (int j = k; j <= lastTokenOfLine(t, k); ++j) line += (line.empty() ? "" : " ") + t[j].text;
      out += fmt::format("{}\"{}\"", out.empty() ? "" : " and ", line);
    }
  }
  return out;
}

// What makes the server HTTPS, for people: "for localhost:3080" (a host name of it), "https_port
// 3080 in the global options", "a site of it sets up TLS".
std::string httpsReason(const FrontReach& reach) {
  return reach.cause == "host" || reach.cause.empty() ? "for " + reach.why : reach.why;
}

// The site of the file a marker names, or -1.
int markedSite(const CaddyfileDoc& doc, const std::vector<std::string>& marks) {
  if (marks.empty()) return -1;
  const std::string& m = marks.back();
  const int site = m.size() > 1 && m[0] == 's' ? std::atoi(m.c_str() + 1) : -1;
  return site >= 0 && site < static_cast<int>(doc.sites().size()) ? site : -1;
}

// The top-level block of site `site` the request went into last (its marker "s<site>d<i>"), or -1.
int markedBlock(const CaddyfileDoc& doc, int site, const std::vector<std::string>& marks) {
  if (site < 0) return -1;
  const std::string prefix = fmt::format("s{}d", site);
  for (auto m = marks.rbegin(); m != marks.rend(); ++m) {
    if (!m->starts_with(prefix)) continue;
    const int block = std::atoi(m->c_str() + prefix.size());
    return block >= 0 && block < static_cast<int>(doc.sites()[site].directives.size()) ? block : -1;
  }
  return -1;
}

// A change of the owner's file that vandu may suggest: what it is for people, the file so changed,
// and what stands in the way, named as written, for when Caddy's reading shows it would not do.
struct Remedy {
  std::string change;
  std::string edited;
  std::string blocker;
};

// Bytes [begin, end) of a text and what goes in their place.
struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string with;
};

std::string spliced(std::string text, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  for (const Splice& s : splices) text.replace(s.begin, s.end - s.begin, s.with);
  return text;
}

// The splice that writes a site's addresses as `addresses`.
Splice addressSplice(const CaddyfileDoc& doc, const CaddySite& site, const std::vector<std::string>& addresses) {
  const auto& t = doc.tokens();
  const int open = doc.layout().blocks[site.block].open;
  std::string with;
  for (const std::string& a : addresses) with += (with.empty() ? "" : ", ") + a;
  return {t[firstKeyToken(doc, site)].begin, t[open - 1].end, with};
}

std::string joinedChanges(const std::vector<std::string>& changes) {
  std::string out;
  for (std::size_t i = 0; i < changes.size(); ++i) out += (i == 0 ? "" : i + 1 == changes.size() ? " and " : "; ") + changes[i];
  return out;
}

// The addresses the front's requests come to: http://127.0.0.1:3080 and http://localhost:3080.
std::vector<std::string> localFrontAddresses() {
  return {fmt::format("http://127.0.0.1:{}", kFrontPort), fmt::format("http://localhost:{}", kFrontPort)};
}

// The front's site written for plain HTTP: the addresses on port 3080 of the sites `sites` with
// "http://" before them, and their own "tls" lines taken out. With `addLocal` (the one site on the
// port), an address with a host name gets http://127.0.0.1:3080 and http://localhost:3080 beside it.
std::optional<Remedy> plainHttpRemedy(const CaddyfileDoc& doc, const std::vector<int>& sites, bool addLocal) {
  const auto& t = doc.tokens();
  std::vector<Splice> splices;
  std::vector<std::string> changes;
  std::string blocker;
  for (int k : sites) {
    const CaddySite& s = doc.sites()[k];
    std::vector<std::string> out;
    bool changed = false;
    for (const std::string& a : s.addresses) {
      if (!servesFrontPort(a) || lower(a).starts_with("http://")) {
        out.push_back(a);
        continue;
      }
      const std::string plain = "http://" + (lower(a).starts_with("https://") ? a.substr(8) : a);
      std::string written = plain;
      out.push_back(plain);
      changed = true;
      for (const std::string& local : localFrontAddresses()) {
        if (!addLocal || hostAndPort(a).starts_with(":")) break;
        const bool there = std::any_of(s.addresses.begin(), s.addresses.end(), [&](const std::string& o) {
          return hostAndPort(o) == hostAndPort(local) && addressPathStart(o) == std::string::npos;
        });
        if (there || hostAndPort(a) == hostAndPort(local)) continue;
        out.push_back(local);
        written += ", " + local;
      }
      changes.push_back(fmt::format("in {}, write the address \"{}\" as \"{}\"", writtenSite(doc, s), a, written));
    }
    for (const CaddyDirective& d : s.directives) {
      if (t[d.first].quote || t[d.first].text != "tls" || !d.wholeLines()) continue;
      splices.push_back({d.begin, d.end, ""});
      changes.push_back(fmt::format("take {} out of {}", writtenDirective(doc, d), writtenSite(doc, s)));
      changed = true;
    }
    if (!changed) continue;
    splices.push_back(addressSplice(doc, s, out));
    blocker += (blocker.empty() ? "" : " and ") + writtenSite(doc, s);
  }
  if (splices.empty()) return std::nullopt;
  return Remedy{joinedChanges(changes), spliced(doc.text(), splices), blocker};
}

// Whether a site asks Caddy for TLS on port 3080: an address there with "https://", or with a host
// name and no scheme, or a "tls" line of its own.
bool asksForTls(const CaddyfileDoc& doc, const CaddySite& s) {
  for (const std::string& a : s.addresses) {
    if (!servesFrontPort(a)) continue;
    const std::string l = lower(a);
    if (l.starts_with("https://") || (l.find("://") == std::string::npos && !l.starts_with(":"))) return true;
  }
  return std::any_of(s.directives.begin(), s.directives.end(), [&](const CaddyDirective& d) {
    return !doc.tokens()[d.first].quote && doc.tokens()[d.first].text == "tls";
  });
}

// The global option `name` taken out of the global options block.
std::optional<Remedy> withoutGlobalOption(const CaddyfileDoc& doc, std::string_view name) {
  for (const CaddyDirective& d : doc.globalOptions()) {
    if (doc.tokens()[d.first].text != name || !d.wholeLines()) continue;
    const std::string written = writtenDirective(doc, d);
    return Remedy{fmt::format("take {} out of the global options", written), spliced(doc.text(), {{d.begin, d.end, ""}}),
                  fmt::format("{} in the global options", written)};
  }
  return std::nullopt;
}

// The global "servers" options that apply to port 3080 (none named, or one naming that port)
// with their `name` settings taken out ("listener_wrappers"), or given h1 ("protocols").
std::optional<Remedy> serversOptionRemedy(const CaddyfileDoc& doc, std::string_view name) {
  const auto& t = doc.tokens();
  std::vector<Splice> splices;
  std::vector<std::string> changes;
  std::string blocker;
  for (const CaddyDirective& d : doc.globalOptions()) {
    if (t[d.first].text != "servers") continue;
    bool ours = true;
    for (int k = d.first + 1; k <= d.last && !isOpenBrace(t[k]); ++k) ours = servesFrontPort(t[k].text);
    if (!ours) continue;
    for (const CaddyDirective& in : doc.inner(d)) {
      if (t[in.first].text != name) continue;
      if (name == "protocols") {
        splices.push_back({t[in.last].end, t[in.last].end, " h1"});
        changes.push_back(fmt::format("add h1 to {} in the global \"servers\" options", writtenDirective(doc, in)));
      } else if (in.wholeLines()) {
        splices.push_back({in.begin, in.end, ""});
        changes.push_back(fmt::format("take {} out of the global \"servers\" options", writtenDirective(doc, in)));
      } else {
        continue;
      }
      blocker += (blocker.empty() ? "" : " and ") + fmt::format("{} in the global \"servers\" options", writtenDirective(doc, in));
    }
  }
  if (splices.empty()) return std::nullopt;
  return Remedy{joinedChanges(changes), spliced(doc.text(), splices), blocker};
}

// The "bind" lines of the sites on port 3080: taken out (`add` empty), or given `add`.
std::optional<Remedy> bindRemedy(const CaddyfileDoc& doc, const std::string& add) {
  const auto& t = doc.tokens();
  std::vector<Splice> splices;
  std::vector<std::string> changes;
  std::string blocker;
  for (int k : frontPortSiteIndices(doc)) {
    const CaddySite& s = doc.sites()[k];
    for (const CaddyDirective& d : s.directives) {
      if (t[d.first].quote || t[d.first].text != "bind") continue;
      if (add.empty()) {
        if (!d.wholeLines()) continue;
        splices.push_back({d.begin, d.end, ""});
        changes.push_back(fmt::format("take {} out of {}", writtenDirective(doc, d), writtenSite(doc, s)));
      } else {
        splices.push_back({t[d.last].end, t[d.last].end, " " + add});
        changes.push_back(fmt::format("add {} to {} of {}", add, writtenDirective(doc, d), writtenSite(doc, s)));
      }
      blocker += (blocker.empty() ? "" : " and ") + fmt::format("{} with {}", writtenSite(doc, s), writtenDirective(doc, d));
    }
  }
  if (splices.empty() && !add.empty()) {
    for (const CaddyDirective& d : doc.globalOptions()) {
      if (t[d.first].text != "default_bind") continue;
      splices.push_back({t[d.last].end, t[d.last].end, " " + add});
      changes.push_back(fmt::format("add {} to {} in the global options", add, writtenDirective(doc, d)));
      blocker = fmt::format("{} in the global options", writtenDirective(doc, d));
    }
  }
  if (splices.empty()) return std::nullopt;
  return Remedy{joinedChanges(changes), spliced(doc.text(), splices), blocker};
}

// The addresses http://127.0.0.1:3080 and http://localhost:3080 that site `s` lacks, added to it
// (by host and port), or nothing when it has both.
std::optional<Remedy> localAddressesRemedy(const CaddyfileDoc& doc, const CaddySite& s) {
  std::vector<std::string> out = s.addresses, added;
  for (const std::string& local : localFrontAddresses()) {
    if (std::none_of(s.addresses.begin(), s.addresses.end(), [&](const std::string& o) { return hostAndPort(o) == hostAndPort(local); })) {
      out.push_back(local);
      added.push_back(fmt::format("\"{}\"", local));
    }
  }
  if (added.empty()) return std::nullopt;
  return Remedy{fmt::format("add {} to the addresses of {}", fmt::format("{}", fmt::join(added, " and ")), writtenSite(doc, s)),
                spliced(doc.text(), {addressSplice(doc, s, out)}), writtenSite(doc, s)};
}

// Why a request for `request` reaches no site of the file; the change the owner can make, where it
// is one of the file (checked by the caller before it is given), else what to do in `pick.remedy`.
std::optional<Remedy> explainNoSite(const CaddyfileDoc& doc, const FrontReach& reach, const std::string& request,
                                    CaddyFront::Pick& pick) {
  const int site = markedSite(doc, reach.marks);
  const std::string front = fmt::format(":{}", kFrontPort);
  const std::vector<int> onPort = frontPortSiteIndices(doc);
  const std::string sites = onPort.empty() ? fmt::format("the sites on port {}", kFrontPort) : frontPortSites(doc);
  switch (reach.outcome) {
    case FrontReach::Outcome::Https: {
      pick.why = fmt::format("Caddy serves port {} over HTTPS ({}), so a request for {} reaches no site", kFrontPort,
                             httpsReason(reach), request);
      std::optional<Remedy> r;
      if (reach.cause == "https_port") {
        r = withoutGlobalOption(doc, "https_port");
      } else {
        // The site whose host name makes the port HTTPS (the request met it over TLS), else the
        // sites on the port that ask for TLS, else the site the request went into, else them all.
        std::vector<int> tlsSites;
        for (int k : onPort) {
          if (asksForTls(doc, doc.sites()[k])) tlsSites.push_back(k);
        }
        const std::vector<int> targets = reach.cause == "host" && site >= 0 ? std::vector<int>{site}
                                         : !tlsSites.empty()                ? tlsSites
                                         : site >= 0                        ? std::vector<int>{site}
                                                                            : onPort;
        r = plainHttpRemedy(doc, targets, onPort.size() == 1);
        if (r && (reach.cause == "host" || !tlsSites.empty())) {
          r->blocker += fmt::format(", whose address makes port {} HTTPS,", kFrontPort);
        }
      }
      if (!r) pick.remedy = fmt::format("serve port {} as plain HTTP: write {} so by hand", kFrontPort, sites);
      return r;
    }
    case FrontReach::Outcome::Undecided: {
      pick.why = fmt::format("which site Caddy sends a request for {} to cannot be told here: {}", request, reach.why);
      std::optional<Remedy> r;
      if (reach.cause == "servers") {
        r = bindRemedy(doc, "");
        pick.remedy = fmt::format("give {} the same bind addresses by hand, so that one server of Caddy's serves "
                                  "port {}",
                                  sites, kFrontPort);
      } else if (reach.cause == "listener_wrappers" || reach.cause == "protocols") {
        r = serversOptionRemedy(doc, reach.cause);
        pick.remedy = fmt::format("change the {} of the global \"servers\" options that apply to port {} by hand",
                                  reach.cause, kFrontPort);
      } else {
        pick.remedy = "add the route to the front's site by hand";
      }
      return r;
    }
    case FrontReach::Outcome::NoServer: {
      pick.why = fmt::format("nothing of Caddy's listens on 127.0.0.1:{}: port {} is bound to {} only", kFrontPort,
                             kFrontPort, fmt::format("{}", fmt::join(reach.listens, ", ")));
      pick.remedy = fmt::format("give {} the bind address 127.0.0.1 by hand", sites);
      return bindRemedy(doc, "127.0.0.1");
    }
    default:
      break;
  }
  if (!reach.entered.empty()) {
    const std::string imports = topLevelImports(doc);
    pick.why = fmt::format("Caddy sends a request for {} to a site that is not written in the Caddyfile itself (it "
                           "comes from {})",
                           request, imports.empty() ? std::string("an import") : imports);
    pick.remedy = fmt::format("add the route by hand to that site where it is written (what {} brings in)",
                              imports.empty() ? std::string("the import") : imports);
    return std::nullopt;
  }
  pick.why = fmt::format("no site of the Caddyfile takes a request for {} (its sites on port {} are for other host "
                         "names or paths)",
                         request, kFrontPort);
  pick.remedy = fmt::format("add a site for the front: \"{} {{\", its directives and \"}}\"", front);
  for (int k : onPort) {
    const CaddySite& s = doc.sites()[k];
    for (const std::string& a : s.addresses) {
      if (!servesFrontPort(a)) continue;
      if (const std::size_t path = addressPathStart(a); path != std::string::npos) {
        // Caddy sends such a site only the requests for its path.
        std::vector<std::string> out = s.addresses;
        std::replace(out.begin(), out.end(), a, a.substr(0, path));
        return Remedy{fmt::format("in {}, write the address \"{}\" without its path, as \"{}\"", writtenSite(doc, s), a,
                                  a.substr(0, path)),
                      spliced(doc.text(), {addressSplice(doc, s, out)}),
                      fmt::format("{}, whose address takes only the path {}", writtenSite(doc, s), a.substr(path))};
      }
      if (hostAndPort(a).starts_with(":")) continue;
      if (std::optional<Remedy> r = localAddressesRemedy(doc, s)) return r;
    }
  }
  return std::nullopt;
}

// The sites' markers in a copy of the text: one right after each site's opening brace, and one in
// each of its top-level handle and handle_path blocks ("s<site>d<directive>"), inserted from the
// end up so the offsets hold. (Caddy keeps those blocks in the order written, so a route written
// after one the request goes into would not be reached; route blocks come after them whatever the
// order.) Nothing when a site is never closed.
std::optional<std::string> markedText(const CaddyfileDoc& doc) {
  std::string marked = doc.text();
  const auto& t = doc.tokens();
  std::vector<std::pair<std::size_t, std::string>> markers;
  for (int k = 0; k < static_cast<int>(doc.sites().size()); ++k) {
    const CaddySite& site = doc.sites()[k];
    const CaddyTopBlock& b = doc.layout().blocks[site.block];
    if (b.close < 0) return std::nullopt;
    markers.emplace_back(t[b.open].end, fmt::format("\nvars {} s{}\n", kMarkVar, k));
    for (int i = 0; i < static_cast<int>(site.directives.size()); ++i) {
      const CaddyDirective& d = site.directives[i];
      const std::string& name = t[d.first].text;
      if (t[d.first].quote || (name != "handle" && name != "handle_path")) continue;
      for (int j = d.first + 1; j <= d.last; ++j) {
        if (!isOpenBrace(t[j])) continue;
        markers.emplace_back(t[j].end, fmt::format("\nvars {} s{}d{}\n", kMarkVar, k, i));
        break;
      }
    }
  }
  std::sort(markers.begin(), markers.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, marker] : markers) marked.insert(at, marker);
  return marked;
}

// The request a site address stands for (its host, port and path; over TLS where Caddy serves it
// so), or nothing for an address without one host (":3080", "*.example.com", a placeholder).
std::optional<CaddyRequest> addressRequest(std::string_view a) {
  std::string scheme;
  if (const std::size_t at = a.find("://"); at != std::string_view::npos) {
    scheme = lower(a.substr(0, at));
    a.remove_prefix(at + 3);
  }
  std::string path = "/";
  if (const std::size_t slash = a.find('/'); slash != std::string_view::npos) {
    path = std::string(a.substr(slash));
    a = a.substr(0, slash);
  }
  if (path.ends_with("*")) path.pop_back();
  if (path.empty()) path = "/";
  std::string host(a), digits;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    if (!rest.empty()) digits = rest.substr(1);
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
    digits = host.substr(colon + 1);
    host.erase(colon);
  }
  int port = scheme == "http" ? 80 : 443;
  if (!digits.empty()) {
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    port = std::atoi(digits.c_str());
  }
  if (host.empty() || host.find_first_of("*{}") != std::string::npos || hasPlaceholder(path)) return std::nullopt;
  return CaddyRequest{lower(host), port, path, scheme == "https" || (scheme.empty() && port != 80), ""};
}

// What a request meets, in the protocol the server there speaks: its outcome and the markers it passed.
std::pair<FrontReach::Outcome, std::vector<std::string>> meets(std::string_view adapted, CaddyRequest request) {
  FrontReach reach = followRequest(adapted, request);
  if (reach.outcome == FrontReach::Outcome::Https) {
    request.tls = !request.tls;
    reach = followRequest(adapted, request);
  }
  return {reach.outcome, reach.marks};
}

// What a request for the front meets where it reaches no site, for people.
std::string missedSite(const FrontReach& reach) {
  switch (reach.outcome) {
    case FrontReach::Outcome::Https:
      return fmt::format("still meet HTTPS ({})", httpsReason(reach));
    case FrontReach::Outcome::NoServer:
      return fmt::format("find nothing of Caddy's listening on 127.0.0.1:{}", kFrontPort);
    case FrontReach::Outcome::Undecided:
      return fmt::format("go where this reading cannot tell ({})", reach.why);
    default:
      return "reach no site of the Caddyfile";
  }
}

// Why a request for the front with Host localhost:3080 does not reach the site `site` that the one
// with Host 127.0.0.1:3080 reaches (`local` is what it meets), for the pick; the change of the file
// the owner can make where it is one (checked by the caller before it is given), else what to do
// in `pick.remedy`.
std::optional<Remedy> explainLocalMissed(const CaddyfileDoc& doc, int site, const FrontReach& local, std::string_view path,
                                         CaddyFront::Pick& pick) {
  const std::string front = writtenSite(doc, doc.sites()[site]);
  const std::string takes = fmt::format("{} takes a request for {}, but", front, frontUrl("127.0.0.1", path));
  const std::string url = frontUrl("localhost", path);
  const bool reached = local.outcome == FrontReach::Outcome::Answered || local.outcome == FrontReach::Outcome::Unanswered;
  if (const int other = reached ? markedSite(doc, local.marks) : -1; other >= 0) {
    const std::string written = writtenSite(doc, doc.sites()[other]);
    pick.why = fmt::format("{} {} takes the one for {}", takes, written, url);
    pick.remedy = "add the route by hand to both sites, or let one site take both requests";
    return std::nullopt;
  }
  if (reached && !local.entered.empty()) {
    const std::string imports = topLevelImports(doc);
    const std::string from = imports.empty() ? std::string("an import") : imports;
    pick.why = fmt::format("{} the one for {} goes to a site that is not written in the Caddyfile itself (it comes from {})",
                           takes, url, from);
    pick.remedy = fmt::format("add the route by hand to both sites (the one for localhost:{} where it is written, in "
                              "what {} brings in), or let one site take both requests",
                              kFrontPort, imports.empty() ? std::string("the import") : imports);
    return std::nullopt;
  }
  if (local.outcome == FrontReach::Outcome::Unanswered) {
    pick.why = fmt::format("{} no site of the Caddyfile takes the one for {} (Caddy answers it itself with an empty HTTP 200)",
                           takes, url);
    pick.remedy = fmt::format("give {} an address that takes localhost:{} by hand", front, kFrontPort);
    return localAddressesRemedy(doc, doc.sites()[site]);
  }
  pick.why = local.outcome == FrontReach::Outcome::Undecided
                 ? fmt::format("{} where Caddy sends the one for {} cannot be told here: {}", takes, url, local.why)
                 : fmt::format("{} the one for {} reaches no site of the Caddyfile", takes, url);
  pick.remedy = "add the route to the front's site by hand";
  return std::nullopt;
}

// Why the remedy's file does not do (empty when it does), as Caddy reads a copy of it (one `caddy
// adapt`): Caddy must load it; the requests for http://127.0.0.1:3080<path> and
// http://localhost:3080<path> (connections to 127.0.0.1) for each path must reach one site of the
// file, through the same top-level block; and every request that a site address of the file stands
// for must meet what it met in `before` (Caddy's reading of the file as it is), unless that could not
// be told there.
std::string remedyFails(const std::string& livePath, const base::RunOptions& caddyOptions, const CaddyfileDoc& doc,
                        std::string_view before, const std::string& edited, const std::vector<std::string>& paths) {
  const CaddyfileDoc after(edited);
  const std::optional<std::string> marked = markedText(after);
  if (!marked || after.sites().size() != doc.sites().size()) return "the file so changed cannot be read here";
  const Adapted adapted = adaptScratch(livePath, *marked, caddyOptions);
  if (!adapted.json) {
    return adapted.refusal.empty() ? "Caddy could not be run to read the file so changed"
                                   : fmt::format("Caddy refuses the file so changed ({})", adapted.refusal);
  }
  const std::string& json = *adapted.json;
  for (const std::string& path : paths) {
    int firstSite = -1, firstBlock = -1;
    std::string firstUrl;
    for (const char* host : kFrontHosts) {
      const std::string url = frontUrl(host, path);
      const FrontReach reach = followRequest(json, frontRequest(host, path));
      const bool reached = reach.outcome == FrontReach::Outcome::Answered || reach.outcome == FrontReach::Outcome::Unanswered;
      const int site = reached ? markedSite(after, reach.marks) : -1;
      if (site < 0) return fmt::format("a request for {} would then {}", url, missedSite(reach));
      const int block = markedBlock(after, site, reach.marks);
      if (firstSite < 0) {
        firstSite = site;
        firstBlock = block;
        firstUrl = url;
      } else if (site != firstSite || block != firstBlock) {
        return fmt::format("a request for {} would then reach {}, and one for {} {}", url, writtenSite(doc, doc.sites()[site]),
                           firstUrl, writtenSite(doc, doc.sites()[firstSite]));
      }
    }
  }
  for (const CaddySite& s : doc.sites()) {
    for (const std::string& a : s.addresses) {
      const std::optional<CaddyRequest> request = addressRequest(a);
      if (!request) continue;
      const auto was = meets(before, *request);
      if (was.first == FrontReach::Outcome::Undecided || was.first == FrontReach::Outcome::NoServer) continue;
      if (meets(json, *request) == was) continue;
      const int site = markedSite(doc, was.second);
      return fmt::format("a request for {}://{}{} would no longer reach {}", request->tls ? "https" : "http",
                         hostPortText(request->host, request->port), request->path,
                         site < 0 ? std::string("what it reaches now") : writtenSite(doc, doc.sites()[site]));
    }
  }
  return "";
}

}  // namespace

CaddyFront readCaddyFront(const std::string& livePath, const std::string& text, const std::vector<std::string>& paths) {
  CaddyFront front;
  const CaddyfileDoc doc(text);
  // A site written without braces is the text's to explain.
  if (doc.layout().braceless) return front;
  const std::optional<std::string> marked = markedText(doc);
  if (!marked) return front;
  // Caddy's service, asked once for the whole reading where the file has a placeholder: Caddy
  // reads each copy here with the service's values, and where the service reads a placeholder of
  // the file otherwise than this process, what Caddy adapts here is not what Caddy serves.
  host::ServiceEnvironment service;
  if (text.find("{$") != std::string::npos) {
    service = host::environmentOfServiceFor(livePath, host::unitSearchFor(identity::homeDir().value_or("")));
  }
  base::RunOptions caddyOptions;
  readWithServiceEnvironment(caddyOptions, service, text);
  const PlaceholderDifference differs = placeholderDifference(service, text);
  std::optional<std::string> adapted;
  if (differs.why.empty()) {
    adapted = adaptScratch(livePath, *marked, caddyOptions).json;
    if (!adapted) return front;
  }
  std::map<std::string, Remedy> remedies;  // by path: a change of the file to check before it is given
  for (const std::string& path : paths) {
    const std::string request = fmt::format("http://127.0.0.1:{}{}", kFrontPort, path);
    CaddyFront::Pick pick;
    if (!differs.why.empty()) {
      pick.why = fmt::format("which site Caddy sends a request for {} to cannot be told here: {}", request, differs.why);
      pick.remedy = differs.remedy;
      front.known = true;
      front.picks.emplace(path, std::move(pick));
      continue;
    }
    const FrontReach reach = followFrontRequest(*adapted, path);
    // Nothing on port 3080 at all: the text's rules pick the front.
    if (reach.outcome == FrontReach::Outcome::NoServer && reach.listens.empty()) return CaddyFront{};
    front.known = true;
    // A site it went into is the front, also where a route inside it cannot be read (the
    // writer's own check then says so); HTTPS and no listener pick none.
    if (reach.outcome != FrontReach::Outcome::Https && reach.outcome != FrontReach::Outcome::NoServer) {
      pick.site = markedSite(doc, reach.marks);
      pick.block = markedBlock(doc, pick.site, reach.marks);
    }
    if (pick.site < 0) {
      if (std::optional<Remedy> r = explainNoSite(doc, reach, request, pick)) remedies.emplace(path, std::move(*r));
    } else {
      // The front takes the request with Host localhost:3080 too (on the same connection, so in
      // the same server): the same site, and a new route goes ahead of the first of its blocks
      // that either request goes into. Where that site does not take it, there is no front.
      const FrontReach local = followRequest(*adapted, frontRequest("localhost", path));
      const int localSite = local.outcome != FrontReach::Outcome::Https && local.outcome != FrontReach::Outcome::NoServer
                                ? markedSite(doc, local.marks)
                                : -1;
      if (localSite == pick.site) {
        const int localBlock = markedBlock(doc, localSite, local.marks);
        if (localBlock >= 0 && (pick.block < 0 || localBlock < pick.block)) pick.block = localBlock;
      } else {
        if (std::optional<Remedy> r = explainLocalMissed(doc, pick.site, local, path, pick)) remedies.emplace(path, std::move(*r));
        pick.site = -1;
        pick.block = -1;
      }
    }
    front.picks.emplace(path, std::move(pick));
  }
  // Each change of the file is given only where Caddy's reading of a copy so changed shows that it
  // does; one `caddy adapt` for each change, whatever the number of paths.
  std::map<std::string, std::string> failures;  // by changed text
  for (auto& [path, remedy] : remedies) {
    auto it = failures.find(remedy.edited);
    if (it == failures.end()) {
      it = failures.emplace(remedy.edited, remedyFails(livePath, caddyOptions, doc, *adapted, remedy.edited, paths)).first;
    }
    CaddyFront::Pick& pick = front.picks.at(path);
    pick.remedy = it->second.empty()
                      ? remedy.change
                      : fmt::format("change {} by hand: the change vandu would suggest ({}) does not do, as Caddy "
                                    "reads a copy of the file so changed: {}",
                                    remedy.blocker, remedy.change, it->second);
  }
  if (adapted) front.adapted = std::move(*adapted);
  return front;
}

std::string frontPlaceWritten(const std::string& text, const CaddyFront& front, std::string_view path) {
  const CaddyFront::Pick* pick = front.pick(path);
  const CaddyfileDoc doc(text);
  if (!pick || pick->site < 0 || pick->site >= static_cast<int>(doc.sites().size())) return "";
  const CaddySite& site = doc.sites()[pick->site];
  if (pick->block < 0 || pick->block >= static_cast<int>(site.directives.size())) return writtenSite(doc, site);
  return fmt::format("the block {} of {}", writtenDirective(doc, site.directives[pick->block]), writtenSite(doc, site));
}

namespace {

// Whether the handler that answered is a reverse_proxy to `upstream`.
bool proxiesTo(const FrontReach& reach, std::string_view upstream) {
  return reach.handler == "reverse_proxy" &&
         std::find(reach.upstreams.begin(), reach.upstreams.end(), upstream) != reach.upstreams.end();
}

}  // namespace

std::string frontRouteUnreached(std::string_view adaptedJson, std::string_view path, std::string_view upstream,
                                std::string_view what, int gated) {
  // Both Hosts of the front's requests come on one connection, to the same server.
  for (const char* host : kFrontHosts) {
    const FrontReach reach = followRequest(adaptedJson, frontRequest(host, path));
    const std::string request = frontUrl(host, path);
    switch (reach.outcome) {
      case FrontReach::Outcome::NoServer:
        if (reach.listens.empty()) return "";
        return fmt::format("nothing of Caddy's listens on 127.0.0.1:{} (port {} is bound to {} only), so a request for {} "
                           "would not reach {}",
                           kFrontPort, kFrontPort, fmt::format("{}", fmt::join(reach.listens, ", ")), request, what);
      case FrontReach::Outcome::Https:
        return fmt::format("Caddy would serve port {} over HTTPS ({}), so a request for {} would not reach {}",
                           kFrontPort, httpsReason(reach), request, what);
      case FrontReach::Outcome::Undecided:
        return fmt::format("whether a request for {} reaches {} cannot be told here: {}", request, what, reach.why);
      case FrontReach::Outcome::Unanswered:
        return fmt::format("a request for {} would not reach {}: no handler answers it", request, what);
      case FrontReach::Outcome::Answered:
        break;
    }
    if (!proxiesTo(reach, upstream)) {
      const std::string to = reach.upstreams.empty() ? reach.handler : reach.handler + " " + reach.upstreams.front();
      return fmt::format("a request for {} would not reach {}: {}{} answers it first", request, what, to,
                         reach.entered.empty() ? "" : " in the site " + reach.entered);
    }
    if (gated == 1 && !reach.gated) return fmt::format("a request for {} would reach {} without the login check", request, what);
    if (gated == 0 && reach.gated) return fmt::format("a request for {} would pass a login check before {}", request, what);
  }
  return "";
}

bool frontRouteAnswers(std::string_view adaptedJson, std::string_view path, std::string_view upstream) {
  return std::all_of(std::begin(kFrontHosts), std::end(kFrontHosts), [&](const char* host) {
    const FrontReach reach = followRequest(adaptedJson, frontRequest(host, path));
    return reach.outcome == FrontReach::Outcome::Answered && proxiesTo(reach, upstream);
  });
}

}  // namespace vandu::caddy
