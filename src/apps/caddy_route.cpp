#include "apps/caddy_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_reach.hpp"
#include "caddy/caddy_repair.hpp"
#include "caddy/caddyfile_editor.hpp"

namespace vandu::apps {

namespace {

// The login gate of an app's handle, each line after `indent` (`unit` one level deeper).
std::string gateLines(const std::string& indent, const std::string& unit) {
  const std::string in = indent + unit;
  return indent + "forward_auth 127.0.0.1:3081 {\n" + in + "uri /api/auth/verify\n" + in + "copy_headers Cookie\n" + in +
         "header_up X-Forwarded-Uri {http.request.orig_uri}\n" + indent + "}\n";
}

// The gate as vandu wrote it before it passed on the asked-for URI.
constexpr std::string_view kGateWithoutUri = "forward_auth 127.0.0.1:3081 {\n    uri /api/auth/verify\n    copy_headers Cookie\n}\n";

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

namespace {

// The app's route with every line after `indent`, `unit` one level deeper, without a final line
// break.
std::string routeBlockIndented(const std::string& n, int port, const std::string& indent, const std::string& unit) {
  const std::string& i = indent;
  const std::string i2 = indent + unit, i3 = indent + unit + unit;
  std::string b = caddy::linkPreviewBlock(n, i);
  b += fmt::format("{}@{} path /apps/{} /apps/{}/*\n", i, n, n, n);
  b += fmt::format("{}handle @{} {{\n", i, n);
  b += gateLines(i2, unit);
  b += fmt::format("{}uri strip_prefix /apps/{}\n", i2, n);
  b += fmt::format("{}reverse_proxy 127.0.0.1:{}\n", i2, port);
  b += i + "}";
  return b;
}

// The app's gated handle "handle @<name> { … }" at the top level of a site, and the matcher
// line right before it, when both are in a form vandu writes (private, public, or private from
// before the gate passed on the asked-for URI); the port it proxies to.
struct VanduRoute {
  const caddy::CaddyDirective* matcher = nullptr;
  const caddy::CaddyDirective* handle = nullptr;
  int port = 0;
  int portIndex = -1;  // the token naming 127.0.0.1:<port>
};

std::optional<VanduRoute> findVanduRoute(const caddy::CaddyfileDoc& doc, const caddy::CaddySite& site, const std::string& n) {
  const auto& t = doc.tokens();
  const auto& ds = site.directives;
  for (std::size_t k = 0; k + 1 < ds.size(); ++k) {
    if (!doc.sameTokens(ds[k], fmt::format("@{0} path /apps/{0} /apps/{0}/*\n", n))) continue;
    const caddy::CaddyDirective& h = ds[k + 1];
    if (h.last < h.first + 2) return std::nullopt;
    const std::string& proxy = t[h.last - 1].text;
    if (!proxy.starts_with("127.0.0.1:") || proxy.size() < 11 || proxy.size() > 15 ||
        proxy.find_first_not_of("0123456789", 10) != std::string::npos) {
      return std::nullopt;
    }
    const int port = std::stoi(proxy.substr(10));
    const std::string tail = fmt::format("    uri strip_prefix /apps/{}\n    reverse_proxy 127.0.0.1:{}\n}}\n", n, port);
    const std::string head = fmt::format("handle @{} {{\n", n);
    for (const std::string& gate : {gateLines("    ", "    "), std::string(kGateWithoutUri), std::string()}) {
      if (doc.sameTokens(h, head + gate + tail)) return VanduRoute{&ds[k], &h, port, h.last - 1};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// What to do about a Caddyfile without a place for the app's route: the change to the file, then
// app create again, which adds the route to the file as it is then.
std::string routeRemedy(const std::string& change, const std::string& name) {
  return fmt::format("{}, then run `vandu app create {}` again", change, name);
}

}  // namespace

std::string appRouteBlock(const std::string& name, int port) { return routeBlockIndented(name, port, "    ", "    "); }

std::string appRoutePath(const std::string& name) { return "/apps/" + name + "/"; }

CaddyRouteChange addCaddyRoute(const std::string& caddyfilePath, const std::string& name, int port) {
  auto lock = caddy::lockCaddyfile(caddyfilePath);
  std::string content;
  try {
    content = base::readFile(caddyfilePath);
  } catch (...) {
    wrapError("read Caddyfile", std::current_exception());
  }
  CaddyRouteChange change = CaddyRouteChange::Present;
  // The route made for a text: nothing when it is there; made again when the file changed under the write.
  const std::string path = appRoutePath(name);
  const std::string upstream = fmt::format("127.0.0.1:{}", port);
  const auto edit = [&](const std::string& text) -> std::optional<std::string> {
    change = CaddyRouteChange::Present;
    // The front is the site Caddy sends the app's requests to.
    const caddy::CaddyFront caddyFront = caddy::readCaddyFront(caddyfilePath, text, {path});
    const caddy::CaddyfileDoc doc(text, &caddyFront);
    if (const caddy::CaddySite* front = doc.frontSite(nullptr, nullptr, path)) {
      if (auto route = findVanduRoute(doc, *front, name)) {
        if (route->port == port) return std::nullopt;
        // The app's own route names another port: it is made to agree with the app's unit.
        const caddy::CaddyToken& tok = doc.tokens()[route->portIndex];
        change = CaddyRouteChange::Replaced;
        return caddy::replaceBytes(text, tok.begin, tok.end, fmt::format("127.0.0.1:{}", port));
      }
    }
    if (mentionsAppPath(text, name)) return std::nullopt;
    // Caddy already sends the app's requests to its port.
    if (!caddyFront.adapted.empty() && caddy::frontRouteAnswers(caddyFront.adapted, path, upstream)) return std::nullopt;
    caddy::CaddyRoutePlace place;
    try {
      place = caddy::frontRoutePlace(doc, path);
    } catch (const caddy::CaddyfileNoPlace& e) {
      throw Error(fmt::format("no place for the route of app {} in {}: {} (nothing changed) — {}", base::quote(name),
                              caddyfilePath, e.what(), routeRemedy(e.remedy(), name)));
    }
    change = CaddyRouteChange::Added;
    return caddy::insertAt(text, place, routeBlockIndented(name, port, place.indent, place.unit) + "\n");
  };
  const std::optional<std::string> out = edit(content);
  if (!out) return change;
  const auto reached = [&](const std::string& adapted) {
    return caddy::frontRouteUnreached(adapted, path, upstream, fmt::format("the route of app {}", base::quote(name)));
  };
  try {
    if (!caddy::writeCheckedCaddyfile(caddyfilePath, content, *out, edit, reached)) return CaddyRouteChange::Present;
  } catch (const caddy::CaddyfileUnreached& e) {
    throw Error(fmt::format("no place for the route of app {} in {}: {} (nothing changed) — add the route to the site "
                            "that serves http://127.0.0.1:3080/ by hand, or change the Caddyfile so that Caddy sends "
                            "{} there, then run `vandu app create {}` again",
                            base::quote(name), caddyfilePath, e.what(), path, name));
  } catch (const caddy::CaddyfileRefused& e) {
    if (change == CaddyRouteChange::Replaced) throw;
    throw Error(caddy::refusalText(e, fmt::format("with the route of app {}", base::quote(name))));
  }
  return change;
}

CaddyAuthEdit setCaddyAppAuth(std::string_view content, const std::string& name, bool isPublic,
                              const caddy::CaddyFront* caddyFront) {
  const std::string text(content);
  const caddy::CaddyfileDoc doc(text, caddyFront);
  const auto& t = doc.tokens();
  const auto noRoute = [&] {
    return Error(fmt::format("no Caddy route for app {} (created with `vandu app create`?)", base::quote(name)));
  };
  const auto handleIn = [&](const caddy::CaddySite& site) -> const caddy::CaddyDirective* {
    for (const caddy::CaddyDirective& d : site.directives) {
      if (d.last > d.first + 1 && t[d.first].text == "handle" && t[d.first + 1].text == "@" + name &&
          caddy::isOpenBrace(t[d.first + 2]) && caddy::isCloseBrace(t[d.last])) {
        return &d;
      }
    }
    return nullptr;
  };
  std::string why, remedy;
  const caddy::CaddySite* front = doc.frontSite(&why, &remedy, appRoutePath(name));
  // The app's handle in the front site, else wherever a site holds one.
  const caddy::CaddyDirective* handle = front ? handleIn(*front) : nullptr;
  for (std::size_t k = 0; !handle && k < doc.sites().size(); ++k) handle = handleIn(doc.sites()[k]);
  if (!handle && !front) {
    // No route could ever have been added: say why, and how the app gets one.
    throw Error(fmt::format("no Caddy route for app {}: {}, so none could be added — {}", base::quote(name), why,
                            routeRemedy(remedy, name)));
  }
  if (!handle) throw noRoute();
  const std::vector<caddy::CaddyDirective> inner = doc.inner(*handle);
  std::string upstream;
  for (const caddy::CaddyDirective& d : inner) {
    if (t[d.first].text == "reverse_proxy" && d.last > d.first && !t[d.first + 1].startsLine) upstream = t[d.first + 1].text;
  }
  const caddy::CaddyDirective* gate = nullptr;
  for (const caddy::CaddyDirective& d : inner) {
    if (t[d.first].text == "forward_auth") gate = &d;
  }
  if (isPublic) {
    if (!gate) return {text, false, upstream};
    // Only the gate vandu writes is taken away: one the owner wrote or changed is theirs.
    const bool vandus = doc.sameTokens(*gate, gateLines("", "    ")) || doc.sameTokens(*gate, kGateWithoutUri);
    if (!vandus || !gate->wholeLines()) {
      throw Error(fmt::format("the login gate of app {} is not the one vandu writes; change it by hand", base::quote(name)));
    }
    return {caddy::replaceBytes(text, gate->begin, gate->end, ""), true, upstream};
  }
  if (gate) return {text, false, upstream};
  if (inner.empty() || inner.front().begin == std::string::npos) {
    throw Error(fmt::format("malformed Caddyfile for app {}", base::quote(name)));
  }
  const std::string indent = doc.indentOf(inner.front());
  return {caddy::replaceBytes(text, inner.front().begin, inner.front().begin, gateLines(indent, doc.indentUnit())), true,
          upstream};
}

}  // namespace vandu::apps

namespace vandu::apps {

CaddyAuthEdit removeCaddyAppRoute(std::string_view content, const std::string& name) {
  const std::string text(content);
  const caddy::CaddyfileDoc doc(text);
  const auto& t = doc.tokens();
  for (const caddy::CaddySite& site : doc.sites()) {
    const auto& ds = site.directives;
    for (std::size_t k = 0; k + 1 < ds.size(); ++k) {
      // The app's gated matcher and the handle right after it, whatever the handle holds now.
      if (!doc.sameTokens(ds[k], fmt::format("@{0} path /apps/{0} /apps/{0}/*\n", name))) continue;
      const caddy::CaddyDirective& h = ds[k + 1];
      if (!(h.last > h.first + 1 && t[h.first].text == "handle" && t[h.first + 1].text == "@" + name &&
            caddy::isOpenBrace(t[h.first + 2]) && caddy::isCloseBrace(t[h.last]))) {
        continue;
      }
      if (!ds[k].wholeLines() || !h.wholeLines()) continue;
      std::vector<std::pair<std::size_t, std::size_t>> cuts = {{ds[k].begin, ds[k].end}, {h.begin, h.end}};
      // Its crawler pair in that site, as vandu wrote it; a block of that name the owner wrote stays.
      for (const caddy::CaddyDirective& d : ds) {
        const int head = t[d.first].text == "handle" && d.last > d.first ? d.first + 1 : d.first;
        if (t[head].text != "@" + name + "_bot" || !d.wholeLines() || !caddy::isVanduCrawlerPart(doc, d, name)) continue;
        cuts.emplace_back(d.begin, d.end);
      }
      std::sort(cuts.begin(), cuts.end());
      std::string out = text;
      for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) out.erase(it->first, it->second - it->first);
      return {std::move(out), true, ""};
    }
  }
  return {text, false, ""};
}

std::string removeCaddyAppRouteOnDisk(const std::string& caddyfilePath, const std::string& name) {
  try {
    auto lock = caddy::lockCaddyfile(caddyfilePath);
    const std::optional<std::string> text = base::readFileIfExists(caddyfilePath);
    if (!text) return "";
    const auto edit = [&](const std::string& now) -> std::optional<std::string> {
      CaddyAuthEdit e = removeCaddyAppRoute(now, name);
      if (!e.changed) return std::nullopt;
      return std::move(e.content);
    };
    if (const std::optional<std::string> out = edit(*text)) caddy::writeCheckedCaddyfile(caddyfilePath, *text, *out, edit);
  } catch (const caddy::CaddyfileRefused& e) {
    return caddy::refusalText(e, "without the route");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vandu::apps
