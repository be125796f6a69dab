/*
 * Looks for what an app has left in the home folder and cuts its mount line out of
 * ~/api-server.js. requireApp turns the answer of appHasTraces into an error. The check and the
 * removal share expressMount, so both agree on which line belongs to the app.
 */
#include "apps/app_removal.hpp"

#include <exception>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "apps/caddy_route.hpp"
#include "apps/registry.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::apps {

namespace {

// The mount line of the app in ~/api-server.js; the quote after the name keeps the mount of an
// app whose name begins with this one apart.
std::string expressMount(const std::string& name) { return "app.use('/apps/" + name + "'"; }

}  // namespace

// One trace is enough, so an app that was only partly removed still counts as present.
bool appHasTraces(const std::string& home, const std::string& name) {
  for (const auto& app : LoadUserApps(home)) {
    if (app.Slug == name) return true;
  }
  for (const std::string& path : {home + "/apps/" + name, home + "/.config/systemd/user/" + name + ".service"}) {
    if (::access(path.c_str(), F_OK) == 0) return true;
  }
  if (auto server = base::tryReadFile(home + "/api-server.js"); server && server->find(expressMount(name)) != std::string::npos) {
    return true;
  }
  // The route removal serves only as a test here: its changed flag is read, and the Caddyfile is
  // not written.
  if (auto caddyfile = base::tryReadFile(home + "/Caddyfile"); caddyfile && removeCaddyAppRoute(*caddyfile, name).changed) {
    return true;
  }
  return false;
}

void requireApp(const std::string& home, const std::string& name) {
  if (appHasTraces(home, name)) return;
  throw Error(fmt::format("app {} not found (no folder ~/apps/{}, no {}.service unit and no dashboard tile)",
                          base::quote(name), name, name));
}

void removeExpressRoute(const std::string& home, const std::string& name) {
  const std::string path = home + "/api-server.js";
  try {
    if (::access(path.c_str(), F_OK) != 0) return;
    // The same lock as the line's writer at app creation, for the whole read-modify-write.
    auto lock = base::FileLock::forFile(path);
    auto text = base::tryReadFile(path);
    if (!text) return;
    const std::string mount = expressMount(name);
    std::string kept;
    // The line feed goes before each kept line but the first, so the file's ending survives:
    // "a\nMOUNT\nb\n" becomes "a\nb\n". A flag is used because kept is also empty after a blank
    // first line.
    bool dropped = false, first = true;
    size_t start = 0;
    while (true) {
      size_t end = text->find('\n', start);
      std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (line.find(mount) != std::string_view::npos) {
        dropped = true;
      } else {
        if (!first) kept += '\n';
        kept += line;
        first = false;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Without a mount line the file is not rewritten.
    if (!dropped) return;
    base::atomicWrite(path, kept, 0644, {.keepExistingMode = true});
  } catch (const std::exception&) {
  }
}

}  // namespace vandu::apps
