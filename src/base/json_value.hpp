// A free-form JSON value kept out of line, for records and classes declared in headers: the
// header needs only nlohmann/json_fwd.hpp, and nlohmann's full header is compiled only in the
// .cpp files that look into the value.
//
//   struct Payload { std::string Name; base::JsonValue Config; };   // in a header
//   p.Config = tree;                       // from an nlohmann::json (copied or moved)
//   if (p.Config->is_object()) …           // -> and * reach the tree
//   print(*p.Config);                      // or pass it where a const nlohmann::json& goes
//
// It behaves as a value (copies copy the tree) and holds JSON null until given something.
// Record fields of this type read and write exactly like nlohmann::json fields.
#pragma once

#include <cstddef>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace vandu::base {

class JsonValue {
 public:
  JsonValue();  // null
  JsonValue(std::nullptr_t);           // NOLINT(google-explicit-constructor): null
  JsonValue(const nlohmann::json& j);  // NOLINT(google-explicit-constructor): stands for the tree
  JsonValue(nlohmann::json&& j);       // NOLINT(google-explicit-constructor)
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue& operator=(const nlohmann::json& j);
  JsonValue& operator=(nlohmann::json&& j);
  ~JsonValue();

  nlohmann::json& operator*() { return *tree_; }
  const nlohmann::json& operator*() const { return *tree_; }
  nlohmann::json* operator->() { return tree_.get(); }
  const nlohmann::json* operator->() const { return tree_.get(); }
  operator nlohmann::json&() { return *tree_; }              // NOLINT(google-explicit-constructor)
  operator const nlohmann::json&() const { return *tree_; }  // NOLINT(google-explicit-constructor)

 private:
  std::unique_ptr<nlohmann::json> tree_;  // never empty; a moved-from value holds null again
};

}  // namespace vandu::base
