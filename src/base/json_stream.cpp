// The scanner under the stream decoder of base/json_stream.hpp: strict JSON syntax, strings
// decoded the way parseJSON reads them, and a checked skip over values the decoder does not keep.
#include "base/json_stream.hpp"

namespace vandu::base {

namespace json_detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i], or -1.
int hex4At(std::string_view s, std::size_t i) {
  // Tested before any digit is read, so an escape cut off by the end of the text gives -1 too.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int d = hexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Writes one to four bytes by the size of the code point: U+00E9 becomes C3 A9. Surrogates are not
// checked here, so the caller has to join or replace them first.
void appendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Expects text that is already a valid JSON number; without a point or exponent it can then be
// just digits with an optional minus.
bool isPlainInteger(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}

// What follows the word is not looked at: "truex" matches "true" here and leaves the x for the
// next call.
void JsonScanner::literal(std::string_view word) {
  skipBlanks();
  if (s_.substr(i_, word.size()) != word) throw StreamGiveUp{};
  i_ += word.size();
}

// Replaces the content of out. A string without escapes or special bytes is copied in one piece;
// otherwise the plain start is kept and the loop goes on from there. When it throws, out may hold
// part of the string.
void JsonScanner::readString(std::string& out) {
  expect('"');
  std::size_t start = i_;
  i_ = plainRunEnd(s_, i_, false);
  if (i_ < s_.size() && s_[i_] == '"') {
    out.assign(s_.data() + start, i_ - start);
    ++i_;
    return;
  }
  out.assign(s_.data() + start, i_ - start);
  while (true) {
    if (i_ >= s_.size()) throw StreamGiveUp{};
    const char c = s_[i_];
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      ++i_;
      return;
    }
    if (const std::size_t end = plainRunEnd(s_, i_, false); end > i_) {
      out.append(s_.data() + i_, end - i_);
      i_ = end;
      continue;
    }
    if (b < 0x20) throw StreamGiveUp{};  // a control character must be escaped
    if (b >= 0x80) {
      // Valid UTF-8 is kept; each byte of an invalid sequence becomes U+FFFD.
      const std::size_t len = utf8Length(s_, i_);
      if (len == 0) {
        out += kReplacement;
        ++i_;
      } else {
        out.append(s_.data() + i_, len);
        i_ += len;
      }
      continue;
    }
    // An escape.
    if (i_ + 1 >= s_.size()) throw StreamGiveUp{};
    // The byte at i_ is taken for a backslash without a test. That holds because quotes, plain
    // runs, control bytes and bytes from 0x80 up were handled above, so plainRunEnd must pass over
    // every other ASCII byte.
    const char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: throw StreamGiveUp{};
    }
    const int cp = hex4At(s_, i_);
    if (cp < 0) throw StreamGiveUp{};
    i_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs with a low one right after it; alone it is U+FFFD.
      const int low = (i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u')
                          ? hex4At(s_, i_ + 2)
                          : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i_ += 6;
        appendUTF8(out, 0x10000 + ((static_cast<unsigned>(cp) - 0xD800) << 10) +
                            (static_cast<unsigned>(low) - 0xDC00));
      } else {
        out += kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out += kReplacement;
    } else {
      appendUTF8(out, static_cast<unsigned>(cp));
    }
  }
}

// Returns a view into the source text when the key needs no decoding, and otherwise a view of
// scratch, which holds until scratch is changed. The position is still on the opening quote when
// readString takes over, so it reads the key from the start.
std::string_view JsonScanner::readKey(std::string& scratch) {
  if (peek() != '"') throw StreamGiveUp{};
  const std::size_t start = i_ + 1;
  const std::size_t j = plainRunEnd(s_, start, false);
  if (j < s_.size() && s_[j] == '"') {
    i_ = j + 1;
    return s_.substr(start, j - start);
  }
  readString(scratch);
  return scratch;
}

void JsonScanner::skipDigits() {
  while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
}

