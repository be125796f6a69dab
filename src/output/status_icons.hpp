// One-character status marks used by the diagnostic views of an instance: a coloured tick,
// cross, question mark or exclamation mark for a status word, and a coloured "yes"/"no".
//
// The styles are applied directly, so the marks keep their colour under --no-color when `color`
// (the decision of the IO they are printed to) is on; otherwise they are plain text.
#pragma once

#include <string>
#include <string_view>

namespace vandu::output {

// "✓" green for "ok", "active", "running"; "✗" red for "error", "failed", "inactive";
// "?" gray for "unchecked"; "!" yellow for anything else (also ""). Exact, case-sensitive match.
std::string statusIcon(std::string_view status, bool color);

// "✓ yes" in green for true, "✗ no" in red for false.
std::string boolIcon(bool value, bool color);

}  // namespace vandu::output
