// `geo enrich` on a page: any page gives an edited page and a report, or an error.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "docs/geo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string html(reinterpret_cast<const char*>(data), size);
  vandu::docs::geoOptions o;
  o.Slug = "shop";
  o.BaseURL = "https://example.com/apps/shop";
  try {
    vandu::docs::enrichHTML(html, o);
    vandu::docs::mergeRobots(html, {"GPTBot", "ClaudeBot"}, "https://example.com/sitemap.xml");
  } catch (const std::exception&) {
  }
  return 0;
}
