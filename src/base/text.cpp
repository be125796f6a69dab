// Go-compatible text helpers. Character properties (printability, width, case, grapheme breaks)
// come from utf8proc; the UTF-8 decoding follows Go's rules by hand so that invalid input is
// treated the same way as in the reference behaviour (one byte at a time).
#include "base/text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace vandu::base {

namespace {

// Decodes UTF-8 into code points and builds quoting, padding, cutting, measuring, case mapping and
// splitting on top of that. The character loops step by the size decodeRune returns, which is at
// least 1, so they end on any input. An undecodable byte comes back as kRuneError with size 1,
// while a real U+FFFD in the text has size 3, so code that treats the two differently tests both
// fields. No state is kept between calls. The functions that return a string_view return part of
// the caller's buffer, which must outlive the result.
constexpr char kLowerHex[] = "0123456789abcdef";

// Letters, marks and numbers: the classes that both printable and word characters take in.
bool isLetterMarkOrNumber(utf8proc_category_t category) {
  switch (category) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  if (isLetterMarkOrNumber(category)) return true;
  switch (category) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}


// Length of the escape sequence that starts at s[pos] (s[pos] is ESC), or 0 when none does.
// CSI: ESC [ parameters intermediates final byte. OSC: ESC ] ... BEL or ESC \. Other escapes
// are two bytes (ESC and one byte from 0x40 to 0x7E).
std::size_t escapeLength(std::string_view s, std::size_t pos) {
  // An ESC that ends the text counts as one byte. Each return in this function is at least 1, so a
  // caller that adds the result to its index moves on.
  if (pos + 1 >= s.size()) return 1;
  const unsigned char next = static_cast<unsigned char>(s[pos + 1]);
  if (next == '[') {
    std::size_t i = pos + 2;
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      // The final byte belongs to the sequence. For "\x1b[31m" at pos 0 the 'm' is at index 4 and
      // the length is 5.
      if (c >= 0x40 && c <= 0x7e) return i + 1 - pos;
      if (c < 0x20 || c > 0x3f) return i - pos;  // malformed: stop before the stray byte
      ++i;
    }
    // A sequence cut off by the end of the text takes everything that is left.
    return s.size() - pos;
  }
  if (next == ']' || next == 'P' || next == '_' || next == '^') {
    // String sequences end with BEL or ST (ESC \).
    std::size_t i = pos + 2;
    // An ESC inside the string that is not followed by a backslash is content and does not end it.
    // Without a terminator the whole rest of the text is taken.
    while (i < s.size()) {
      if (s[i] == '\a') return i + 1 - pos;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2 - pos;
      ++i;
    }
    return s.size() - pos;
  }
  // Before a control or non-ASCII byte only the ESC itself is taken, so a multi-byte character
  // that follows it stays whole.
  if (next >= 0x20 && next <= 0x7e) return 2;
  return 1;
}

// Two of these in one grapheme cluster form a flag, which displayWidth counts as two columns.
bool isRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

int runeWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
}

// The underscore test is a shortcut: the character is connector punctuation (PC) and would also
// pass the last line.
bool isWordRune(char32_t r) {
  if (r == '_') return true;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return isLetterMarkOrNumber(category) || category == UTF8PROC_CATEGORY_PC;
}

// Characters that join two parts of one word ("it's", "e.g").
bool isMidWordRune(char32_t r) { return r == '\'' || r == '.' || r == ':' || r == 0x2019 || r == 0xB7; }

// Maps one code point to one code point, so a case mapping that needs several characters cannot be
// expressed here. The number of bytes can still change, which makes the reserve a hint and not a
// limit.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      out += s[i];  // keep invalid bytes as they are
    } else {
      appendRune(out, map(r.value));
    }
    i += r.size;
  }
  return out;
}

// utf8proc returns the character itself when it has no mapping. titleCase relies on this to find
// out whether a character has case at all.
char32_t upperRune(char32_t r) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))); }
char32_t lowerRune(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }
char32_t titleRune(char32_t r) { return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(r))); }

}  // namespace

// A fixed list, not a utf8proc category, decides this. The zero-width space U+200B lies just past
// the last range and is not white space.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

