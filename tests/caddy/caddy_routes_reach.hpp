// Whether a route that a Caddyfile writer added is reached in what `caddy adapt` made of the
// file, decided by Caddy's own reading as the writers decide it (caddy/caddy_reach): a GET for the
// route's path from 127.0.0.1 to the server on `listen` (":3080", the front's, unless said) goes
// into a route whose path matcher is that pattern and is answered there. Shared by the writers'
// tests and the caddyfile_repair fuzz target.
#pragma once

#include <algorithm>
#include <string>

#include "caddy/caddy_reach.hpp"

namespace vandu::caddy::testing {

// Whether the adapted JSON answers a request for `pattern`'s path (a path matcher as Caddy writes
// it: "/gateway", "/vanduchat*", "/apps/notes"; its trailing "*" taken away) inside a route that
// matches on that pattern. `host` is the request's host; it comes over TLS where the server speaks it.
inline bool routeReachable(const std::string& adaptedJson, const std::string& pattern, const std::string& listen = ":3080",
                           const std::string& host = "127.0.0.1") {
  CaddyRequest request;
  request.host = host;
  request.port = std::stoi(listen.substr(listen.rfind(':') + 1));
  request.tls = request.port == 443;
  request.path = pattern.ends_with("*") ? pattern.substr(0, pattern.size() - 1) : pattern;
  FrontReach reach = followRequest(adaptedJson, request);
  if (reach.outcome == FrontReach::Outcome::Https) {
    // The server there speaks the other protocol: the request comes that way.
    request.tls = !request.tls;
    reach = followRequest(adaptedJson, request);
  }
  return reach.outcome == FrontReach::Outcome::Answered &&
         std::find(reach.paths.begin(), reach.paths.end(), pattern) != reach.paths.end();
}

}  // namespace vandu::caddy::testing
