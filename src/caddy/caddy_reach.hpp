// Where Caddy sends the instance's front requests, read from what `caddy adapt` makes of a
// Caddyfile rather than from the address text: the request is "GET http://127.0.0.1:3080<path>"
// (Host "127.0.0.1:3080", from 127.0.0.1, no other header), followed through the server that
// listens on 127.0.0.1:3080 (listen addresses as Caddy writes them: ":3080", "127.0.0.1:3080",
// "tcp/…", port ranges), whether that server speaks plain HTTP (automatic HTTPS as Caddy applies
// it), its routes in order with their matchers (host, path, path_regexp, method, header,
// remote_ip, protocol, query, not), groups, subroutes, rewrites and terminal flags. A matcher,
// handler or server setting this reading cannot decide makes the outcome undecided: it is never
// taken as proof. The connection goes to a listener as the kernel hands it out: one bound to the
// connection's own address before one bound to every address; only listeners of the same address
// share connections, so two servers that both hold the best one make the outcome undecided.
//
// The writers use it twice: before an edit, to find which site of the file such a request reaches
// (every top-level site gets a marker of its own in a scratch copy that Caddy adapts), and in the
// checked write, to see that the request for a new route's path reaches the new handler.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vandu::caddy {

// What a request for http://127.0.0.1:3080<path> meets in an adapted configuration.
struct FrontReach {
  enum class Outcome {
    NoServer,    // no server listens on 127.0.0.1:3080 (or the JSON is none Caddy writes)
    Https,       // the server there speaks HTTPS, so a plain request reaches none of its routes
    Answered,    // a handler answers it
    Unanswered,  // it runs through the routes and no handler answers
    Undecided,   // a matcher or handler on its way cannot be read here
  };
  Outcome outcome = Outcome::NoServer;
  std::vector<std::string> marks;  // the site markers it passed, in order
  bool gated = false;              // it passed a login check (forward_auth, authentication) on its way
  std::string handler;             // the answering handler's kind: "reverse_proxy", "static_response" …
  std::vector<std::string> upstreams;       // that handler's upstream addresses ("127.0.0.1:42000")
  std::vector<std::string> trustedProxies;  // that reverse_proxy's trusted_proxies
  // The site of the server it went into, as its matchers address it ("example.com:3080",
  // ":3080/metrics*", ":3080"); empty when it went into none.
  std::string entered;
  std::vector<std::string> paths;  // the path patterns of the routes it went into, in order
  std::string why;  // Undecided: what could not be read; Https: a host name that makes it HTTPS
  // Why it is undecided or HTTPS, for the remedy: "servers" (more than one server takes the
  // request), "listener_wrappers", "protocols", "setting" (another server setting), "https_port"
  // (the port is Caddy's HTTPS port), "host" (a host name of the server makes it HTTPS), "tls"
  // (the server's own TLS set-up); empty otherwise.
  std::string cause;
  // NoServer: the listen addresses on the request's port that take no connection to its address
  // ("[::1]:3080"); Undecided by "servers": those of the servers that all take it.
  std::vector<std::string> listens;
};

// A GET request from 127.0.0.1 with no header but its Host ("<host>:<port>"), over TLS or not,
// on a connection to `address` (the host itself when empty: "localhost" is 127.0.0.1).
struct CaddyRequest {
  std::string host = "127.0.0.1";
  int port = 3080;
  std::string path = "/";
  bool tls = false;
  std::string address;
};

// What the request meets (for another host or port than the front's, or over TLS, as the tests
// of Caddyfiles without a server on port 3080 ask).
FrontReach followRequest(std::string_view adaptedJson, const CaddyRequest& request);

// What a request for http://127.0.0.1:3080<path> meets.
FrontReach followFrontRequest(std::string_view adaptedJson, std::string_view path);

// Which site of a Caddyfile Caddy sends the front's requests to, for each of the paths asked: the
// site that takes both http://127.0.0.1:3080<path> and http://localhost:3080<path> (connections
// to 127.0.0.1); none where they go to different sites or the second to none.
struct CaddyFront {
  struct Pick {
    int site = -1;       // index into CaddyfileDoc::sites(), or -1
    // The first top-level "handle" or "handle_path" block of that site that either request went
    // into (index into its directives), or -1: a new route after it would not be reached.
    int block = -1;
    std::string why;     // with no site: why there is none …
    // … and what the owner can change: a change of the file is given only when Caddy, reading a
    // copy of the file so changed, sends the requests for http://127.0.0.1:3080<path> and
    // http://localhost:3080<path> (connections to 127.0.0.1) to one site of the file and every
    // other site's requests where they went before; else why that change would not do, naming
    // the site that stands in the way.
    std::string remedy;
  };
  // Caddy read the file and a server listens on 127.0.0.1:3080: the picks hold. Otherwise the
  // front is the text's own choice (CaddyfileDoc::frontSite's rules for files without such a server).
  bool known = false;
  std::map<std::string, Pick, std::less<>> picks;
  // Caddy's configuration of the file as read (with the site markers): where a route the writer
  // means to add already answers, nothing needs adding.
  std::string adapted;

  // The pick for a path (that of "/" for a path not asked), or null when not known.
  const Pick* pick(std::string_view path) const;
};

// The front of the Caddyfile text `text` that lives (or will live) at `livePath`: a scratch copy
// with a marker in every top-level site is adapted by Caddy beside the live file, so its imports
// resolve as the live file's do, and the requests for each path (with either Host) are followed,
// with no further Caddy run unless a change of the file is checked. Not known when Caddy
// is missing, refuses the copy, when the file has a site written without braces, or when nothing
// of it listens on port 3080 at all (the text's rules then pick the front). Where a site on port
// 3080 exists but nothing listens on 127.0.0.1:3080, Caddy's reading is known and picks no site.
// Where the file uses a placeholder {$NAME} whose value in Caddy's service (its unit's
// Environment= and EnvironmentFile=) differs from this process's, the front cannot be told: no
// site is picked. Each pick without a site says why and what the owner can change.
CaddyFront readCaddyFront(const std::string& livePath, const std::string& text, const std::vector<std::string>& paths);

// Where Caddy sends a request for http://127.0.0.1:3080<path> in `text` (`front` is
// readCaddyFront of it, with `path` among its paths), as the owner wrote it: "the block \"handle
// /apps/* {\" (line 5) of the site \":3080\" (line 1)", or the site alone where the request goes
// into none of its top-level handle blocks; empty when that is not known.
std::string frontPlaceWritten(const std::string& text, const CaddyFront& front, std::string_view path);

// Empty when, in the adapted JSON, a request for http://127.0.0.1:3080<path> and one for
// http://localhost:3080<path> (on a connection to 127.0.0.1) each reach a reverse_proxy to
// `upstream` (behind a login check exactly when `gated` is 1, either way for -1); else why not,
// for people (naming `what`, "the /vanduchat route"). A JSON without any server on port 3080
// passes: the front is then the text's choice and nothing listens there to check; one whose
// port-3080 servers do not take 127.0.0.1 does not.
std::string frontRouteUnreached(std::string_view adaptedJson, std::string_view path, std::string_view upstream,
                                std::string_view what, int gated = -1);

// Whether, in the adapted JSON, the requests for http://127.0.0.1:3080<path> and
// http://localhost:3080<path> are both answered by a reverse_proxy to `upstream`: a route that is
// already served needs no adding.
bool frontRouteAnswers(std::string_view adaptedJson, std::string_view path, std::string_view upstream);

}  // namespace vandu::caddy
