#include "apps/caddy_route.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "caddy/caddy_repair.hpp"

namespace vandu::apps {

namespace {

// The position of the "}" that closes the "{" at `open`, or npos.
size_t matchingBrace(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    else if (s[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Whether the text holds "/apps/<name>" as a whole name: the path of an app whose name merely
// begins with this one ("/apps/hive-log" for hive) does not count, or hive would never get a route.
bool mentionsAppPath(std::string_view content, const std::string& name) {
  const std::string path = "/apps/" + name;
  for (size_t at = content.find(path); at != std::string_view::npos; at = content.find(path, at + 1)) {
    size_t next = at + path.size();
    if (next == content.size()) return true;
    char c = content[next];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return true;
  }
  return false;
}

}  // namespace

std::string appRouteBlock(const std::string& name, int port) {
  const std::string& n = name;
  std::string b = caddy::linkPreviewBlock(n, "    ");
  b += fmt::format("    @{} path /apps/{} /apps/{}/*\n", n, n, n);
  b += fmt::format("    handle @{} {{\n", n);
  b += "        forward_auth 127.0.0.1:3081 {\n";
  b += "            uri /api/auth/verify\n";
  b += "            copy_headers Cookie\n";
  b += "            header_up X-Forwarded-Uri {http.request.orig_uri}\n";
  b += "        }\n";
  b += fmt::format("        uri strip_prefix /apps/{}\n", n);
  b += fmt::format("        reverse_proxy 127.0.0.1:{}\n", port);
  b += "    }";
  return b;
}

void addCaddyRoute(const std::string& caddyfilePath, const std::string& name, int port) {
  auto lock = base::FileLock::forFile(caddyfilePath);
  std::string content;
  try {
    content = base::readFile(caddyfilePath);
  } catch (...) {
    wrapError("read Caddyfile", std::current_exception());
  }
  if (mentionsAppPath(content, name)) return;
  size_t at = content.find("    handle {");
  if (at == std::string::npos) at = content.rfind('}');
  if (at == std::string::npos) throw Error("malformed Caddyfile");
  std::string out = content.substr(0, at) + appRouteBlock(name, port) + "\n" + content.substr(at);
  base::atomicWrite(caddyfilePath, out, 0644, {.keepExistingMode = true});
}

CaddyAuthEdit setCaddyAppAuth(std::string_view content, const std::string& name, bool isPublic) {
  std::string marker = "handle @" + name + " {";
  size_t at = content.find(marker);
  if (at == std::string_view::npos) {
    throw Error(fmt::format("no Caddy route for app {} (created with `vandu app create`?)", base::quote(name)));
  }
  size_t open = content.find('{', at);
  size_t close = matchingBrace(content, open);
  if (close == std::string_view::npos) {
    throw Error(fmt::format("no Caddy route for app {} (created with `vandu app create`?)", base::quote(name)));
  }
  std::string_view handle = content.substr(open, close - open + 1);
  size_t fa = handle.find("forward_auth");
  if (isPublic) {
    if (fa == std::string_view::npos) return {std::string(content), false};
    size_t faAbs = open + fa;
    size_t faOpen = content.find('{', faAbs);
    if (faOpen == std::string_view::npos || faOpen > close) {
      throw Error(fmt::format("malformed forward_auth in app {}", base::quote(name)));
    }
    size_t faClose = matchingBrace(content, faOpen);
    if (faClose == std::string_view::npos) {
      throw Error(fmt::format("unbalanced forward_auth in app {}", base::quote(name)));
    }
    size_t cutStart = faAbs;
    while (cutStart > 0 && (content[cutStart - 1] == ' ' || content[cutStart - 1] == '\t')) --cutStart;
    size_t cutEnd = faClose + 1;
    if (cutEnd < content.size() && content[cutEnd] == '\n') ++cutEnd;
    std::string out(content.substr(0, cutStart));
    out += content.substr(cutEnd);
    return {out, true};
  }
  if (fa != std::string_view::npos) return {std::string(content), false};
  size_t nl = content.find('\n', open);
  if (nl == std::string_view::npos) throw Error(fmt::format("malformed Caddyfile for app {}", base::quote(name)));
  std::string gate =
      "        forward_auth 127.0.0.1:3081 {\n"
      "            uri /api/auth/verify\n"
      "            copy_headers Cookie\n"
      "            header_up X-Forwarded-Uri {http.request.orig_uri}\n"
      "        }\n";
  std::string out(content.substr(0, nl + 1));
  out += gate;
  out += content.substr(nl + 1);
  return {out, true};
}

}  // namespace vandu::apps

namespace vandu::apps {

namespace {

// Cuts the text from the start of the line holding `at` (stepping back over blanks and tabs)
// through the "}" that closes the first "{" at or after `at`, and the line break after it.
// False, with `s` unchanged, when there is no such balanced block.
bool cutBlock(std::string& s, size_t at) {
  size_t open = s.find('{', at);
  if (open == std::string::npos) return false;
  size_t close = matchingBrace(s, open);
  if (close == std::string_view::npos) return false;
  size_t begin = at;
  while (begin > 0 && (s[begin - 1] == ' ' || s[begin - 1] == '\t')) --begin;
  size_t end = close + 1;
  if (end < s.size() && s[end] == '\n') ++end;
  s.erase(begin, end - begin);
  return true;
}

}  // namespace

CaddyAuthEdit removeCaddyAppRoute(std::string_view content, const std::string& name) {
  std::string out(content);
  size_t gated = out.find(fmt::format("    @{} path /apps/{}", name, name));
  if (gated == std::string::npos || !cutBlock(out, gated)) return {std::string(content), false};
  // The link-preview blocks that app creation writes in front of the gated one.
  for (const std::string& head : {fmt::format("    @{}_bot {{", name), fmt::format("    handle @{}_bot {{", name)}) {
    size_t at = out.find(head);
    if (at != std::string::npos) cutBlock(out, at);
  }
  return {std::move(out), true};
}

void removeCaddyAppRouteOnDisk(const std::string& caddyfilePath, const std::string& name) {
  try {
    auto lock = base::FileLock::forFile(caddyfilePath);
    auto edit = removeCaddyAppRoute(base::readFile(caddyfilePath), name);
    if (edit.changed) base::atomicWrite(caddyfilePath, edit.content, 0644, {.keepExistingMode = true});
  } catch (const std::exception&) {
  }
}

}  // namespace vandu::apps
