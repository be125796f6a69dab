// The non-template parts of record decoding and tree building: number reading with range
// checks, free-form trees, and the type-error text.
#include "base/json_codec.hpp"

#include <charconv>
#include <cmath>

#include "base/error.hpp"

namespace vandu::base::json_detail {

namespace {

// Up to this magnitude each integer has a double of its own; 2^53 + 1 is the first that does not.
constexpr std::int64_t kExactIntLimit = 9007199254740992;  // 2^53

// The text of a number value for error messages: "number 1.5".
std::string numberWhat(const nlohmann::json& j) {
  return "number " + jsonNumberText(j).value_or("?");
}

// Reads numbers in a free-form tree the way Go reads them into `any`: every number becomes a
// double, so raw texts are read and integers beyond 2^53 lose their last digits. Integers that
// a double holds exactly stay integers (they print the same).
void toFloat64Numbers(nlohmann::json& j, const DecodeContext& ctx) {
  // Works in place and recurses through containers, so a number at any depth is reached. Strings,
  // booleans, null and doubles stay as they are.
  switch (j.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (auto& element : j) toFloat64Numbers(element, ctx);
      return;
    case nlohmann::json::value_t::number_integer: {
      const auto v = j.get<std::int64_t>();
      // The limit itself stays an integer. 9007199254740993 becomes the double 9007199254740992.
      if (v > kExactIntLimit || v < -kExactIntLimit) j = static_cast<double>(v);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(kExactIntLimit)) j = static_cast<double>(v);
      return;
    }
    case nlohmann::json::value_t::binary:
      // Raw number texts are stored as binary values, so a binary value has to be tested before it
      // is read as a number. The text belongs to j, so it must not be used once j has been
      // assigned.
      if (isRawNumber(j)) {
        const auto d = float64FromText(rawNumberText(j));
        if (!d) throwTypeError(ctx, "number " + std::string(rawNumberText(j)), "float64");
        j = *d;
      }
      return;
    default:
      return;
  }
}

}  // namespace

// Gives the word for a value's kind in error messages. The binary case asks isRawNumber first, so
// that a number kept as text is still reported as "number".
std::string_view kindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::binary:
      return isRawNumber(j) ? "number" : "binary";
    default:
      return j.is_number() ? "number" : "value";
  }
}

// Never returns, which is why the readers can end on it without a return statement. With record
// Instance and the path a, b the message says "into field Instance.a.b of type"; with an empty
// path, as for a value read at the top, it says "into value of type".
void throwTypeError(const DecodeContext& ctx, std::string_view what, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  if (ctx.path.empty()) {
    text += " into value of type ";
  } else {
    text += " into field ";
    text += ctx.record;
    for (const auto& k : ctx.path) {
      text += '.';
      text += k;
    }
    text += " of type ";
  }
  text += type;
  throw Error(text);
}

// Reads an integer from whichever of the four forms the tree holds and checks it against min and
// max. The callers' bounds must be those of a signed type, min being -(max + 1): the unsigned
// branch casts max, and the double branch uses -min as its upper limit.
std::int64_t readSigned(const nlohmann::json& j, const DecodeContext& ctx, std::string_view type,
                        std::int64_t min, std::int64_t max) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer: {
      const auto v = j.get<std::int64_t>();
      if (v < min || v > max) throwTypeError(ctx, numberWhat(j), type);
      return v;
    }
    case nlohmann::json::value_t::number_unsigned: {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(max)) throwTypeError(ctx, numberWhat(j), type);
      return static_cast<std::int64_t>(v);
    }
    case nlohmann::json::value_t::number_float: {
      // A tree read as doubles no longer shows whether the text was "2" or "2.0": whole values
      // in range are taken, fractions are refused.
      const double d = j.get<double>();
      // As a double, the largest int64 rounds up to 2^63, so comparing with max alone would let
      // 2^63 through to a cast that is undefined. -min is exactly 2^63 and refuses it. NaN fails
      // the trunc comparison, and the infinities fail the range tests.
      if (d != std::trunc(d) || d < static_cast<double>(min) || d >= -static_cast<double>(min) ||
          d > static_cast<double>(max)) {
        throwTypeError(ctx, numberWhat(j), type);
      }
      return static_cast<std::int64_t>(d);
    }
    case nlohmann::json::value_t::binary:
      if (isRawNumber(j)) {
        const auto text = rawNumberText(j);
        std::int64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // The number must use up the whole text. from_chars stops at the point in "1.5" and at the
        // e in "1e3", so both are refused, and so is "2.0", which the double branch would take. A
        // value too large for int64 is reported through ec.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min || v > max) {
          throwTypeError(ctx, numberWhat(j), type);
        }
        return v;
      }
      [[fallthrough]];
    default:
      throwTypeError(ctx, kindName(j), type);
  }
}

