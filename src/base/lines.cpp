/*
 * Cuts text into fields by stepping over whole UTF-8 characters and asking trimSpace whether each
 * one is white space.
 */
#include "base/lines.hpp"

#include "base/text.hpp"

namespace vandu::base {

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    std::string_view rest = s.substr(i);
    // Skip leading white space (one character at a time, Unicode white space included).
    std::size_t skip = 0;
    while (skip < rest.size()) {
      std::size_t next = skip + 1;
      while (next < rest.size() && (static_cast<unsigned char>(rest[next]) & 0xC0) == 0x80) ++next;
      if (base::trimSpace(rest.substr(skip, next - skip)).empty()) {
        skip = next;
      } else {
        break;
      }
    }
    // Only white space was left; going on would add an empty field.
    if (skip >= rest.size()) break;
    std::size_t end = skip;
    while (end < rest.size()) {
      std::size_t next = end + 1;
      while (next < rest.size() && (static_cast<unsigned char>(rest[next]) & 0xC0) == 0x80) ++next;
      if (base::trimSpace(rest.substr(end, next - end)).empty()) break;
      end = next;
    }
    fields.emplace_back(rest.substr(skip, end - skip));
    // `end` counts from the start of `rest`, skipped space included: for " ab c" the first pass
    // has skip 1 and end 3, stores "ab" and resumes at 3.
    i += end;
  }
  return fields;
}

}  // namespace vandu::base
