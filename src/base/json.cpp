// Parsing JSON into nlohmann::json trees the way Go's decoder reads it: the last duplicate key
// wins, invalid UTF-8 becomes U+FFFD, numbers as doubles or as exact text, and Go's error texts.
// nlohmann's parser does the work through its SAX interface; the small scanner below runs only
// after a failure, to name the error as Go does.
#include "base/json.hpp"

#include <cmath>
#include <vector>

#include "base/error.hpp"

namespace vandu::base {

namespace {

constexpr std::size_t kMaxDepth = 10000;  // Go's limit on nesting

// ---- Go's error texts -------------------------------------------------------------------------

// A byte as Go's scanner quotes it in errors: 'x', '\n', '\x01', '"', '\''. A byte above 0x7f
// is shown as the character with that code point, as Go does.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  s += '\'';
  return s;
}

// The state machine of Go's JSON scanner, reduced to finding the first error.
class GoScanner {
 public:
  std::string check(std::string_view text) {
    for (const char ch : text) {
      feed(static_cast<unsigned char>(ch));
      if (!err_.empty()) return err_;
    }
    // End of input: a pending number or literal ends at a blank, as in Go.
    if (endTop_) return "";
    feed(' ');
    if (!err_.empty()) return err_;
    if (endTop_) return "";
    return "unexpected end of JSON input";
  }

 private:
  enum class S {
    BeginValue, BeginValueOrEmpty, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, EscU, EscU1, EscU12, EscU123,
    Neg, One, Zero, Dot, Dot0, E, ESign, E0,
    T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error,
  };
  enum class P { ObjectKey, ObjectValue, ArrayValue };

  static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool hex(unsigned char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  void error(unsigned char c, std::string_view context) {
    step_ = S::Error;
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
  }
  void push(P p, unsigned char c) {
    parse_.push_back(p);
    if (parse_.size() > kMaxDepth) error(c, "exceeded max depth");
  }
  void pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      step_ = S::EndTop;
      endTop_ = true;
    } else {
      step_ = S::EndValue;
    }
  }
  void literal(unsigned char c, unsigned char want, S next, std::string_view word) {
    if (c == want) {
      step_ = next;
    } else {
      error(c, "in literal " + std::string(word) + " (expecting '" + static_cast<char>(want) + "')");
    }
  }

  void feed(unsigned char c) { run(step_, c); }

