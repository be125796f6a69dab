// Decoding a JSON list of records straight from its text, without building a tree first: the
// fast path of large listings (10,000 instances in 101 pages), where the tree costs more than
// everything else.
//
//   std::vector<Instance> all;
//   if (auto n = base::streamDecodeListInto(body, all)) { /* *n records appended */ }
//   else { /* not taken: decode `body` the usual way (parseJSON + fromJSON) for its result or error */ }
//
// The stream path gives the same records as decodeJSON<std::vector<T>> for every text it takes.
// It takes only well-formed text in the common forms; anything else (a syntax error, a value of
// the wrong kind, a number a field cannot hold, nesting beyond a few hundred levels) makes it step
// back, with `out` as it was, so that the tree path gives its result or its error text. Field
// types it does not read itself (Number, free-form trees, dictionaries …) are read by parsing
// just their value's text and decoding it as the tree path does.
#pragma once

#include <charconv>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

namespace vandu::base {

namespace json_detail {

// Thrown inside the stream decoder when it leaves the text to the tree path.
struct StreamGiveUp {};

// A strict reader over JSON text. Every operation throws StreamGiveUp where the text is not what
// it expects or not valid JSON.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {}

  // The next byte after blanks, not consumed; -1 at the end of the text.
  int peek() {
    skipBlanks();
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
  }
  // Consumes `c` (after blanks).
  void expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) throw StreamGiveUp{};
    ++i_;
  }
  // Consumes `c` when it comes next (after blanks).
  bool take(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  // Consumes the literal `word` ("null", "true", "false").
  void literal(std::string_view word);
  // After a member or element: true on ",", false on `closer`.
  bool more(char closer) {
    const int c = peek();
    ++i_;
    if (c == ',') return true;
    if (c == static_cast<unsigned char>(closer)) return false;
    throw StreamGiveUp{};
  }
  // The string at the current position, decoded (escapes, and U+FFFD for invalid UTF-8 and
  // unpaired surrogates, as parseJSON reads them).
  void readString(std::string& out);
  // A key: a view of the text when it has no escapes, else decoded into `scratch`.
  std::string_view readKey(std::string& scratch);
  // A number literal, checked against the JSON grammar.
  std::string_view readNumber();
  // Skips one value of any kind, checking its syntax, and returns its text.
  std::string_view skipValue();
  // Only blanks remain.
  void finish() {
    if (peek() != -1) throw StreamGiveUp{};
  }

  // Open containers around the current position; the decoder counts those it enters.
  std::size_t depth = 0;
  static constexpr std::size_t kMaxDepth = 512;
  void enter() {
    if (++depth > kMaxDepth) throw StreamGiveUp{};
  }
  void leave() { --depth; }

 private:
  void skipBlanks() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++i_;
    }
  }
  void skipString();
  void skipDigits();
  void skipIn(std::size_t depth);

  std::string_view s_;
  std::size_t i_ = 0;
};

bool isPlainInteger(std::string_view number);

template <class T>
void streamDecode(JsonScanner& in, T& out);

// The members of one object into the record `out`, which holds its defaults. Each field is read
// by a reader of its own, picked by the key's position in the record. The objects of one list
// usually have their keys in one order, so the key that followed this one last time is tried
// first, then the record's fields in order.
template <JsonRecord T>
void streamDecodeFields(JsonScanner& in, T& out) {
  static constexpr auto fields = recordFields<T>();
  using Reader = std::function<void(JsonScanner&, T&)>;
  struct Field {
    std::string_view key;
    Reader read;
  };
  static const std::vector<Field> table = [] {
    std::vector<Field> t;
    fields([&](const auto& f) {
      t.push_back({f.key, [member = f.member](JsonScanner& s, T& record) { streamDecode(s, record.*member); }});
    });
    return t;
  }();
  const std::size_t none = table.size();
  // after[k]: the field whose key followed field k's last time; after[none]: the first key.
  thread_local std::vector<std::size_t> after(table.size() + 1, none);
  in.expect('{');
  in.enter();
  if (!in.take('}')) {
    std::string scratch;
    std::size_t previous = none;
    do {
      const std::string_view key = in.readKey(scratch);
      in.expect(':');
      std::size_t found = after[previous];
      if (found == none || table[found].key != key) {
        found = none;
        for (std::size_t k = 0; k < table.size(); ++k) {
          if (table[k].key == key) {
            found = k;
            break;
          }
        }
      }
      if (found == none) {
        in.skipValue();  // a key the record does not know
        continue;
      }
      after[previous] = found;
      previous = found;
      table[found].read(in, out);
    } while (in.more('}'));
  }
  in.leave();
}

template <class T>
void streamDecode(JsonScanner& in, T& out) {
  if (in.peek() == 'n') {
    in.literal("null");
    out = T{};  // null leaves the field empty, an optional none
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    in.readString(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (in.peek() == 't') {
      in.literal("true");
      out = true;
    } else {
      in.literal("false");
      out = false;
    }
  } else if constexpr (isInteger<T> && std::is_signed_v<T>) {
    const std::string_view text = in.readNumber();
    std::int64_t v = 0;
    if (!isPlainInteger(text)) throw StreamGiveUp{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() ||
        v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      throw StreamGiveUp{};
    }
    out = static_cast<T>(v);
  } else if constexpr (isFloat<T>) {
    const std::string_view text = in.readNumber();
    if (isPlainInteger(text)) {
      // Read as the tree path reads an integer into a double.
      std::int64_t v = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) throw StreamGiveUp{};
      out = static_cast<double>(v);
    } else {
      const auto d = float64FromText(text);
      if (!d) throw StreamGiveUp{};
      out = *d;
    }
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    streamDecode(in, *out);
  } else if constexpr (IsVector<T>::value) {
    in.expect('[');
    in.enter();
    out.clear();
    if (!in.take(']')) {
      do {
        streamDecode(in, out.emplace_back());
      } while (in.more(']'));
    }
    in.leave();
  } else if constexpr (JsonRecord<T>) {
    out = T{};  // a repeated key replaces the whole record, as in the tree
    streamDecodeFields(in, out);
  } else {
    // Everything else is read as the tree path reads it, from a tree of this value alone.
    const std::string_view text = in.skipValue();
    DecodeContext ctx{{}, {}, {}};
    decode(parseJSON(text, JsonNumbers::Exact), out, ctx);
  }
}

}  // namespace json_detail

// Appends the records of the JSON list `text` (or nothing for null) to `out` and returns how
// many; nullopt, with `out` unchanged, when the text is left to the tree path (see the top).
template <JsonRecord T>
std::optional<std::size_t> streamDecodeListInto(std::string_view text, std::vector<T>& out) {
  const std::size_t before = out.size();
  try {
    json_detail::JsonScanner in(text);
    if (in.peek() == 'n') {
      in.literal("null");
    } else {
      in.expect('[');
      in.enter();
      if (!in.take(']')) {
        do {
          T& item = out.emplace_back();
          if (in.peek() == 'n') {
            in.literal("null");
          } else {
            json_detail::streamDecodeFields(in, item);
          }
        } while (in.more(']'));
      }
      in.leave();
    }
    in.finish();
    return out.size() - before;
  } catch (...) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    return std::nullopt;
  }
}

// The number of elements of the JSON list `text` when it is a well-formed list (checked in full);
// nullopt for anything else. Cheap next to decoding, so a reader of paged listings can tell
// whether a page is full before it decodes it.
std::optional<std::size_t> countJSONListElements(std::string_view text);

}  // namespace vandu::base
