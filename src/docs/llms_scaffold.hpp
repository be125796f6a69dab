// The raw material of a site's llms.txt: the candidate pages of a site (from its sitemap, else
// from the same-host links of its home page), each fetched for its title and meta description.
// Curating the llms.txt from it is the agent's work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::base {
class HttpSession;
}

namespace vandu::docs {

struct llmsCandidate {
  std::string URL{};
  std::string Title{};        // empty when the page could not be read as HTML
  std::string Description{};  // likewise
};
VANDU_JSON_RECORD(llmsCandidate, field(&llmsCandidate::URL, "url"), field(&llmsCandidate::Title, "title"),
                  field(&llmsCandidate::Description, "description"))

struct llmsScaffold {
  std::string Site{};    // the normalised site address
  std::string Source{};  // "sitemap" or "homepage"
  std::int64_t Count = 0;
  std::vector<llmsCandidate> Pages{};  // sorted by address
};
VANDU_JSON_RECORD(llmsScaffold, field(&llmsScaffold::Site, "site"), field(&llmsScaffold::Source, "source"),
                  field(&llmsScaffold::Count, "count"), field(&llmsScaffold::Pages, "pages"))

// What every fetch of one run shares.
struct llmsClient {
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // per request
  std::size_t maxInFlight = 6;
};

// A fetched page.
struct llmsPage {
  std::string body{};  // at most 4 MiB
  std::string contentType{};
};

// "example.com" → "https://example.com"; text that starts with "http://" or "https://" keeps its
// scheme. Error "invalid URL: %q" when the result has no host or does not parse.
std::string normalizeLlmsURL(const std::string& raw);

// One GET with the crawler's User-Agent, redirects followed; a status of 400 or more is the error
// "HTTP <status>"; the body is cut at 4 MiB. With a session, its open connection is reused.
llmsPage llmsGet(const llmsClient& client, const std::string& target, base::HttpSession* session = nullptr);

// Candidates from <root>/sitemap.xml (a sitemap index's child sitemaps in order, or the sitemap
// itself), at most `limit`, as listed (duplicates and other hosts kept). Empty on any failure.
std::vector<std::string> collectSitemapURLs(const llmsClient& client, const std::string& root, int limit);

// Candidates from the home page's <a href> links: resolved against the root, same host and port
// only, without fragment, each once, at most `limit`. Empty on any failure.
std::vector<std::string> collectHomepageURLs(const llmsClient& client, const std::string& root, int limit);

// The whole inventory: discovery, then every candidate fetched by at most maxInFlight workers,
// each keeping its connection between its fetches, pages sorted by address. maxPages of 0 or less means 30. Errors: "invalid URL: %q",
// "no candidate pages found: %s has no readable sitemap.xml and no same-host links on its homepage".
llmsScaffold runLlmsScaffold(const llmsClient& client, const std::string& rawURL, int maxPages);

}  // namespace vandu::docs