  void run(S s, unsigned char c) {
    switch (s) {
      case S::BeginValueOrEmpty:
        if (space(c)) return;
        if (c == ']') return run(S::EndValue, c);
        return run(S::BeginValue, c);
      case S::BeginValue:
        if (space(c)) return;
        switch (c) {
          case '{': step_ = S::BeginStringOrEmpty; return push(P::ObjectKey, c);
          case '[': step_ = S::BeginValueOrEmpty; return push(P::ArrayValue, c);
          case '"': step_ = S::InString; return;
          case '-': step_ = S::Neg; return;
          case '0': step_ = S::Zero; return;
          case 't': step_ = S::T; return;
          case 'f': step_ = S::F; return;
          case 'n': step_ = S::N; return;
          default: break;
        }
        if (c >= '1' && c <= '9') {
          step_ = S::One;
          return;
        }
        return error(c, "looking for beginning of value");
      case S::BeginStringOrEmpty:
        if (space(c)) return;
        if (c == '}') {
          parse_.back() = P::ObjectValue;
          return run(S::EndValue, c);
        }
        return run(S::BeginString, c);
      case S::BeginString:
        if (space(c)) return;
        if (c == '"') {
          step_ = S::InString;
          return;
        }
        return error(c, "looking for beginning of object key string");
      case S::EndValue:
        if (parse_.empty()) {
          step_ = S::EndTop;
          endTop_ = true;
          return run(S::EndTop, c);
        }
        if (space(c)) {
          step_ = S::EndValue;
          return;
        }
        switch (parse_.back()) {
          case P::ObjectKey:
            if (c == ':') {
              parse_.back() = P::ObjectValue;
              step_ = S::BeginValue;
              return;
            }
            return error(c, "after object key");
          case P::ObjectValue:
            if (c == ',') {
              parse_.back() = P::ObjectKey;
              step_ = S::BeginString;
              return;
            }
            if (c == '}') return pop();
            return error(c, "after object key:value pair");
          case P::ArrayValue:
            if (c == ',') {
              step_ = S::BeginValue;
              return;
            }
            if (c == ']') return pop();
            return error(c, "after array element");
        }
        return;
      case S::EndTop:
        if (!space(c)) error(c, "after top-level value");
        return;
      case S::InString:
        if (c == '"') {
          step_ = S::EndValue;
        } else if (c == '\\') {
          step_ = S::InStringEsc;
        } else if (c < 0x20) {
          error(c, "in string literal");
        }
        return;
      case S::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            step_ = S::InString;
            return;
          case 'u':
            step_ = S::EscU;
            return;
          default:
            return error(c, "in string escape code");
        }
      case S::EscU:
      case S::EscU1:
      case S::EscU12:
      case S::EscU123:
        if (!hex(c)) return error(c, "in \\u hexadecimal character escape");
        step_ = s == S::EscU ? S::EscU1 : s == S::EscU1 ? S::EscU12 : s == S::EscU12 ? S::EscU123 : S::InString;
        return;
      case S::Neg:
        if (c == '0') {
          step_ = S::Zero;
        } else if (c >= '1' && c <= '9') {
          step_ = S::One;
        } else {
          error(c, "in numeric literal");
        }
        return;
      case S::One:
        if (digit(c)) return;
        return run(S::Zero, c);
      case S::Zero:
        if (c == '.') {
          step_ = S::Dot;
          return;
        }
        if (c == 'e' || c == 'E') {
          step_ = S::E;
          return;
        }
        return run(S::EndValue, c);
      case S::Dot:
        if (digit(c)) {
          step_ = S::Dot0;
          return;
        }
        return error(c, "after decimal point in numeric literal");
      case S::Dot0:
        if (digit(c)) return;
        if (c == 'e' || c == 'E') {
          step_ = S::E;
          return;
        }
        return run(S::EndValue, c);
      case S::E:
        if (c == '+' || c == '-') {
          step_ = S::ESign;
          return;
        }
        return run(S::ESign, c);
      case S::ESign:
        if (digit(c)) {
          step_ = S::E0;
          return;
        }
        return error(c, "in exponent of numeric literal");
      case S::E0:
        if (digit(c)) return;
        return run(S::EndValue, c);
      case S::T: return literal(c, 'r', S::Tr, "true");
      case S::Tr: return literal(c, 'u', S::Tru, "true");
      case S::Tru: return literal(c, 'e', S::EndValue, "true");
      case S::F: return literal(c, 'a', S::Fa, "false");
      case S::Fa: return literal(c, 'l', S::Fal, "false");
      case S::Fal: return literal(c, 's', S::Fals, "false");
      case S::Fals: return literal(c, 'e', S::EndValue, "false");
      case S::N: return literal(c, 'u', S::Nu, "null");
      case S::Nu: return literal(c, 'l', S::Nul, "null");
      case S::Nul: return literal(c, 'l', S::EndValue, "null");
      case S::Error: return;
    }
  }

  S step_ = S::BeginValue;
  std::vector<P> parse_;
  bool endTop_ = false;
  std::string err_;
};

// ---- Input repair -------------------------------------------------------------------------------

