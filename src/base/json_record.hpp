// Records described once for both JSON directions.
//
// A record is a plain struct plus one VANDU_JSON_RECORD line after it, in its own namespace, that
// lists its fields in declared order with their JSON keys and rules:
//
//   struct Instance {
//     std::string id;
//     std::optional<std::int64_t> messagesToday;     // "integer or null"
//     std::vector<std::string> channels;
//     std::optional<std::vector<Tag>> tags;          // a list that may be null
//     nlohmann::json config;                         // any JSON
//   };
//   VANDU_JSON_RECORD(Instance,
//       field(&Instance::id, "id"),
//       field(&Instance::messagesToday, "messages_today"),
//       field(&Instance::channels, "connected_channels"),
//       field(&Instance::tags, "tags", omitEmpty),
//       field(&Instance::config, "openclaw_config", omitEmpty));
//
// The line declares the record's codec (its encoder and decoder, found by argument-dependent
// lookup); one .cpp of the area that includes base/json.hpp defines it, once, with
//
//   VANDU_JSON_CODEC(Instance)
//
// in the same namespace. So a header that declares records stays light (this header needs only
// nlohmann/json_fwd.hpp) and the field-by-field code of a record is compiled once, not in every
// file that prints or reads it. A record without its VANDU_JSON_CODEC line fails to link.
//
// Field types: std::string, bool, integers, double, Number (exact decimal text), nlohmann::json
// (any JSON), base::JsonValue (any JSON, held out of line so the header needs only json_fwd),
// other records, and std::optional / std::vector / std::map<std::string, T> of any of these.
//
// Encoding (toJSONText, writeJSON here; toJSON in base/json.hpp) writes the fields in declared
// order. `omitEmpty` leaves a field out when it is "", 0, false, an empty list or dictionary, a
// none optional, an empty Number, or JSON null / {} / []; records are never left out. Without
// omitEmpty every field is written: a none optional as null, an empty std::vector as [] (use
// std::optional<std::vector<T>> where a list must be able to print as null).
//
// Decoding (fromJSON, decodeJSON; defined in base/json.hpp) is lenient: unknown keys are ignored,
// missing keys and JSON null leave the field empty (none for optionals). A value of the wrong kind
// is an error naming the field: "json: cannot unmarshal string into field Instance.web_port of
// type int64". Integer fields reject fractions and out-of-range values; Number fields also take a
// string that holds a number. Free-form (nlohmann::json) fields read numbers as doubles the way
// Go's map[string]any does, unless JsonDecodeOptions::keepNumberText keeps their exact text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_value.hpp"
#include "base/json_writer.hpp"