Rune decodeRune(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(pos);
  if (c0 < 0x80) return {c0, 1};
  const std::size_t left = s.size() - pos;
  // The index is compared with `left` before the byte is read, so a sequence cut off at the end of
  // s fails here without reading past it. The bounds can be narrowed for the second byte, where
  // overlong and out-of-range forms show.
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && b(pos + i) >= lo && b(pos + i) <= hi;
  };
  // The lead byte C3 followed by A9 gives 3 << 6 | 0x29 = 0xE9, which is é. C0 and C1 could only
  // start overlong forms, so they are left to the last return.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(pos + 1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0, a second byte below A0 would encode a value under U+0800, which has a two-byte
    // form.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(pos + 1) & 0x3F) << 6 | (b(pos + 2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0, a second byte below 90 would encode a value under U+10000, which has a three-byte
    // form.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(pos + 1) & 0x3F) << 12 | (b(pos + 2) & 0x3F) << 6 |
                                  (b(pos + 3) & 0x3F)),
            4};
  }
  // Reached by a continuation byte with no lead byte before it, and by C0, C1 and F5 to FF.
  return {kRuneError, 1};
}

void appendRune(std::string& out, char32_t r) {
  // The replacement comes before the length is chosen, so a bad value is written as the three
  // bytes of U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The reverse of the two-byte case in decodeRune: U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 =
    // A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      // The escape shows the raw byte from s, because the decoded value is U+FFFD for any bad
      // byte. A byte FF becomes \xff.
      const unsigned char byte = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[byte >> 4];
      out += kLowerHex[byte & 0xF];
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintRune(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7f) {
            out += "\\x";
            out += kLowerHex[(c >> 4) & 0xF];
            out += kLowerHex[c & 0xF];
          } else if (c < 0x10000) {
            out += "\\u";
            // Writes the hex digits from the highest down, with leading zeros kept: U+200B gives
            // 2, 0, 0, b.
            for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(c >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(c >> shift) & 0xF];
          }
      }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = runeCount(s);
  // The comparison also guards the unsigned subtraction, which would wrap to a huge count for text
  // longer than width.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, std::size_t width) {
  const std::size_t n = runeCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(s);
  return out;
}

std::string_view cutBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t next = end + decodeRune(s, end).size;
    // The end moves only after the whole character is known to fit. For "héllo" and 2 bytes, h
    // ends at 1 and é would end at 3, so the cut stays at 1.
    if (next > maxBytes) break;
    end = next;
  }
  return s.substr(0, end);
}

std::string_view cutRunes(std::string_view s, std::size_t maxRunes) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < maxRunes && end < s.size(); ++n) end += decodeRune(s, end).size;
  return s.substr(0, end);
}

std::size_t displayWidth(std::string_view s) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      i += escapeLength(s, i);
      continue;
    }
    // One grapheme cluster: the first character with a width decides, emoji presentation
    // (U+FE0F) and a pair of regional indicators (a flag) make it two columns wide.
    Rune first = decodeRune(s, i);
    int clusterWidth = runeWidth(first.value);
    bool emojiPresentation = false;
    std::size_t regional = isRegionalIndicator(first.value) ? 1 : 0;
    // utf8proc keeps in this variable what it needs for rules that span more than two characters,
    // such as pairs of regional indicators. It must start at 0 for each cluster and live through
    // the inner loop.
    utf8proc_int32_t state = 0;
    char32_t prev = first.value;
    std::size_t j = i + first.size;
    // Stopping at ESC hands the escape sequence to the outer loop. Otherwise its visible bytes
    // would be counted as text.
    while (j < s.size() && s[j] != '\x1b') {
      const Rune next = decodeRune(s, j);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                           static_cast<utf8proc_int32_t>(next.value), &state)) {
        break;
      }
      // A cluster that starts with a zero-width character takes the width of the first later
      // character that has one.
      if (clusterWidth == 0) clusterWidth = runeWidth(next.value);
      if (next.value == 0xFE0F) emojiPresentation = true;
      if (isRegionalIndicator(next.value)) ++regional;
      prev = next.value;
      j += next.size;
    }
    // The test for a positive width keeps a cluster with no visible character at 0 even when it
    // holds U+FE0F.
    if (clusterWidth > 0 && (emojiPresentation || regional >= 2)) clusterWidth = 2;
    width += static_cast<std::size_t>(clusterWidth);
    i = j;
  }
  return width;
}

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Comparing single bytes is enough, since the bytes of a multi-byte UTF-8 character are all
    // 0x80 or higher and cannot equal ESC.
    if (s[i] == '\x1b') {
      i += escapeLength(s, i);
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Unlike stripANSI, this drops only the control character and keeps the rest of an escape sequence
// as plain text: "\x1b[31mred" becomes "[31mred".
std::string sanitizeTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      // A raw byte such as 9B is not valid UTF-8 and ends up here, while the encoded C1 control C2
      // 9B is dropped below. Each bad byte grows to three bytes, so the result can be longer than
      // s.
      appendRune(out, kRuneError);
    } else if (r.value == '\n' || r.value == '\t') {
      out += static_cast<char>(r.value);
    } else if (r.value < 0x20 || (r.value >= 0x7f && r.value < 0xa0)) {
      // dropped: C0, DEL and C1 controls
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = decodeRune(s, start);
    if (!isSpaceRune(r.value)) break;
    start += r.size;
  }
  // The scan runs forward, as decodeRune cannot step back, and `end` moves behind each character
  // that is not white space. For " a b " start is 1, end goes to 2 and then 4, and the result is
  // "a b". Text of white space only leaves end equal to start, which gives an empty view.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const Rune r = decodeRune(s, i);
    i += r.size;
    if (!isSpaceRune(r.value)) end = i;
  }
  return s.substr(start, end - start);
}

