/*
 * Checks the text first, then lays it out in one pass over its bytes, so the loop can rely on
 * well-formed input. Blanks between tokens are dropped, and line breaks are put back from two
 * pieces of state: the nesting depth and a flag for a container just opened. Strings are copied by
 * an inner loop, so brackets and commas inside them never touch that state.
 */
#include "base/json_raw.hpp"

#include "base/error.hpp"
#include "base/json.hpp"

namespace vandu::base {

namespace {

void newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

}  // namespace

std::string indentRawJSON(std::string_view text, std::string_view prefix, std::string_view indent, bool escapeHTML) {
  if (std::string message = jsonSyntaxError(text); !message.empty()) throw Error(message);

  std::string out;
  out.reserve(text.size() + text.size() / 2);
  int depth = 0;
  bool needIndent = false;  // an object or array was opened; indent unless it closes at once
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits for the next token. For [1], the 1 raises
    // depth to 1 and starts a line; for [], the flag is still set at ']' and nothing is broken.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"': {
        // Copy the whole string; the text is valid, so it ends with an unescaped quote.
        out += '"';
        for (++i; i < text.size(); ++i) {
          const char s = text[i];
          if (s == '\\') {
            // The escaped byte is copied along with its backslash, so \" does not end the string.
            // Valid text has a byte after each backslash.
            out += s;
            out += text[++i];
            continue;
          }
          if (s == '"') break;
          if (escapeHTML && (s == '<' || s == '>' || s == '&')) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(static_cast<unsigned char>(s) >> 4) & 0xF];
            out += hex[static_cast<unsigned char>(s) & 0xF];
            continue;
          }
          // U+2028 is E2 80 A8 and U+2029 is E2 80 A9 in UTF-8; clearing the lowest bit matches
          // both last bytes.
          if (escapeHTML && static_cast<unsigned char>(s) == 0xE2 && i + 2 < text.size() &&
              static_cast<unsigned char>(text[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
            out += (static_cast<unsigned char>(text[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
          }
          out += s;
        }
        out += '"';
        break;
      }
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(out, prefix, indent, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vandu::base
