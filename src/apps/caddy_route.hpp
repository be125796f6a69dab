// The app's route block in ~/Caddyfile: a link-preview handle that lets crawlers GET the app's
// pages through the dashboard server's preview listener, without the API and without AI tokens
// (handle @<name>_bot), and the gated handle behind the dashboard login (handle @<name>), and the editor
// that opens or closes that gate.
#pragma once

#include <string>
#include <string_view>

namespace vandu::apps {

// The 19-line block for the app, without a final newline.
std::string appRouteBlock(const std::string& name, int port);

// Inserts the block before "    handle {" (else before the last "}") unless the file already
// mentions /apps/<name> (as a whole name: /apps/<name>-log does not count). Errors: "read Caddyfile: …", "malformed Caddyfile", or the write's.
void addCaddyRoute(const std::string& caddyfilePath, const std::string& name, int port);

struct CaddyAuthEdit {
  std::string content;
  bool changed = false;
};

// Removes (public) or re-adds (private) the forward_auth gate inside the app's gated handle; the
// link-preview handle is never touched. Errors name the app.
CaddyAuthEdit setCaddyAppAuth(std::string_view content, const std::string& name, bool isPublic);

// The Caddyfile text without the app's route: its gated matcher line "    @<name> path /apps/<name>"
// and handle block, and its link-preview matcher and handle blocks, each cut from the start of
// its line through the closing brace and the line break after it (so an app created later under
// the same name gets a route again). Routes of other apps, also those whose names begin with
// this one, stay. Unchanged when the gated matcher or a balanced block is not found.
CaddyAuthEdit removeCaddyAppRoute(std::string_view content, const std::string& name);

// removeCaddyAppRoute on the file, written back only when it changed; read and write failures
// are ignored (the removal is clean-up after the registry entry is gone).
void removeCaddyAppRouteOnDisk(const std::string& caddyfilePath, const std::string& name);

}  // namespace vandu::apps
