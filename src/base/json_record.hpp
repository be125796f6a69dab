// Records described once for both JSON directions.
//
// A record is a plain struct plus one VANDU_JSON_RECORD line that lists its fields in declared
// order with their JSON keys and rules:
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
// The line goes in the struct's own namespace, after the struct (it is found by argument-
// dependent lookup). Field types: std::string, bool, integers, double, Number (exact decimal
// text), nlohmann::json (any JSON), other records, and std::optional / std::vector /
// std::map<std::string, T> of any of these.
//
// Encoding (toJSONText, writeJSON, toJSON) writes the fields in declared order. `omitEmpty`
// leaves a field out when it is "", 0, false, an empty list or dictionary, a none optional,
// an empty Number, or JSON null / {} / []; records are never left out. Without omitEmpty every
// field is written: a none optional as null, an empty std::vector as [] (use
// std::optional<std::vector<T>> where a list must be able to print as null).
//
// Decoding (fromJSON, decodeJSON in base/json.hpp) is lenient: unknown keys are ignored, missing
// keys and JSON null leave the field empty (none for optionals). A value of the wrong kind is an
// error naming the field: "json: cannot unmarshal string into field Instance.web_port of type
// int64". Integer fields reject fractions and out-of-range values; Number fields also take a
// string that holds a number. Free-form (nlohmann::json) fields read numbers as doubles the way
// Go's map[string]any does, unless JsonDecodeOptions::keepNumberText keeps their exact text.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"

namespace vandu::base {

struct JsonDecodeOptions {
  // Free-form fields keep every number as the exact text it came with (raw numbers, see
  // base/json_writer.hpp) instead of reading it as a double. Needs a tree parsed with
  // JsonNumbers::Exact, which decodeJSON uses.
  bool keepNumberText = false;
};

// One field of a record: the member, its JSON key, and whether it is left out when empty.
template <class C, class M>
struct JsonField {
  M C::*member;
  std::string_view key;
  bool omitEmpty;
};

template <class C, class... Fields>
struct JsonRecordInfo {
  std::string_view name;
  std::tuple<Fields...> fields;
};

// The words used inside VANDU_JSON_RECORD.
namespace json_decl {
struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

template <class C, class M>
constexpr JsonField<C, M> field(M C::*member, std::string_view key) {
  return {member, key, false};
}
template <class C, class M>
constexpr JsonField<C, M> field(M C::*member, std::string_view key, OmitEmpty) {
  return {member, key, true};
}
template <class C, class... Fields>
constexpr JsonRecordInfo<C, Fields...> record(std::string_view name, Fields... fields) {
  return {name, {fields...}};
}
}  // namespace json_decl

#define VANDU_JSON_RECORD(Type, ...)                                      \
  constexpr auto vanduJsonRecord(const Type*) {                           \
    using namespace ::vandu::base::json_decl;                             \
    return ::vandu::base::json_decl::record<Type>(#Type __VA_OPT__(, ) __VA_ARGS__); \
  }

// A type declared with VANDU_JSON_RECORD.
template <class T>
concept JsonRecord = requires { vanduJsonRecord(static_cast<const T*>(nullptr)); };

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

template <JsonRecord T>
constexpr auto recordInfo() {
  return vanduJsonRecord(static_cast<const T*>(nullptr));
}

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
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

// Writes `v` into `out`, which is a JsonWriter or a TreeSink (same operations).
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
    static constexpr auto info = recordInfo<T>();
    out.beginObject();
    std::apply(
        [&](const auto&... fields) {
          (
              [&](const auto& f) {
                const auto& member = v.*(f.member);
                if (f.omitEmpty && isEmptyValue(member)) return;
                out.key(f.key);
                encode(out, member);
              }(fields),
              ...);
        },
        info.fields);
    out.endObject();
  } else {
    static_assert(alwaysFalse<T>, "no JSON form for this type: declare it with VANDU_JSON_RECORD");
  }
}

// Builds an ordered tree with the writer's operations (used by toJSON).
class TreeSink {
 public:
  void beginObject() { open(nlohmann::ordered_json::object()); }
  void endObject() { stack_.pop_back(); }
  void beginArray() { open(nlohmann::ordered_json::array()); }
  void endArray() { stack_.pop_back(); }
  void key(std::string_view k) { key_ = std::string(k); }
  void null() { place(nullptr); }
  void boolean(bool v) { place(v); }
  void integer(std::int64_t v) { place(v); }
  void unsignedInteger(std::uint64_t v) { place(v); }
  void float64(double v);
  void number(std::string_view text);
  void string(std::string_view s) { place(std::string(s)); }
  void value(const nlohmann::json& j) { place(nlohmann::ordered_json(j)); }
  void value(const nlohmann::ordered_json& j) { place(j); }

