// The repair of the local Caddy: the Caddyfile's base layout (gateway route, admin option,
// web-chat route, crawler bypass of app routes), the original-URI header of forward-auth gates,
// and the check that the Caddy unit runs and listens.
//
// The repair is additive: it never deletes, reorders or rewrites a line that is there. A file
// holding anything beyond the base layout (app routes, forward-auth gates, route blocks, other
// handle paths, named matchers) is "custom" and only gets the web-chat route.
#pragma once

#include <string>
#include <vector>

#include "base/clock.hpp"

namespace vandu::caddy {

class CaddyfileDoc;
struct CaddyDirective;
struct CaddyFront;

// The local web front's own port.
inline constexpr int kCaddyPort = 3080;

// The Caddyfile written when the user's is missing: ":3080" with /gateway to the gateway's port,
// the web-chat block (only with the plugin installed) and everything else to the dashboard on
// 127.0.0.1:3081, four blanks per level, ending with a line feed.
std::string standardCaddyfile(int gatewayPort, bool withWebChat);

// True when the web-chat plugin is installed (~/.openclaw/extensions/vanduchat/index.ts).
bool webChatPluginInstalled(const std::string& home);

// Repairs the base of the Caddyfile at `caddyPath` (a user file, or the system file
// /etc/caddy/Caddyfile). `gatewayPort` is the gateway's local port that a /gateway route written
// here proxies to. Returns whether the file changed and one message; never fails, and reloads
// nothing. The first change is preceded by one backup copy.
//
// Every text written is first checked by Caddy (writeCheckedCaddyfile); one that Caddy refuses
// leaves the file as it was and comes back with Refused set. Where a server listens on
// 127.0.0.1:3080, the routes go into the site Caddy sends their requests to, and a text in which
// a request for an added route's path does not reach it is not written either (NotAdded, with
// why in Message). An empty or blank user file counts
// as missing.
struct CaddyfileFix {
  bool Changed = false;
  std::string Message;
  bool Refused = false;  // Caddy refused the repaired text; the file is unchanged
  bool Failed = false;   // the file was not read, or the repaired text not written (a full disk); it is unchanged
  bool NotAdded = false;  // a route the repair adds had no place in the file; Message says why
};
CaddyfileFix fixCaddyfile(const std::string& caddyPath, const std::string& home, int gatewayPort);

// Removes the temporary files of backup copies of the Caddyfile at `caddyPath`
// (".<name>.backup.<seconds>.tmp-XXXXXX" beside it) that runs killed part-way left: regular files
// of this user only. Every backup of the Caddyfile is made under the file's lock, which the caller
// holds, so no such file found then belongs to a write under way.
void removeLeftoverBackupTemporaries(const std::string& caddyPath);

// What the repair makes of a Caddyfile's text, without touching a file. The system file gets only
// the web-chat route. A user file: the crawler pairs that apps have renewed, the trusted proxies
// of the dashboard route, then for a custom file only the web-chat route, for a standard one the
// gateway route, "admin off" (inside the global options block when the file has one), the
// crawler back-fill and the web-chat route. New routes go only at the top level of the front site
// (caddy::frontRoutePlace). A blank user text becomes the standard file. Message is the report
// line of the outcome; Changed tells whether Content differs from `content`; NotAdded that a
// route had no place, which Message then says ("Could not add … route to … Caddyfile: <why> —
// <what to change>").
struct CaddyfileRepairInputs {
  int GatewayPort = 3000;
  bool WebChat = false;                     // the web-chat plugin is installed
  std::vector<std::string> TrustedProxies;  // the instance's trusted proxies
  bool System = false;                      // the system Caddyfile (kind "system")
  // Caddy's reading of the text (readCaddyFront for "/gateway", "/vanduchat/" and "/"): the routes
  // and the trusted proxies go into the site Caddy sends those requests to, and a route Caddy
  // already answers there from its upstream is not added. Without it, the text's.
  const CaddyFront* Front = nullptr;
};
struct CaddyfileRepairPlan {
  bool Changed = false;
  std::string Content;
  std::string Message;
  bool NotAdded = false;
  // The routes Content adds: what the checked write must find reached on the front.
  bool AddedGateway = false;
  bool AddedWebChat = false;
};
CaddyfileRepairPlan planCaddyfileRepair(const std::string& content, const CaddyfileRepairInputs& in);

// The classification above: true when the file holds a named matcher, a handle path other than
// /gateway and /vanduchat, "handle /…", "handle @…", a route block or a forward_auth gate.
bool isCustomCaddyfile(const std::string& content);

// Whether a directive is one half of the crawler pair of app `name` in a form vandu writes or
// wrote (the matcher "@<name>_bot { … }" or its "handle @<name>_bot { … }"): what the renewal may
// rewrite and app removal may take away. A block of that name the owner wrote or changed is not.
bool isVanduCrawlerPart(const CaddyfileDoc& doc, const CaddyDirective& d, const std::string& name);

// The link-preview pair written above an app's gated route: link-preview and search crawlers
// may GET or HEAD the app's pages (never its "/api/" paths) without the login, and the dashboard
// server fetches those pages for them with every AI token taken out. Caddy hands these requests
// to the dashboard's preview listener (a Unix socket under ~/.vandu/run that only the instance's
// account reaches), never to its port 3081, which serves no preview. Each line begins with
// `indent`; the text ends with a line break.
std::string linkPreviewBlock(const std::string& name, const std::string& indent);

// Puts the link-preview pair above each app route (a matcher "@<name> path /apps/<name>
// /apps/<name>/*"): added where missing, rewritten where an older form sends crawlers straight
// to the app. A second pass changes nothing. Returns the number of apps changed, the new text and
// their names in file order.
struct BotBypassBackfill {
  int Count = 0;
  std::string Content;
  std::vector<std::string> Names;
};
BotBypassBackfill backfillAppsBotBypass(const std::string& content);

// The same for the apps whose route already has a crawler pair (a "handle @<name>_bot" block):
// their pairs are rewritten to the current form, and an app without one gets none, since its
// owner may have taken it away to keep crawlers out. This is what the repairs run on custom files.
BotBypassBackfill renewAppsBotBypass(const std::string& content);

// Makes every forward_auth block pass the asked-for URI to the login check
// ("header_up X-Forwarded-Uri {http.request.orig_uri}"). Returns the number of blocks changed and
// the new text.
struct ForwardAuthBackfill {
  int Count = 0;
  std::string Content;
};
ForwardAuthBackfill backfillForwardAuthReturn(const std::string& content);

// The entries of a trusted-proxy list (addresses and ranges, "192.0.2.1 2001:db8::/48", separated
// by white space or commas) that are an IPv4 or IPv6 address, alone or with a prefix length;
// anything else is dropped, since the entries are written into the Caddyfile.
std::vector<std::string> trustedProxyEntries(std::string_view text);

// Makes the reverse_proxy to the dashboard server (127.0.0.1:3081 or localhost:3081) of the front
// site (CaddyfileDoc::frontSite), among its top-level directives or directly inside its
// catch-all "handle {", carry "trusted_proxies <proxies>": Caddy then keeps the X-Forwarded-For that the
// service's front proxy sends (the visitor's address) and appends the front's, instead of
// replacing it with the front's, so the dashboard counts visitors, not the front. A bare
// "reverse_proxy 127.0.0.1:3081" gets a block; a trusted_proxies line with other entries is
// replaced. Nothing changes when `proxies` is empty.
struct TrustedProxiesEdit {
  bool Changed = false;
  std::string Content;
};
// With `front` (readCaddyFront of `content`), the front is the site a request for
// http://127.0.0.1:3080/ reaches.
TrustedProxiesEdit setDashboardTrustedProxies(const std::string& content, const std::vector<std::string>& proxies,
                                              const CaddyFront* front = nullptr);

// The instance's trusted proxies (~/.vandu/trusted-proxy, written by `setup instance
// --trusted-proxy`), as trustedProxyEntries reads them; empty without the file.
std::vector<std::string> instanceTrustedProxies(const std::string& home);

// setDashboardTrustedProxies with the instance's trusted proxies on the user Caddyfile that
// detectCaddyfile finds, under the file's lock. True when the file changed; reloads nothing and
// never fails (a file that cannot be found for certain, read or written stays as it is).
bool applyDashboardTrustedProxies(const std::string& home);

// Checks that the Caddy unit of the given kind runs, starting it when it does not. Status "ok",
// "fixed", "error" or "skipped" and a message. A running Caddy is "ok" without looking at its
// port; after a start the port 3080 must listen (for both kinds: it is Caddy's own port).
struct CaddyActiveCheck {
  std::string Status;
  std::string Message;
};
CaddyActiveCheck ensureCaddyActive(const std::string& home, const std::string& caddyKind,
                                   const base::Clock& clock = base::Clock::real());

// Runs the shell check up to three times, each after a 2-second pause, and returns "active" as
// soon as it prints that; otherwise the trimmed output of one more check made without a pause.
std::string waitForCaddyActive(const std::string& isActiveCmd, const base::Clock& clock = base::Clock::real());

// True when some listening TCP socket's local address ends in ":<port>" (from `ss -tln`).
bool caddyListening(int port);

// The trimmed output of a shell command, cut to its last 400 bytes.
std::string trailJournal(const std::string& cmd);

}  // namespace vandu::caddy