namespace vandu::base {

struct JsonDecodeOptions {
  // Free-form fields keep every number as the exact text it came with (raw numbers, see
  // base/json_writer.hpp) instead of reading it as a double. Needs a tree parsed with
  // JsonNumbers::Exact, which decodeJSON uses.
  bool keepNumberText = false;
};

namespace json_detail {
struct DecodeContext;  // base/json_codec.hpp
}  // namespace json_detail

// Declares the codec of `Type` and keeps its field list for VANDU_JSON_CODEC. The field list is
// a template, so nothing of it is compiled where the header is merely included; `field` and
// `omitEmpty` are the words of base/json_codec.hpp.
#define VANDU_JSON_RECORD(Type, ...)                                                          \
  void vanduJsonEncode(::vandu::base::JsonWriter& out, const Type& value);                    \
  void vanduJsonDecode(const ::nlohmann::json& j, Type& out,                                  \
                       ::vandu::base::json_detail::DecodeContext& ctx);                       \
  constexpr ::std::string_view vanduJsonRecordName(const Type*) { return #Type; }             \
  template <class JsonWords>                                                                  \
  constexpr auto vanduJsonRecordFields(const Type*, JsonWords) {                              \
    [[maybe_unused]] typename JsonWords::Field field;                                         \
    [[maybe_unused]] typename JsonWords::OmitEmpty omitEmpty;                                 \
    return JsonWords::template fields<Type>(__VA_ARGS__);                                     \
  }

// A type declared with VANDU_JSON_RECORD.
template <class T>
concept JsonRecord = requires { vanduJsonRecordName(static_cast<const T*>(nullptr)); };

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class Cmp, class A>
struct IsStringMap<std::map<std::string, T, Cmp, A>> : std::true_type {};

template <class T>
inline constexpr bool isTree =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;
template <class T>
inline constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool isStringLike =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;
// float is refused: Go prints a float32 with float32's shortest digits, which this writer does
// not do; records use double.
template <class T>
inline constexpr bool isFloat = std::is_same_v<T, double>;
template <class>
inline constexpr bool alwaysFalse = false;

// ---- Encoding ----

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (isStringLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Number>) {
    return v.text.empty();
  } else if constexpr (isTree<T>) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return isEmptyValue(*v);
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

// The fields of a record one by one (base/json_codec.hpp): the body of a record's codec, and of
// encoding into sinks other than the writer.
template <class Sink, class T>
void encodeFields(Sink& out, const T& v);

// Writes `v` into `out`, which is a JsonWriter or a TreeSink (same operations). A record goes to
// the writer through its codec.
template <class Sink, class T>
void encode(Sink& out, const T& v) {
  if constexpr (isStringLike<T>) {
    out.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (isInteger<T> && std::is_signed_v<T>) {
    out.integer(static_cast<std::int64_t>(v));
  } else if constexpr (isInteger<T>) {
    out.unsignedInteger(static_cast<std::uint64_t>(v));
  } else if constexpr (isFloat<T>) {
    out.float64(v);
  } else if constexpr (std::is_same_v<T, Number>) {
    out.number(v.text.empty() ? std::string_view("0") : std::string_view(v.text));
  } else if constexpr (isTree<T>) {
    out.value(v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    out.value(*v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      encode(out, *v);
    } else {
      out.null();
    }
  } else if constexpr (IsVector<T>::value) {
    out.beginArray();
    for (const auto& element : v) encode(out, element);
    out.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    out.beginObject();
    for (const auto& [k, element] : v) {
      out.key(k);
      encode(out, element);
    }
    out.endObject();
  } else if constexpr (JsonRecord<T>) {
    if constexpr (std::is_same_v<Sink, JsonWriter>) {
      vanduJsonEncode(out, v);
    } else {
      encodeFields(out, v);
    }
  } else {
    static_assert(alwaysFalse<T>, "no JSON form for this type: declare it with VANDU_JSON_RECORD");
  }
}

// The writers of the common field types are compiled once, in base/json_record.cpp.
extern template void encode(JsonWriter&, const std::string&);
extern template void encode(JsonWriter&, const std::int64_t&);
extern template void encode(JsonWriter&, const int&);
extern template void encode(JsonWriter&, const double&);
extern template void encode(JsonWriter&, const bool&);
extern template void encode(JsonWriter&, const Number&);
extern template void encode(JsonWriter&, const nlohmann::json&);
extern template void encode(JsonWriter&, const std::optional<std::string>&);
extern template void encode(JsonWriter&, const std::optional<std::int64_t>&);
extern template void encode(JsonWriter&, const std::optional<double>&);
extern template void encode(JsonWriter&, const std::optional<bool>&);
extern template void encode(JsonWriter&, const std::vector<std::string>&);
extern template void encode(JsonWriter&, const std::optional<std::vector<std::string>>&);
extern template void encode(JsonWriter&, const std::optional<std::vector<nlohmann::json>>&);

}  // namespace json_detail

// ---- Public operations --------------------------------------------------------------------

// Writes `value` (a record, list, dictionary, tree or scalar) as one JSON value.
template <class T>
void writeJSON(JsonWriter& w, const T& value) {
  json_detail::encode(w, value);
}

// Appends `value` as JSON text to `out`. Throws vandu::Error when the value cannot be encoded
// (NaN or infinite numbers, an invalid Number text); `out` then holds a partial text.
template <class T>
void appendJSONText(std::string& out, const T& value, JsonStyle style = {}) {
  JsonWriter w(out, style);
  json_detail::encode(w, value);
}

// `value` as JSON text: compact by default, {.indent = true} for two-space indentation,
// {.escapeHTML = false} to leave <, > and & as they are. Throws like appendJSONText.
template <class T>
std::string toJSONText(const T& value, JsonStyle style = {}) {
  std::string out;
  appendJSONText(out, value, style);
  return out;
}

// Reads a `T` from a parsed tree, and parses `text` keeping exact numbers and reads a `T` from
// it. Both are defined in base/json.hpp, which a file that decodes includes.
template <class T>
T fromJSON(const nlohmann::json& j, JsonDecodeOptions options = {});
template <class T>
void fromJSONInto(const nlohmann::json& j, T& out, JsonDecodeOptions options = {});
template <class T>
T decodeJSON(std::string_view text, JsonDecodeOptions options = {});

}  // namespace vandu::base
