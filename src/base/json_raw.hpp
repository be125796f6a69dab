// JSON text laid out again without being decoded, as Go does for a json.RawMessage: member order,
// duplicate members and number texts stay exactly as they came; only white space between tokens
// changes, and (optionally) <, >, & and U+2028/U+2029 inside strings are escaped.
#pragma once

#include <string>
#include <string_view>

namespace vandu::base {

// `text` (one valid JSON value) re-indented like Go's json.Indent after json.Compact: each member
// or element on its own line, starting with a line feed, `prefix` and one `indent` per level;
// empty objects and arrays stay "{}" and "[]"; ": " after keys. With escapeHTML, <, > and & in
// strings become \u003c, \u003e and \u0026 and U+2028/U+2029 become \u2028/\u2029. Throws
// vandu::Error with Go's syntax-error text when `text` is not valid JSON.
std::string indentRawJSON(std::string_view text, std::string_view prefix, std::string_view indent,
                          bool escapeHTML = true);

}  // namespace vandu::base