std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }

std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }

std::string titleCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inWord = false;
  bool prevMid = false;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    const char32_t c = r.value;
    const bool invalid = c == kRuneError && r.size == 1;
    const bool mid = isMidWordRune(c);
    if (invalid) {
      out += s[i];
      inWord = false;
    } else if (isWordRune(c)) {
      // Digits and letters without case are copied, yet they still start a word, so "3RD" becomes
      // "3rd".
      const bool cased = upperRune(c) != c || lowerRune(c) != c;
      if (cased) {
        appendRune(out, inWord ? lowerRune(c) : titleRune(c));
      } else {
        appendRune(out, c);
      }
      inWord = true;
    } else {
      appendRune(out, c);
      // A joining character keeps the word going once; two in a row, or anything else, end it.
      if (!mid || prevMid) inWord = false;
    }
    // Remembered so that a second joining character in a row ends the word: "it's" gives "It's",
    // but "a..b" gives "A..B".
    prevMid = mid;
    i += r.size;
  }
  return out;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    std::string_view rest = s.substr(i);
    // Skip leading white space (one character at a time, Unicode white space included).
    std::size_t skip = 0;
    while (skip < rest.size()) {
      // One step is a byte plus the continuation bytes (10xxxxxx) after it. trimSpace leaves
      // nothing of the step when it is white space.
      std::size_t next = skip + 1;
      while (next < rest.size() && (static_cast<unsigned char>(rest[next]) & 0xC0) == 0x80) ++next;
      if (trimSpace(rest.substr(skip, next - skip)).empty()) {
        skip = next;
      } else {
        break;
      }
    }
    // Only white space was left. Without this exit, trailing blanks would add an empty field.
    if (skip >= rest.size()) break;
    std::size_t end = skip;
    while (end < rest.size()) {
      std::size_t next = end + 1;
      while (next < rest.size() && (static_cast<unsigned char>(rest[next]) & 0xC0) == 0x80) ++next;
      if (trimSpace(rest.substr(end, next - end)).empty()) break;
      end = next;
    }
    fields.emplace_back(rest.substr(skip, end - skip));
    // `end` counts from the start of rest, which is at i, so it includes the skipped blanks. For "
    // ab c" skip is 2 and end is 4, and the next round starts at the blank before c.
    i += end;
  }
  return fields;
}

std::size_t lineAt(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, std::min(at, text.size()));
  return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

// The result has at least one element, an empty one for empty text. A carriage return before the
// line feed stays in the line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Undoes splitLines exactly, since line feeds go only between elements. An empty list and a list
// of one empty string both give "".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so this closes the quotes, adds an escaped
    // quote and opens them again: it's becomes 'it'\''s'. Empty text still yields '' and so
    // remains an argument.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace vandu::base
