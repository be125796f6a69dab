// Web addresses parsed, resolved and printed with the rules of Go's net/url (what links on pages
// and user input are read with elsewhere in the service): the scheme is lower-cased, the host kept
// as written (with its port), the path kept in its escaped form (bytes a path may not hold are
// escaped on output), a relative reference resolved with its dot segments removed.
//   parseWebURL("https://x.test/blog/")->resolve(*parseWebURL("../a#top")).withoutFragment().text()
//     == "https://x.test/a"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandu::base {

struct WebURL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // "mailto:x" keeps "x" here
  std::string userinfo;  // as written, without the "@"
  bool hasUserinfo = false;
  std::string host;      // host[:port] as written
  std::string path;      // escaped form
  std::string rawQuery;  // without "?"
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;  // as written, without "#"

  // The reference resolved against this address (RFC 3986, as Go's ResolveReference).
  WebURL resolve(const WebURL& ref) const;
  WebURL withoutFragment() const;
  // The canonical text (Go's URL.String).
  std::string text() const;
};

// Nothing when the text is not a URL: control characters, a broken percent escape, a bad port,
// a colon in the first segment of a relative path, a scheme with nothing before ":".
std::optional<WebURL> parseWebURL(std::string_view raw);

}  // namespace vandu::base