// Follows the JSON grammar and returns the number's text without converting it.
std::string_view JsonScanner::readNumber() {
  skipBlanks();
  const std::size_t start = i_;
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  if (i_ >= s_.size()) throw StreamGiveUp{};
  // A leading zero ends the integer part. In "01" the number read is 0, and the 1 is left for the
  // next call to deal with.
  if (s_[i_] == '0') {
    ++i_;
  } else if (s_[i_] >= '1' && s_[i_] <= '9') {
    skipDigits();
  } else {
    throw StreamGiveUp{};
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    // At least one digit must follow the point, so "1." is refused; the exponent below has the
    // same rule.
    if (i_ >= s_.size() || !isDigit(s_[i_])) throw StreamGiveUp{};
    skipDigits();
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size() || !isDigit(s_[i_])) throw StreamGiveUp{};
    skipDigits();
  }
  return s_.substr(start, i_ - start);
}

// Must refuse the same strings as readString, or a document's fate would depend on which values
// are kept. Surrogates need no pairing check, as a lone one is replaced there and is not an error.
void JsonScanner::skipString() {
  expect('"');
  while (true) {
    i_ = plainRunEnd(s_, i_, false);
    if (i_ >= s_.size()) throw StreamGiveUp{};
    const auto b = static_cast<unsigned char>(s_[i_]);
    if (b == '"') {
      ++i_;
      return;
    }
    if (b < 0x20) throw StreamGiveUp{};
    if (b >= 0x80) {  // read as U+FFFD when invalid, so any byte will do here
      ++i_;
      continue;
    }
    // An escape.
    if (i_ + 1 >= s_.size()) throw StreamGiveUp{};
    const char e = s_[i_ + 1];
    i_ += 2;
    if (e == 'u') {
      if (hex4At(s_, i_) < 0) throw StreamGiveUp{};
      i_ += 4;
    } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
               e != 'r' && e != 't') {
      throw StreamGiveUp{};
    }
  }
}

// Calls itself for each nested value; the limit keeps deeply nested input from using up the call
// stack.
void JsonScanner::skipIn(std::size_t level) {
  if (level > kMaxDepth) throw StreamGiveUp{};
  switch (peek()) {
    case '"':
      skipString();
      return;
    case '{':
      ++i_;
      // Emptiness is settled before the loop, so each round has to find a member. A comma right
      // before the closing bracket is therefore refused.
      if (take('}')) return;
      do {
        skipString();
        expect(':');
        skipIn(level + 1);
      } while (more('}'));
      return;
    case '[':
      ++i_;
      if (take(']')) return;
      do {
        skipIn(level + 1);
      } while (more(']'));
      return;
    case 't':
      literal("true");
      return;
    case 'f':
      literal("false");
      return;
    case 'n':
      literal("null");
      return;
    default: {
      // A number beyond a double's range is refused by the tree path wherever it stands, so a
      // skipped one must not pass either.
      const std::string_view number = readNumber();
      // A plain integer of up to 18 characters is far inside a double's range, so the conversion
      // is saved for longer texts and for those with a point or exponent. 1e999 is refused here.
      if ((!isPlainInteger(number) || number.size() > 18) && !float64FromText(number)) throw StreamGiveUp{};
    }
  }
}

std::string_view JsonScanner::skipValue() {
  skipBlanks();
  const std::size_t start = i_;
  // Counting starts from the depth already reached, so the limit covers the nesting around the
  // value as well as inside it.
  skipIn(depth + 1);
  return s_.substr(start, i_ - start);
}

}  // namespace json_detail

// Counts the top level alone: [1,[2,3]] has 2 elements, and null counts as 0. Any other kind of
// value, or a syntax error at any point, gives nullopt and never a partial count.
std::optional<std::size_t> countJSONListElements(std::string_view text) {
  try {
    json_detail::JsonScanner in(text);
    std::size_t n = 0;
    if (in.peek() == 'n') {
      in.literal("null");
    } else {
      in.expect('[');
      in.enter();
      if (!in.take(']')) {
        do {
          in.skipValue();
          ++n;
        } while (in.more(']'));
      }
    }
    // Runs before the count is returned, so text it refuses after the value also ends in nullopt.
    in.finish();
    return n;
  } catch (const json_detail::StreamGiveUp&) {
    return std::nullopt;
  }
}

}  // namespace vandu::base
