// The page scripts of an end-to-end run. Each is one JavaScript function expression called at once
// with its arguments as string literals made by jsLiteral, so no text of a plan (selector, label,
// value) can change what the script does; each answers a boolean.
#pragma once

#include <string>
#include <string_view>

namespace vandu::browser {

// A JavaScript string literal of `s`: tab, newline, carriage return, double quote and backslash
// as \t \n \r \" \\, other characters below U+0020 as \u00XX (lower-case hex), everything else as
// UTF-8, an invalid byte as U+FFFD.
std::string jsLiteral(std::string_view s);

// Clicks the first element matching the selector; false when there is none.
std::string jsClickSelector(std::string_view selector);
// Clicks the first button, link, role=button or submit element whose visible text (inner text,
// else value), trimmed and lower-cased, contains the lower-cased text.
std::string jsClickByText(std::string_view text);
// Fills the first element matching the selector (focus, the value setter of its prototype, then
// bubbling input and change events).
std::string jsFill(std::string_view selector, std::string_view value);
// Fills the field of the first label whose text contains `label` (its `for` target, else the
// first field inside it), else the first field whose placeholder contains it (case ignored).
std::string jsFillByLabel(std::string_view label, std::string_view value);
// Whether the body's visible text contains the text, case ignored.
std::string jsHasText(std::string_view text);
// Whether the first matching element has an offset parent (or is the body) and a box wider and
// taller than 0.
std::string jsIsVisible(std::string_view selector);

}  // namespace vandu::browser
