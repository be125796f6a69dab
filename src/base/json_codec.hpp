// The compiled side of records (base/json_record.hpp): the field-by-field encoder and decoder,
// VANDU_JSON_CODEC that defines a record's codec with them, the ordered tree builder (toJSON) and
// fromJSON. Included through base/json.hpp by the .cpp files that define codecs or decode.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/json_writer.hpp"

// Defines the codec that VANDU_JSON_RECORD declared for `Type`. Goes once into a .cpp of the
// record's area, in the record's namespace.
#define VANDU_JSON_CODEC(Type)                                                          \
  [[maybe_unused]] void vanduJsonEncode(::vandu::base::JsonWriter& out, const Type& value) { \
    ::vandu::base::json_detail::encodeFields(out, value);                               \
  }                                                                                     \
  [[maybe_unused]] void vanduJsonDecode(const ::nlohmann::json& j, Type& out,           \
                                        ::vandu::base::json_detail::DecodeContext& ctx) { \
    ::vandu::base::json_detail::decodeFields(j, out, ctx);                              \
  }

namespace vandu::base {

// One field of a record: the member, its JSON key, and whether it is left out when empty.
template <class C, class M>
struct JsonField {
  M C::*member;
  std::string_view key;
  bool omitEmpty;
};

namespace json_detail {

// The words used inside VANDU_JSON_RECORD.
struct RecordWords {
  struct OmitEmpty {};
  struct Field {
    template <class C, class M>
    constexpr JsonField<C, M> operator()(M C::*member, std::string_view key) const {
      return {member, key, false};
    }
    template <class C, class M>
    constexpr JsonField<C, M> operator()(M C::*member, std::string_view key, OmitEmpty) const {
      return {member, key, true};
    }
  };
  // The field list as a function that shows each field in turn to a visitor (a closure, not a
  // std::tuple, which costs far more to compile).
  template <class C, class... Fields>
  static constexpr auto fields(Fields... f) {
    return [=](auto&& visit) { (visit(f), ...); };
  }
};

template <JsonRecord T>
constexpr std::string_view recordName() {
  return vanduJsonRecordName(static_cast<const T*>(nullptr));
}

template <JsonRecord T>
constexpr auto recordFields() {
  return vanduJsonRecordFields(static_cast<const T*>(nullptr), RecordWords{});
}

// ---- Encoding ----

template <class Sink, class T>
void encodeFields(Sink& out, const T& v) {
  static constexpr auto fields = recordFields<T>();
  out.beginObject();
  fields([&](const auto& f) {
    const auto& member = v.*(f.member);
    if (f.omitEmpty && isEmptyValue(member)) return;
    out.key(f.key);
    encode(out, member);
  });
  out.endObject();
}

// Builds an ordered tree with the writer's operations (used by toJSON).
// Its operations are out of line (base/json_record.cpp), so that files including this header do
// not compile ordered_json's constructors.
class TreeSink {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void float64(double v);
  void number(std::string_view text);
  void string(std::string_view s);
  void value(const nlohmann::json& j);
  void value(const nlohmann::ordered_json& j);

  nlohmann::ordered_json take();

