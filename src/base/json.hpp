// JSON for vandu: nlohmann::json as parser and tree, our own Go-compatible writer, and records
// described once for encoding and decoding. A .cpp that parses, decodes or defines record codecs
// includes this header; it brings in base/json_writer.hpp (JsonWriter, JsonStyle, Number, raw
// numbers), base/json_record.hpp (VANDU_JSON_RECORD, toJSONText) and base/json_codec.hpp
// (VANDU_JSON_CODEC, toJSON, fromJSON). Headers include base/json_record.hpp (or
// nlohmann/json_fwd.hpp) instead, so that nlohmann's full header and the record templates are
// compiled only where they are used.
//
//   toJSONText(tree)                          compact, keys of generic objects in byte order
//   toJSONText(records, {.indent = true})     two-space indentation, fields in declared order
//   toJSONText(v, {.escapeHTML = false})      <, > and & left as they are
//   parseJSON(body)                           numbers read as Go reads them into `any`
//   parseJSON(body, JsonNumbers::Exact)       non-integer numbers keep their text ("12.50")
//   decodeJSON<Instance>(body)                parse and read a record leniently
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_codec.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"

namespace vandu::base {

// How parseJSON keeps numbers.
enum class JsonNumbers {
  // As Go's decoder does for `any`: a number is a double. Integers that a double holds exactly
  // (up to 2^53 in size) stay integers in the tree, since they print the same; larger ones and
  // all numbers with a fraction or exponent become doubles. A number beyond the double range is
  // an error.
  Float64,
  // Integers that fit 64 bits stay integers; every other number is a raw number holding its
  // exact text (see base/json_writer.hpp), so "12.50" prints again as 12.50. A number beyond
  // the double range (1e400) is still an error: nlohmann's parser refuses it.
  Exact,
};

// Parses one JSON document. Duplicate keys: the last one wins. Invalid UTF-8 inside strings and
// unpaired surrogate escapes become U+FFFD, as Go's decoder does. Nesting deeper than 10000
// levels is refused. On failure throws vandu::Error with the text Go's decoder gives for the
// same input, such as "unexpected end of JSON input" or "invalid character '<' looking for
// beginning of value".
nlohmann::json parseJSON(std::string_view text, JsonNumbers numbers = JsonNumbers::Float64);

// The same, but nullopt when the text is not JSON.
std::optional<nlohmann::json> tryParseJSON(std::string_view text,
                                           JsonNumbers numbers = JsonNumbers::Float64);

// The syntax error Go's decoder reports for `text`, or the empty text when it is valid JSON.
std::string jsonSyntaxError(std::string_view text);

// Parses `text` keeping exact numbers and reads a `T` from it (see base/json_record.hpp).
template <class T>
T decodeJSON(std::string_view text, JsonDecodeOptions options) {
  return fromJSON<T>(parseJSON(text, JsonNumbers::Exact), options);
}

}  // namespace vandu::base