int hex4(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = t[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Go's decoder turns each invalid UTF-8 byte inside a string into U+FFFD and an unpaired
// surrogate escape (\ud800 without a following low half, or a lone \udc00) into U+FFFD;
// nlohmann's parser refuses both. This rewrites them before parsing and returns nullopt when
// nothing needs it (the common case, without a copy). Outside strings such bytes are syntax
// errors either way; the error text is taken from the original input.
std::optional<std::string> repairInput(std::string_view t) {
  std::optional<std::string> out;
  const auto change = [&](std::size_t upTo) {
    if (!out) out.emplace(t.substr(0, upTo));
  };
  const auto copy = [&](std::size_t from, std::size_t len) {
    if (out) out->append(t.substr(from, len));
  };
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b == '\\' && i + 1 < n) {
      if (t[i + 1] == 'u') {
        const int cp = hex4(t, i + 2);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const int low = (i + 12 <= n && t[i + 6] == '\\' && t[i + 7] == 'u') ? hex4(t, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            copy(i, 12);
            i += 12;
          } else {
            change(i);
            *out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          change(i);
          *out += "\\ufffd";
          i += 6;
          continue;
        }
      }
      copy(i, 1);
      ++i;
      if (static_cast<unsigned char>(t[i]) < 0x80) {  // the escaped byte (a lead byte is checked below)
        copy(i, 1);
        ++i;
      }
      continue;
    }
    if (b < 0x80) {
      copy(i, 1);
      ++i;
      continue;
    }
    const std::size_t len = json_detail::utf8Length(t, i);
    if (len == 0) {
      change(i);
      *out += "\xEF\xBF\xBD";
      ++i;
    } else {
      copy(i, len);
      i += len;
    }
  }
  return out;
}

// ---- Tree building ------------------------------------------------------------------------------

class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(JsonNumbers numbers) : numbers_(numbers) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) {
    if (numbers_ == JsonNumbers::Float64 && (v > kExactInt || v < -kExactInt)) {
      return put(static_cast<double>(v));
    }
    return put(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (numbers_ == JsonNumbers::Float64 && v > static_cast<std::uint64_t>(kExactInt)) {
      return put(static_cast<double>(v));
    }
    return put(v);
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    if (numbers_ == JsonNumbers::Exact) return put(rawNumber(text));
    if (!std::isfinite(v)) {
      error_ = "json: cannot unmarshal number " + text + " into value of type float64";
      return false;
    }
    return put(v);
  }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    slot_ = &(*stack_.back())[k];  // an existing key is overwritten: the last one wins
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string& token, const json::exception& e) {
    parserError_ = e.what();
    // nlohmann refuses a number beyond the double range before handing it over, in both modes.
    if (e.id == 406) error_ = "json: cannot unmarshal number " + token + " into value of type float64";
    return false;
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  const std::string& parserError() const { return parserError_; }

 private:
  static constexpr std::int64_t kExactInt = 9007199254740992;  // 2^53

  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json::value_t type) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(place(json(type)));
    return true;
  }

  JsonNumbers numbers_;
  json root_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::string error_;
  std::string parserError_;
};

}  // namespace

std::string jsonSyntaxError(std::string_view text) { return GoScanner().check(text); }

nlohmann::json parseJSON(std::string_view text, JsonNumbers numbers) {
  // nlohmann skips a leading byte-order mark; Go's decoder does not accept one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw Error(jsonSyntaxError(text));
  const std::optional<std::string> repaired = repairInput(text);
  const std::string_view input = repaired ? std::string_view(*repaired) : text;
  TreeBuilder builder(numbers);
  const bool ok = nlohmann::json::sax_parse(input.data(), input.data() + input.size(), &builder);
  if (ok) return builder.take();
  // Go checks the syntax of the whole input before it reads values, so a syntax error anywhere
  // comes before a number out of range.
  std::string message = jsonSyntaxError(text);
  if (message.empty()) message = builder.error();
  if (message.empty()) message = builder.parserError();
  throw Error(message);
}

std::optional<nlohmann::json> tryParseJSON(std::string_view text, JsonNumbers numbers) {
  try {
    return parseJSON(text, numbers);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace vandu::base
