/*
 * Reads, edits and compares nlohmann trees whose shape is not known in advance. Lookups go through
 * one step that answers null for a missing key or a value that is not an object, and the readers
 * by kind take that pointer and turn null into nullopt, so a lookup and a reader chain without
 * checks in between. Setting by path is the exception: it creates what is missing. Nothing is kept
 * between calls, and the pointers and references handed out point into the caller's tree, so an
 * edit of that tree can leave them dangling.
 */
#include "base/json_tree.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"

namespace vandu::base {

namespace {

using nlohmann::json;

// Empty pieces are kept as keys: "a..b" gives "a", "" and "b", and "a." gives "a" and "". The
// empty text gives no keys at all, which the path functions take as the root.
std::vector<std::string> splitDotted(std::string_view dotted) {
  std::vector<std::string> keys;
  if (dotted.empty()) return keys;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    keys.emplace_back(dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    if (dot == std::string_view::npos) return keys;
    start = dot + 1;
  }
}

// One body for const and mutable trees, J carrying the constness. It uses find() because
// operator[] on a mutable object would insert the missing key.
template <class J>
J* memberOf(J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// With no keys the loop does not run and the root itself is returned.
template <class J>
J* findIn(J& root, const JsonPath& path) {
  J* cur = &root;
  for (const auto& key : path.keys) {
    cur = memberOf(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

bool isInteger(const json& v) { return v.is_number_integer(); }  // signed or unsigned

bool numbersEqual(const json& a, const json& b) {
  if (isInteger(a) && isInteger(b)) return a == b;  // nlohmann compares signed and unsigned exactly
  // Settles numbers beyond the range of a double: two raw "1e400" have no double value, so without
  // this line they would fall through to the end and count as unequal.
  if (isRawNumber(a) && isRawNumber(b) && rawNumberText(a) == rawNumberText(b)) return true;
  const auto ia = jsonInt64(&a);
  const auto ib = jsonInt64(&b);
  if (ia && ib) return *ia == *ib;
  if (ia || ib) return false;  // one whole value within 64 bits, the other not
  // Reached when neither side is a whole value within 64 bits, such as 2.5 against a raw "2.50". A
  // side without a double value makes the pair unequal.
  const auto da = jsonNumberValue(a);
  const auto db = jsonNumberValue(b);
  return da && db && *da == *db;
}

}  // namespace

JsonPath::JsonPath(const char* dotted) : keys(splitDotted(dotted)) {}
JsonPath::JsonPath(std::string_view dotted) : keys(splitDotted(dotted)) {}
JsonPath::JsonPath(const std::string& dotted) : keys(splitDotted(dotted)) {}
JsonPath::JsonPath(std::initializer_list<std::string_view> keyList) : keys(keyList.begin(), keyList.end()) {}

const json* jsonMember(const json& obj, std::string_view key) { return memberOf(obj, key); }
json* jsonMember(json& obj, std::string_view key) { return memberOf(obj, key); }

const json* jsonFind(const json& root, const JsonPath& path) { return findIn(root, path); }
json* jsonFind(json& root, const JsonPath& path) { return findIn(root, path); }

std::optional<std::string> jsonText(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> jsonNumber(const json* v) {
  if (!v) return std::nullopt;
  return jsonNumberValue(*v);
}

std::optional<std::int64_t> jsonInt64(const json* v) {
  if (!v) return std::nullopt;
  // Unsigned comes first because is_number_integer() is true for unsigned values too, and reading
  // one above the int64 maximum as signed would wrap to a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  const auto d = jsonNumberValue(*v);
  // -2^63 and 2^63 are exact doubles; the range of int64 is [-2^63, 2^63).
  constexpr double kLimit = 9223372036854775808.0;
  // The cast below is undefined for NaN, infinities and values outside the range, so they are
  // turned away here. 2.5 fails the trunc test, and 2^63 itself is already one too large.
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || *d < -kLimit || *d >= kLimit) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*d);
}

std::optional<bool> jsonBool(const json* v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const json* jsonObject(const json* v) { return v && v->is_object() ? v : nullptr; }
const json* jsonList(const json* v) { return v && v->is_array() ? v : nullptr; }

// A double is written in its shortest form, so the double 3000.0 gives "3000" while a raw "3000.0"
// keeps its own text.
std::optional<std::string> jsonScalarText(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  return jsonNumberText(*v);
}

std::optional<std::string> textAt(const json& obj, std::string_view key) {
  return jsonText(jsonMember(obj, key));
}
std::optional<double> numberAt(const json& obj, std::string_view key) {
  return jsonNumber(jsonMember(obj, key));
}
std::optional<std::int64_t> int64At(const json& obj, std::string_view key) {
  return jsonInt64(jsonMember(obj, key));
}
std::optional<bool> boolAt(const json& obj, std::string_view key) {
  return jsonBool(jsonMember(obj, key));
}
const json* objectAt(const json& obj, std::string_view key) {
  return jsonObject(jsonMember(obj, key));
}
const json* listAt(const json& obj, std::string_view key) { return jsonList(jsonMember(obj, key)); }

std::string textOrEmpty(const json& obj, std::string_view key) {
  return textAt(obj, key).value_or(std::string());
}

// The value arrives as an object of its own, so passing a copy of some part of the same tree works
// even when that part is replaced on the way.
json& jsonSet(json& root, const JsonPath& path, json value) {
  json* cur = &root;
  for (const auto& key : path.keys) {
    // operator[] with a key throws on a list or a scalar, hence the replacement. For a missing key
    // it inserts null, which the next round turns into an object.
    if (!cur->is_object()) *cur = json::object();
    cur = &(*cur)[key];
  }
  *cur = std::move(value);
  return *cur;
}

bool jsonErase(json& root, const JsonPath& path) {
  // The root has no parent to be removed from.
  if (path.keys.empty()) return false;
  json* parent = &root;
  // Walks to the parent of the last key and creates nothing on the way.
  for (std::size_t i = 0; i + 1 < path.keys.size(); ++i) {
    parent = memberOf(*parent, path.keys[i]);
    if (!parent) return false;
  }
  // Erasing by key throws in nlohmann when the value is not an object.
  if (!parent->is_object()) return false;
  return parent->erase(path.keys.back()) > 0;
}

bool jsonEqual(const json& a, const json& b) {
  const bool numA = isJsonNumber(a);
  const bool numB = isJsonNumber(b);
  // Numbers are settled before the types are compared, since 3000, 3000.0 and a raw "3000.0" have
  // three different types in the tree. A number against anything else is unequal.
  if (numA || numB) return numA && numB && numbersEqual(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes plus finding each key of a in b means that
    // b has no extra keys.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const json* other = memberOf(b, it.key());
      if (!other || !jsonEqual(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!jsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace vandu::base
