// Resolving a URL reference against a base URL (RFC 3986 section 5), parsed and printed with the
// rules of Go's net/url: the reference's text is kept as written where it is valid, dot segments
// are removed, and bytes a path or fragment may not hold are percent-encoded when printed.
#pragma once

#include <string>
#include <string_view>

namespace vandu::base {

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