std::uint64_t readUnsigned(const nlohmann::json& j, const DecodeContext& ctx,
                           std::string_view type, std::uint64_t max) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer: {
      const auto v = j.get<std::int64_t>();
      // The sign is tested before the cast, because -1 would turn into 2^64 - 1 and could pass as
      // in range.
      if (v < 0 || static_cast<std::uint64_t>(v) > max) throwTypeError(ctx, numberWhat(j), type);
      return static_cast<std::uint64_t>(v);
    }
    case nlohmann::json::value_t::number_unsigned: {
      const auto v = j.get<std::uint64_t>();
      if (v > max) throwTypeError(ctx, numberWhat(j), type);
      return v;
    }
    case nlohmann::json::value_t::number_float: {
      const double d = j.get<double>();
      // The constant is 2^64, the first value too large for the result. It is tested before the
      // cast in the next condition, since converting a double out of range is undefined.
      if (d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0 ||
          static_cast<std::uint64_t>(d) > max) {
        throwTypeError(ctx, numberWhat(j), type);
      }
      return static_cast<std::uint64_t>(d);
    }
    case nlohmann::json::value_t::binary:
      if (isRawNumber(j)) {
        const auto text = rawNumberText(j);
        std::uint64_t v = 0;
        // For an unsigned result from_chars accepts no minus sign, so "-1" fails here without a
        // test of its own.
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > max) {
          throwTypeError(ctx, numberWhat(j), type);
        }
        return v;
      }
      [[fallthrough]];
    default:
      throwTypeError(ctx, kindName(j), type);
  }
}

double readFloat(const nlohmann::json& j, const DecodeContext& ctx, std::string_view type) {
  // Integers are converted too, so those beyond 2^53 may be rounded to a neighbouring double.
  if (j.is_number()) return j.get<double>();
  if (isRawNumber(j)) {
    const auto d = float64FromText(rawNumberText(j));
    if (!d) throwTypeError(ctx, numberWhat(j), type);
    return *d;
  }
  throwTypeError(ctx, kindName(j), type);
}

// Takes a number, or a string whose content is a valid number text. In both cases the digits are
// kept as text, with no rounding, and out is left unchanged when an error is thrown.
void readNumber(const nlohmann::json& j, Number& out, const DecodeContext& ctx) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!isValidNumberText(s)) {
      // The literal as it stood in the document, quoted once more like Go's %q.
      std::string literal;
      appendQuoted(literal, s, false);
      std::string quoted;
      appendQuoted(quoted, literal, false);
      throw Error("json: invalid number literal, trying to unmarshal " + quoted + " into Number");
    }
    out.text = s;
    return;
  }
  auto text = jsonNumberText(j);
  if (!text) throwTypeError(ctx, kindName(j), "Number");
  out.text = std::move(*text);
}

void readTree(const nlohmann::json& j, nlohmann::json& out, const DecodeContext& ctx) {
  // The conversion works on the copy, so the source tree keeps its numbers as they were parsed.
  out = j;
  if (!ctx.options.keepNumberText) toFloat64Numbers(out, ctx);
}

// ---- The common field types, compiled once ----

template void encode(JsonWriter&, const std::string&);
// These lines answer the extern template declarations in json_record.hpp. A type listed there must
// be listed here too, or files that use its encoder may fail to link.
template void encode(JsonWriter&, const std::int64_t&);
template void encode(JsonWriter&, const int&);
template void encode(JsonWriter&, const double&);
template void encode(JsonWriter&, const bool&);
template void encode(JsonWriter&, const Number&);
template void encode(JsonWriter&, const nlohmann::json&);
template void encode(JsonWriter&, const std::optional<std::string>&);
template void encode(JsonWriter&, const std::optional<std::int64_t>&);
template void encode(JsonWriter&, const std::optional<double>&);
template void encode(JsonWriter&, const std::optional<bool>&);
template void encode(JsonWriter&, const std::vector<std::string>&);
template void encode(JsonWriter&, const std::optional<std::vector<std::string>>&);
template void encode(JsonWriter&, const std::optional<std::vector<nlohmann::json>>&);