  nlohmann::ordered_json take() { return std::move(root_); }

 private:
  nlohmann::ordered_json* place(nlohmann::ordered_json v);
  void open(nlohmann::ordered_json v) { stack_.push_back(place(std::move(v))); }

  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> stack_;
  std::string key_;
};

// ---- Decoding ----

struct DecodeContext {
  JsonDecodeOptions options;
  std::string_view record;             // innermost record being read
  std::vector<std::string_view> path;  // keys of the record fields from the top
};

// "json: cannot unmarshal <what> into field <Record>.<path> of type <type>" (or "into value of
// type <type>" outside any record).
[[noreturn]] void throwTypeError(const DecodeContext& ctx, std::string_view what,
                                 std::string_view type);
// The kind of a JSON value as error texts name it: "string", "number", "bool", "array", "object".
std::string_view kindName(const nlohmann::json& j);

std::int64_t readSigned(const nlohmann::json& j, const DecodeContext& ctx, std::string_view type,
                        std::int64_t min, std::int64_t max);
std::uint64_t readUnsigned(const nlohmann::json& j, const DecodeContext& ctx,
                           std::string_view type, std::uint64_t max);
double readFloat(const nlohmann::json& j, const DecodeContext& ctx, std::string_view type);
void readNumber(const nlohmann::json& j, Number& out, const DecodeContext& ctx);
void readTree(const nlohmann::json& j, nlohmann::json& out, const DecodeContext& ctx);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (isInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (isFloat<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "Number";
  } else if constexpr (isTree<T>) {
    return "any";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (JsonRecord<T>) {
    return std::string(recordInfo<T>().name);
  } else {
    static_assert(alwaysFalse<T>, "no JSON form for this type: declare it with VANDU_JSON_RECORD");
  }
}

template <class T>
void decode(const nlohmann::json& j, T& out, DecodeContext& ctx) {
  if (j.is_null()) {
    out = T{};  // null leaves the field empty, an optional none
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) throwTypeError(ctx, kindName(j), "string");
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) throwTypeError(ctx, kindName(j), "bool");
    out = j.get<bool>();
  } else if constexpr (isInteger<T> && std::is_signed_v<T>) {
    out = static_cast<T>(readSigned(j, ctx, typeName<T>(), std::numeric_limits<T>::min(),
                                    std::numeric_limits<T>::max()));
  } else if constexpr (isInteger<T>) {
    out = static_cast<T>(readUnsigned(j, ctx, typeName<T>(), std::numeric_limits<T>::max()));
  } else if constexpr (isFloat<T>) {
    out = readFloat(j, ctx, "float64");
  } else if constexpr (std::is_same_v<T, Number>) {
    readNumber(j, out, ctx);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    readTree(j, out, ctx);
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    decode(j, *out, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) throwTypeError(ctx, kindName(j), typeName<T>());
    out.clear();
    out.reserve(j.size());
    for (const auto& element : j) {
      out.emplace_back();
      decode(element, out.back(), ctx);
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) throwTypeError(ctx, kindName(j), typeName<T>());
    out.clear();
    for (const auto& [k, element] : j.items()) decode(element, out[k], ctx);
  } else if constexpr (JsonRecord<T>) {
    static constexpr auto info = recordInfo<T>();
    if (!j.is_object()) throwTypeError(ctx, kindName(j), info.name);
    const auto& object = j.get_ref<const nlohmann::json::object_t&>();
    const std::string_view outer = ctx.record;
    ctx.record = info.name;
    std::apply(
        [&](const auto&... fields) {
          (
              [&](const auto& f) {
                const auto it = object.find(f.key);
                if (it == object.end()) return;
                ctx.path.push_back(f.key);
                decode(it->second, out.*(f.member), ctx);
                ctx.path.pop_back();
              }(fields),
              ...);
        },
        info.fields);
    ctx.record = outer;
  } else {
    static_assert(alwaysFalse<T>, "no JSON form for this type: declare it with VANDU_JSON_RECORD");
  }
}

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

// `value` as an ordered tree: records keep their declared field order, omitted fields are
// absent, Number fields become raw numbers. The JSON writer prints it in that order.
template <class T>
nlohmann::ordered_json toJSON(const T& value) {
  json_detail::TreeSink sink;
  json_detail::encode(sink, value);
  return sink.take();
}

// Reads a `T` from a parsed tree (see the top of this file for the rules). Throws vandu::Error
// with the type-error text on a value of the wrong kind.
template <class T>
T fromJSON(const nlohmann::json& j, JsonDecodeOptions options = {}) {
  json_detail::DecodeContext ctx{options, {}, {}};
  T out{};
  json_detail::decode(j, out, ctx);
  return out;
}

}  // namespace vandu::base
