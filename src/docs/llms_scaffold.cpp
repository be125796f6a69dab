#include "docs/llms_scaffold.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "base/error.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"
#include "buildinfo.hpp"
#include "docs/html_meta.hpp"
#include "docs/patterns.hpp"

namespace vandu::docs {

VANDU_JSON_CODEC(llmsCandidate)
VANDU_JSON_CODEC(llmsScaffold)

namespace {

constexpr std::size_t kMaxBody = 4u << 20;
constexpr int kDefaultMax = 30;

std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The character data directly inside an element (nested elements are not read).
std::string ownText(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The trimmed <loc> of every child element named `entry` of the document's root element, in
// document order; nothing when the body is not well-formed XML.
std::optional<std::vector<std::string>> locsOf(const std::string& body, std::string_view entry) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default)) return std::nullopt;
  std::vector<std::string> out;
  for (pugi::xml_node e : doc.document_element().children()) {
    if (e.type() != pugi::node_element || localName(e.name()) != entry) continue;
    std::string loc;
    for (pugi::xml_node c : e.children()) {
      if (c.type() == pugi::node_element && localName(c.name()) == "loc") loc = ownText(c);  // the last one wins
    }
    out.emplace_back(base::trimSpace(loc));
  }
  return out;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string normalizeLlmsURL(const std::string& raw) {
  std::string s = raw;
  if (!s.starts_with("http://") && !s.starts_with("https://")) s = "https://" + s;
  auto u = base::parseWebURL(s);
  if (!u || u->host.empty()) throw Error(fmt::format("invalid URL: {}", base::quote(s)));
  return u->text();
}

llmsPage llmsGet(const llmsClient& client, const std::string& target, base::HttpSession* session) {
  llmsPage page;
  base::HttpGetOptions opts;
  opts.timeout = client.timeout;
  opts.followRedirects = true;
  // gzip only, whatever the linked libcurl could decode: every build sends the same request, and
  // a site is not asked for the costlier encodings (brotli, zstd) that some servers compute at
  // their highest setting for each answer. The answer is still decoded by curl.
  opts.headers = {fmt::format("User-Agent: vandu-llms-txt-scaffold/1.0 (+{})", buildinfo::ServiceOrigin),
                  "Accept-Encoding: gzip"};
  // Bytes past the limit are dropped, not kept; the request's time limit bounds the rest.
  opts.sink = [&page](std::string_view chunk) {
    if (page.body.size() < kMaxBody) page.body.append(chunk.substr(0, kMaxBody - page.body.size()));
  };
  base::HttpResponse r = session ? session->get(target, opts) : base::httpGet(target, opts);
  if (r.status >= 400) throw Error(fmt::format("HTTP {}", r.status));
  page.contentType = r.header("Content-Type");
  return page;
}

std::vector<std::string> collectSitemapURLs(const llmsClient& client, const std::string& root, int limit) {
  std::vector<std::string> urls;
  std::string body;
  try {
    body = llmsGet(client, trimTrailingSlashes(root) + "/sitemap.xml").body;
  } catch (const std::exception&) {
    return urls;
  }
  if (auto children = locsOf(body, "sitemap"); children && !children->empty()) {
    for (const std::string& child : *children) {
      std::optional<std::vector<std::string>> locs;
      try {
        locs = locsOf(llmsGet(client, child).body, "url");
      } catch (const std::exception&) {
        continue;
      }
      if (!locs) continue;
      for (std::string& loc : *locs) {
        urls.push_back(std::move(loc));
        if (static_cast<int>(urls.size()) >= limit) return urls;
      }
    }
    return urls;
  }
  if (auto locs = locsOf(body, "url")) {
    for (std::string& loc : *locs) {
      if (static_cast<int>(urls.size()) >= limit) break;
      urls.push_back(std::move(loc));
    }
  }
  return urls;
}

std::vector<std::string> collectHomepageURLs(const llmsClient& client, const std::string& root, int limit) {
  std::vector<std::string> urls;
  std::string body;
  try {
    body = llmsGet(client, root).body;
  } catch (const std::exception&) {
    return urls;
  }
  auto base = base::parseWebURL(root);
  if (!base) return urls;
  std::set<std::string> seen;
  for (const auto& m : hrefRe().findAllSubmatch(body)) {
    if (static_cast<int>(urls.size()) >= limit) break;
    std::string_view v = base::trimSpace(m[1]);
    if (v.empty() || v.starts_with("mailto:") || v.starts_with("tel:") || v.starts_with("javascript:")) continue;
    auto ref = base::parseWebURL(v);
    if (!ref) continue;
    base::WebURL abs = base->resolve(*ref);
    if (abs.host != base->host) continue;
    std::string text = abs.withoutFragment().text();
    if (!seen.insert(text).second) continue;
    urls.push_back(std::move(text));
  }
  return urls;
}

llmsScaffold runLlmsScaffold(const llmsClient& client, const std::string& rawURL, int maxPages) {
  llmsScaffold out;
  out.Site = normalizeLlmsURL(rawURL);
  const int limit = maxPages <= 0 ? kDefaultMax : maxPages;
  std::vector<std::string> candidates = collectSitemapURLs(client, out.Site, limit);
  out.Source = "sitemap";
  if (candidates.empty()) {
    candidates = collectHomepageURLs(client, out.Site, limit);
    out.Source = "homepage";
  }
  if (candidates.empty()) {
    throw Error(fmt::format(
        "no candidate pages found: {} has no readable sitemap.xml and no same-host links on its homepage", out.Site));
  }
  if (static_cast<int>(candidates.size()) > limit) candidates.resize(static_cast<std::size_t>(limit));

  // A few workers (maxInFlight at most) take the candidates in turn, each over one connection of
  // its own; each candidate's result goes to its own slot. Threads and connections stay as few
  // as the fetches in flight, whatever the number of pages.
  out.Pages.resize(candidates.size());
  const std::size_t workerCount = std::min(std::max<std::size_t>(client.maxInFlight, 1), candidates.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    workers.reserve(workerCount);
    for (std::size_t w = 0; w < workerCount; ++w) {
      workers.emplace_back([&] {
        std::optional<base::HttpSession> session;
        try {
          session.emplace();
        } catch (...) {
          // Without a kept connection each fetch makes its own.
        }
        for (std::size_t i = next++; i < candidates.size(); i = next++) {
          llmsCandidate& page = out.Pages[i];
          page.URL = std::move(candidates[i]);
          try {
            llmsPage got = llmsGet(client, page.URL, session ? &*session : nullptr);
            if (base::toLower(got.contentType).find("html") != std::string::npos) {
              std::tie(page.Title, page.Description) = extractMeta(got.body);
            }
          } catch (...) {
            // A page that cannot be fetched is listed with its address only.
          }
        }
      });
    }
  }
  std::stable_sort(out.Pages.begin(), out.Pages.end(),
                   [](const llmsCandidate& a, const llmsCandidate& b) { return a.URL < b.URL; });
  out.Count = static_cast<std::int64_t>(out.Pages.size());
  return out;
}

}  // namespace vandu::docs
