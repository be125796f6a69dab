// Whether a route that a Caddyfile writer added is reachable in what `caddy adapt` made of the
// file: in the front site's server (":3080" unless said), not nested under another path or
// named matcher, not behind a catch-all that comes first. Shared by the writers' tests and the caddyfile_repair fuzz target,
// so it needs nothing but the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace vandu::caddy::testing {

namespace detail {

inline bool matchesPath(const nlohmann::json& route, const std::string& path) {
  if (!route.contains("match")) return false;
  for (const auto& m : route["match"]) {
    if (!m.contains("path")) continue;
    for (const auto& p : m["path"]) {
      if (p == path) return true;
    }
  }
  return false;
}

// A route that takes every request reaching it: no matcher, and a handler that answers.
inline bool takesAll(const nlohmann::json& route) {
  if (route.contains("match")) return false;
  for (const auto& h : route.value("handle", nlohmann::json::array())) {
    const std::string kind = h.value("handler", "");
    if (kind == "static_response" || kind == "reverse_proxy" || kind == "file_server") return true;
    if (kind == "subroute" && route.contains("group")) return true;
  }
  return false;
}

// A route whose matchers name only hosts: a site's own route in its server (a site with a host
// name, "localhost:3080" or "box.example.com"); what it holds is the site's.
inline bool siteRoute(const nlohmann::json& route) {
  if (!route.contains("match")) return true;
  for (const auto& m : route["match"]) {
    for (const auto& [kind, value] : m.items()) {
      if (kind != "host") return false;
    }
  }
  return true;
}

inline bool reachableIn(const nlohmann::json& routes, const std::string& path, bool clean) {
  if (!routes.is_array()) return false;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const nlohmann::json& route = routes[i];
    if (clean && matchesPath(route, path)) {
      for (std::size_t k = 0; k < i; ++k) {
        if (takesAll(routes[k])) return false;
      }
      return true;
    }
    for (const auto& h : route.value("handle", nlohmann::json::array())) {
      if (h.value("handler", "") == "subroute" &&
          reachableIn(h.value("routes", nlohmann::json::array()), path, clean && siteRoute(route))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace detail

// Whether the adapted JSON routes requests for `path` (a path matcher as Caddy writes it:
// "/gateway", "/vanduchat*", "/apps/notes") in the server listening on `listen` (the front site's
// port: ":3080", or ":80", ":443" … where the front is another site), reachable as said above.
inline bool routeReachable(const std::string& adaptedJson, const std::string& path,
                           const std::string& listen = ":3080") {
  const nlohmann::json j = nlohmann::json::parse(adaptedJson, nullptr, false);
  // (A file of global options alone adapts to JSON without any "apps".)
  const nlohmann::json::json_pointer at("/apps/http/servers");
  if (j.is_discarded() || !j.contains(at)) return false;
  const nlohmann::json& servers = j.at(at);
  if (!servers.is_object()) return false;
  for (const auto& [name, server] : servers.items()) {
    bool front = false;
    for (const auto& l : server.value("listen", nlohmann::json::array())) front |= l == listen;
    if (front && detail::reachableIn(server.value("routes", nlohmann::json::array()), path, true)) return true;
  }
  return false;
}

}  // namespace vandu::caddy::testing