template void decode(const nlohmann::json&, std::string&, DecodeContext&);
template void decode(const nlohmann::json&, std::int64_t&, DecodeContext&);
template void decode(const nlohmann::json&, int&, DecodeContext&);
template void decode(const nlohmann::json&, double&, DecodeContext&);
template void decode(const nlohmann::json&, bool&, DecodeContext&);
template void decode(const nlohmann::json&, Number&, DecodeContext&);
template void decode(const nlohmann::json&, nlohmann::json&, DecodeContext&);
template void decode(const nlohmann::json&, std::optional<std::string>&, DecodeContext&);
template void decode(const nlohmann::json&, std::optional<std::int64_t>&, DecodeContext&);
template void decode(const nlohmann::json&, std::optional<double>&, DecodeContext&);
template void decode(const nlohmann::json&, std::optional<bool>&, DecodeContext&);
template void decode(const nlohmann::json&, std::vector<std::string>&, DecodeContext&);
template void decode(const nlohmann::json&, std::optional<std::vector<std::string>>&,
                     DecodeContext&);
template void decode(const nlohmann::json&, std::optional<std::vector<nlohmann::json>>&,
                     DecodeContext&);

// ---- TreeSink ----

void TreeSink::beginObject() { open(nlohmann::ordered_json::object()); }
// The container was put into the tree when it was opened, so closing it just drops the pointer to
// it. Begin and end calls must pair up, since popping an empty stack is undefined.
void TreeSink::endObject() { stack_.pop_back(); }
void TreeSink::beginArray() { open(nlohmann::ordered_json::array()); }
void TreeSink::endArray() { stack_.pop_back(); }
// Held until place stores the next member. It is not cleared afterwards, so every member of an
// object needs its own key call first.
void TreeSink::key(std::string_view k) { key_ = std::string(k); }
void TreeSink::null() { place(nullptr); }
void TreeSink::boolean(bool v) { place(v); }
void TreeSink::integer(std::int64_t v) { place(v); }
void TreeSink::unsignedInteger(std::uint64_t v) { place(v); }
void TreeSink::string(std::string_view s) { place(std::string(s)); }
// Members come out in the order nlohmann::json iterates them, which is sorted by key; the overload
// for ordered_json keeps its order.
void TreeSink::value(const nlohmann::json& j) { place(nlohmann::ordered_json(j)); }
void TreeSink::value(const nlohmann::ordered_json& j) { place(j); }
// Call it once every container is closed. The tree is moved out, so the sink no longer holds it.
nlohmann::ordered_json TreeSink::take() { return std::move(root_); }
// Later values are written through the pointer that place returns, straight into the tree. It
// stays valid because values go to the innermost open container: an outer array cannot grow, and
// so move its elements, while one of them is still open.
void TreeSink::open(nlohmann::ordered_json v) { stack_.push_back(place(std::move(v))); }

void TreeSink::float64(double v) {
  // nlohmann::json would store NaN or an infinity without complaint and print it as null, so these
  // are stopped before they reach the tree.
  if (!std::isfinite(v)) {
    std::string ignored;
    appendFloat64(ignored, v);  // throws the writer's error
  }
  place(v);
}

void TreeSink::number(std::string_view text) {
  // Checked before the text is wrapped, because a raw number is later taken at its word as number
  // text.
  if (!isValidNumberText(text)) {
    std::string quoted;
    appendQuoted(quoted, text, false);
    throw Error("json: invalid number literal " + quoted);
  }
  const auto raw = rawNumber(text);
  place(nlohmann::ordered_json(raw));
}

nlohmann::ordered_json* TreeSink::place(nlohmann::ordered_json v) {
  // With no container open the value is the root. A second value at this level replaces the first.
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  nlohmann::ordered_json& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return &top.back();
  }
  // Creates the member or finds the existing one. Writing a = 1 and then a = 2 leaves one member,
  // 2, at the place of the first.
  nlohmann::ordered_json& slot = top[key_];
  slot = std::move(v);
  return &slot;
}

}  // namespace vandu::base::json_detail
