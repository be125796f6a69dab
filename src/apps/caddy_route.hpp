// The app's route block in ~/Caddyfile: a link-preview handle that lets crawlers GET the app's
// pages through the dashboard server's preview listener, without the API and without AI tokens
// (handle @<name>_bot), and the gated handle behind the dashboard login (handle @<name>), and the editor
// that opens or closes that gate.
#pragma once

#include <string>
#include <string_view>

namespace vandu::caddy {
struct CaddyFront;
}

namespace vandu::apps {

// The request path an app's route is checked with: "/apps/<name>/".
std::string appRoutePath(const std::string& name);

// The 19-line block for the app, without a final newline.
std::string appRouteBlock(const std::string& name, int port);

// What addCaddyRoute did.
enum class CaddyRouteChange {
  Added,     // the route was put in
  Replaced,  // the app's own route (in the form vandu writes) named another port; now this one
  Present,   // the route was there already (or the file mentions /apps/<name> some other way)
};

// Puts the app's route at the top level of the front site (caddy::CaddyfileDoc::frontSite: by
// Caddy's reading, the site a request for http://127.0.0.1:3080/apps/<name>/ reaches), before
// its catch-all "handle {" (caddy::frontRoutePlace), unless the file already mentions
// /apps/<name> (as a whole name: /apps/<name>-log does not count). When the app's own route is
// there in the form vandu writes but proxies to another port, that port is replaced by `port`.
// Every write is checked by Caddy first (caddy::writeCheckedCaddyfile), and where a server
// listens on 127.0.0.1:3080 a request for the app's path must reach the app's port in it. Errors:
// "read Caddyfile: …", "no place for the route of app …: <why> (nothing changed) — <what to
// change>, then run `vandu app create <name>` again", "Caddy refused …", or the write's; the file
// is then unchanged.
CaddyRouteChange addCaddyRoute(const std::string& caddyfilePath, const std::string& name, int port);

struct CaddyAuthEdit {
  std::string content;
  bool changed = false;
  std::string upstream;  // setCaddyAppAuth: where the app's handle proxies to ("127.0.0.1:3090")
};

// Removes (public) or re-adds (private) the forward_auth gate inside the app's gated handle
// "handle @<name> { … }" at the top level of a site: the front site's (with `front`, the site
// Caddy sends the app's requests to), else the first site that holds one. The link-preview
// handle is never touched. Only the gate vandu writes is removed (one the owner wrote or changed
// is refused). Errors name the app; where the file has no such handle and no place for an app
// route at all, the error says why and what to change before `vandu app create <name>` adds the
// route.
CaddyAuthEdit setCaddyAppAuth(std::string_view content, const std::string& name, bool isPublic,
                              const caddy::CaddyFront* front = nullptr);

// The Caddyfile text without the app's route, read as Caddy reads it: in the first site holding
// its gated matcher line "@<name> path /apps/<name> /apps/<name>/*", that line and the
// "handle @<name> { … }" right after it, and the app's crawler pair in that site where it is in a
// form vandu writes (an owner's block of that name stays), each cut as whole lines (so an app
// created later under the same name gets a route again). Routes of other apps, also those whose
// names begin with this one, stay. Unchanged when the gated route is not found whole.
CaddyAuthEdit removeCaddyAppRoute(std::string_view content, const std::string& name);

// removeCaddyAppRoute on the file, written back (checked by Caddy) only when it changed. A
// missing file is nothing to do; returns empty, or why the route could not be removed (the file
// then unchanged).
std::string removeCaddyAppRouteOnDisk(const std::string& caddyfilePath, const std::string& name);

}  // namespace vandu::apps
