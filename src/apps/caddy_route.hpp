// The app's route block in ~/Caddyfile: a link-preview handle that lets crawlers through
// (handle @<name>_bot) and the gated handle behind the dashboard login (handle @<name>), and the
// editor that opens or closes that gate.
#pragma once

#include <string>
#include <string_view>

namespace vandu::apps {

// The 18-line block for the app, without a final newline.
std::string appRouteBlock(const std::string& name, int port);

// Inserts the block before "    handle {" (else before the last "}") unless the file already
// mentions /apps/<name>. Errors: "read Caddyfile: …", "malformed Caddyfile", or the write's.
void addCaddyRoute(const std::string& caddyfilePath, const std::string& name, int port);

struct CaddyAuthEdit {
  std::string content;
  bool changed = false;
};

// Removes (public) or re-adds (private) the forward_auth gate inside the app's gated handle; the
// link-preview handle is never touched. Errors name the app.
CaddyAuthEdit setCaddyAppAuth(std::string_view content, const std::string& name, bool isPublic);

}  // namespace vandu::apps
