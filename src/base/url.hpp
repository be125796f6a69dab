// Escaping for request paths and queries, with the rules of Go's net/url: a path segment keeps
// letters, digits, "-_.~" and "$&+,:;=@"; a query component keeps letters, digits and "-_.~"
// and turns a blank into "+". Everything else becomes "%" and two upper-case hex digits.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandu::base {

// One path segment: "/", "?", "#", "%" and blanks are escaped, so the value can never add a
// segment or start a query.  pathEscape("a b/c") == "a%20b%2Fc"; a dashed UUID stays as it is.
// A value that is "." or ".." is escaped as "%2E" or "%2E%2E", so it cannot remove a segment.
std::string pathEscape(std::string_view s);

// One query key or value.  queryEscape("a b&c=d") == "a+b%26c%3Dd"
std::string queryEscape(std::string_view s);

// Reverses queryEscape ("+" is a blank). Throws vandu::Error `invalid URL escape "%zz"` on a
// broken escape.
std::string queryUnescape(std::string_view s);

// A form query: keys with their values. encodeForm lists the pairs with keys in ascending byte
// order (each key's values in the order given), "key=value" joined by "&", both escaped as query
// components.  encodeForm({{"b", {"2"}}, {"a", {"x y"}}}) == "a=x+y&b=2"
using FormValues = std::map<std::string, std::vector<std::string>>;
std::string encodeForm(const FormValues& values);

// The URL as it may be shown (in messages and traces): a password written in its user part is
// replaced by "xxxxx", as Go's URL.Redacted does; everything else stays byte for byte.
//   redactURL("https://ann:s3cret@api.example/v1") == "https://ann:xxxxx@api.example/v1"
// Text without a scheme and "//" is given back unchanged.
std::string redactURL(std::string_view url);

// The scheme of an absolute URL in lower case ("HTTPS://x" gives "https"); empty when the text
// has no "scheme://".
std::string urlScheme(std::string_view url);

// The host and port of an absolute URL as written, in lower case, a user part before "@"
// dropped: urlHostPort("https://ann@A.b:8443/x?y") == "a.b:8443". Empty when the text has no
// "scheme://".
std::string urlHostPort(std::string_view url);

}  // namespace vandu::base
