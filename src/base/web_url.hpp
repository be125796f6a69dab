// Web addresses parsed, resolved and printed with the rules of Go's net/url (what links on pages,
// redirects and user input are read with elsewhere in the service): the scheme is lower-cased, the
// path and fragment kept as written where that is valid (bytes they may not hold are escaped), a
// relative reference resolved with its dot segments removed (RFC 3986 section 5).
//   parseWebURL("https://x.test/blog/")->resolve(*parseWebURL("../a#top")).withoutFragment().text()
//     == "https://x.test/a"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandu::base {

struct WebURL {
  std::string scheme;       // lower case; empty for a relative reference
  std::string opaque;       // "mailto:x" keeps "x" here
  std::string userinfo;     // escaped form ("user" or "user:password"), without the "@"
  bool hasUserinfo = false;
  std::string host;         // host[:port], escapes decoded
  std::string path;         // escaped form
  bool omitHost = false;    // "scheme:/path", written without an authority
  std::string rawQuery;     // without "?"
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;     // escaped form, without "#"

  // The reference resolved against this address (RFC 3986, as Go's ResolveReference).
  WebURL resolve(const WebURL& ref) const;
  WebURL withoutFragment() const;
  // The canonical text (Go's URL.String).
  std::string text() const;
};

// Nothing when the text is not a URL: control characters, a broken percent escape, a bad port,
// a colon in the first segment of a relative path, a scheme with nothing before ":". `error`, when
// given, receives Go's words for the fault, e.g. `parse "%zz": invalid URL escape "%zz"`.
std::optional<WebURL> parseWebURL(std::string_view raw, std::string* error = nullptr);

// The absolute URL that `ref` (an href or a Location header) names when read on the page at
// `base`:
//   resolveURLReference("https://d/apps/x/", "app.js")       == "https://d/apps/x/app.js"
//   resolveURLReference("https://d/apps/x/", "/s.css?v=2")   == "https://d/s.css?v=2"
//   resolveURLReference("https://d/apps/x/", "//cdn.example/a.js") == "https://cdn.example/a.js"
//   resolveURLReference("http://h:1/x", "../login")          == "http://h:1/login"
// Throws vandu::Error with Go's parse error when either text is not a URL, such as
//   parse "%zz": invalid URL escape "%zz"
//   parse "http://[::1": missing ']' in host
//   parse "http://h:x/": invalid port ":x" after host
std::string resolveURLReference(std::string_view base, std::string_view ref);

}  // namespace vandu::base