 private:
  nlohmann::ordered_json* place(nlohmann::ordered_json v);
  void open(nlohmann::ordered_json v);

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

// "int64", "uint8" …: the name of an integer type in error texts.
template <class T>
constexpr std::string_view integerTypeName() {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1   ? "uint8"
           : sizeof(T) == 2 ? "uint16"
           : sizeof(T) == 4 ? "uint32"
                            : "uint64";
  }
}

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (isInteger<T>) {
    return std::string(integerTypeName<T>());
  } else if constexpr (isFloat<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "Number";
  } else if constexpr (isTree<T> || std::is_same_v<T, JsonValue>) {
    return "any";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (JsonRecord<T>) {
    return std::string(recordName<T>());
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
    out = static_cast<T>(readSigned(j, ctx, integerTypeName<T>(), std::numeric_limits<T>::min(),
                                    std::numeric_limits<T>::max()));
  } else if constexpr (isInteger<T>) {
    out = static_cast<T>(
        readUnsigned(j, ctx, integerTypeName<T>(), std::numeric_limits<T>::max()));
  } else if constexpr (isFloat<T>) {
    out = readFloat(j, ctx, "float64");
  } else if constexpr (std::is_same_v<T, Number>) {
    readNumber(j, out, ctx);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    readTree(j, out, ctx);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    readTree(j, *out, ctx);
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
    vanduJsonDecode(j, out, ctx);
  } else {
    static_assert(alwaysFalse<T>, "no JSON form for this type: declare it with VANDU_JSON_RECORD");
  }
}

// Reads the fields of a record from an object (the body of a record's codec; null has been
// handled by decode).
template <class T>
void decodeFields(const nlohmann::json& j, T& out, DecodeContext& ctx) {
  static constexpr auto fields = recordFields<T>();
  constexpr std::string_view name = recordName<T>();
  if (!j.is_object()) throwTypeError(ctx, kindName(j), name);
  const auto& object = j.get_ref<const nlohmann::json::object_t&>();
  const std::string_view outer = ctx.record;
  ctx.record = name;
  fields([&](const auto& f) {
    const auto it = object.find(f.key);
    if (it == object.end()) return;
    ctx.path.push_back(f.key);
    decode(it->second, out.*(f.member), ctx);
    ctx.path.pop_back();
  });
  ctx.record = outer;
}

// The readers of the common field types are compiled once, in base/json_record.cpp.
extern template void decode(const nlohmann::json&, std::string&, DecodeContext&);
extern template void decode(const nlohmann::json&, std::int64_t&, DecodeContext&);
extern template void decode(const nlohmann::json&, int&, DecodeContext&);
extern template void decode(const nlohmann::json&, double&, DecodeContext&);
extern template void decode(const nlohmann::json&, bool&, DecodeContext&);
extern template void decode(const nlohmann::json&, Number&, DecodeContext&);
extern template void decode(const nlohmann::json&, nlohmann::json&, DecodeContext&);
extern template void decode(const nlohmann::json&, std::optional<std::string>&, DecodeContext&);
extern template void decode(const nlohmann::json&, std::optional<std::int64_t>&, DecodeContext&);
extern template void decode(const nlohmann::json&, std::optional<double>&, DecodeContext&);
extern template void decode(const nlohmann::json&, std::optional<bool>&, DecodeContext&);
extern template void decode(const nlohmann::json&, std::vector<std::string>&, DecodeContext&);
extern template void decode(const nlohmann::json&, std::optional<std::vector<std::string>>&,
                            DecodeContext&);
extern template void decode(const nlohmann::json&, std::optional<std::vector<nlohmann::json>>&,
                            DecodeContext&);

}  // namespace json_detail

// `value` as an ordered tree: records keep their declared field order, omitted fields are
// absent, Number fields become raw numbers. The JSON writer prints it in that order.
template <class T>
nlohmann::ordered_json toJSON(const T& value) {
  json_detail::TreeSink sink;
  json_detail::encode(sink, value);
  return sink.take();
}

// Reads a `T` from a parsed tree (see base/json_record.hpp for the rules). Throws vandu::Error
// with the type-error text on a value of the wrong kind.
template <class T>
T fromJSON(const nlohmann::json& j, JsonDecodeOptions options) {
  T out{};
  fromJSONInto(j, out, options);
  return out;
}

// fromJSON into an object that the caller has just default-constructed where it is to stay (the
// end of a list of large records), so the record is never moved.
template <class T>
void fromJSONInto(const nlohmann::json& j, T& out, JsonDecodeOptions options) {
  json_detail::DecodeContext ctx{options, {}, {}};
  json_detail::decode(j, out, ctx);
}

}  // namespace vandu::base
