// Readers and edits for free-form JSON trees (nlohmann::json values with no fixed record behind
// them): members by key or by path, values by kind, set and erase by path, and equality by value.
//
// Numbers come in three forms: integers, doubles, and raw numbers that keep their exact text
// (trees parsed with JsonNumbers::Exact, see base/json_writer.hpp). The number readers here take
// all three, so 3000, 3000.0 and a raw "3000.0" read alike; nlohmann's is_number() is false for
// a raw number.
//
//   textAt(cfg, "model")                     the member when it is a string
//   numberAt(*gw, "port")                    the member when it is a number of any form
//   jsonNumber(jsonFind(cfg, "gateway.port")) the same through a path
//   jsonSet(cfg, "gateway.bind", "lan")      creates "gateway" when it is missing
//   jsonEqual(a, b)                          3000 == 3000.0; "3000" != 3000
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vandu::base {

// A path of member keys from the root of a tree inward. Written as dotted text
// ("gateway.auth.token"; the empty text is the root itself) or key by key
// ({"models", "gpt-4.1"}) when a key holds a dot of its own.
struct JsonPath {
  std::vector<std::string> keys;

  JsonPath(const char* dotted);  // NOLINT(google-explicit-constructor): paths read as text
  JsonPath(std::string_view dotted);
  JsonPath(const std::string& dotted);
  JsonPath(std::initializer_list<std::string_view> keys);
};

// ---- Lookups ---------------------------------------------------------------------------------

// The member `key` of `obj`; null when `obj` is not an object or has no such key.
const nlohmann::json* jsonMember(const nlohmann::json& obj, std::string_view key);
nlohmann::json* jsonMember(nlohmann::json& obj, std::string_view key);

// The value at `path`; null when a step of it is missing or not an object.
const nlohmann::json* jsonFind(const nlohmann::json& root, const JsonPath& path);
nlohmann::json* jsonFind(nlohmann::json& root, const JsonPath& path);

// ---- Values by kind --------------------------------------------------------------------------
// Each takes a value that may be missing (null pointer) and gives nothing when it is missing or
// of another kind.

// A string's text. Numbers and booleans are not text here.
std::optional<std::string> jsonText(const nlohmann::json* v);

// A number of any form as a double.
std::optional<double> jsonNumber(const nlohmann::json* v);

// A number of any form with a whole value that a 64-bit integer holds: 3000, 3000.0 and a raw
// "3e3" all give 3000; 2.5 and 1e19 give nothing.
std::optional<std::int64_t> jsonInt64(const nlohmann::json* v);

std::optional<bool> jsonBool(const nlohmann::json* v);

// `v` itself when it is an object (a list, for jsonList); null when not.
const nlohmann::json* jsonObject(const nlohmann::json* v);
const nlohmann::json* jsonList(const nlohmann::json* v);

// A scalar as text: a string itself, a number as it is written (a raw number's own text),
// "true"/"false". Nothing for null, objects and lists.
std::optional<std::string> jsonScalarText(const nlohmann::json* v);

// ---- Members by kind (one key) ---------------------------------------------------------------

std::optional<std::string> textAt(const nlohmann::json& obj, std::string_view key);
std::optional<double> numberAt(const nlohmann::json& obj, std::string_view key);
std::optional<std::int64_t> int64At(const nlohmann::json& obj, std::string_view key);
std::optional<bool> boolAt(const nlohmann::json& obj, std::string_view key);
const nlohmann::json* objectAt(const nlohmann::json& obj, std::string_view key);
const nlohmann::json* listAt(const nlohmann::json& obj, std::string_view key);

// The member's text, or "" when it is missing or not a string.
std::string textOrEmpty(const nlohmann::json& obj, std::string_view key);

// ---- Edits -----------------------------------------------------------------------------------

// Puts `value` at `path` and returns it in place. Every step on the way that is missing or not
// an object (the root included) becomes an empty object first, so whatever stood there is
// replaced. The empty path replaces the root.
nlohmann::json& jsonSet(nlohmann::json& root, const JsonPath& path, nlohmann::json value);

// Removes the member at `path`; true when there was one. Objects on the way stay, even when
// they are left empty.
bool jsonErase(nlohmann::json& root, const JsonPath& path);

// ---- Equality --------------------------------------------------------------------------------

// Equality by value, recursively: numbers compare by value whatever their form (3000, 3000.0
// and raw "3000.0" are equal), objects by their keys and members, lists element by element.
// A string never equals a number, even when it holds the same digits.
bool jsonEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vandu::base
