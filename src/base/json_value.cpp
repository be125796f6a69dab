// The out-of-line tree of base::JsonValue.
#include "base/json_value.hpp"

#include <nlohmann/json.hpp>

namespace vandu::base {

JsonValue::JsonValue() : tree_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(std::nullptr_t) : JsonValue() {}
JsonValue::JsonValue(const nlohmann::json& j) : tree_(std::make_unique<nlohmann::json>(j)) {}
JsonValue::JsonValue(nlohmann::json&& j) : tree_(std::make_unique<nlohmann::json>(std::move(j))) {}
JsonValue::JsonValue(const JsonValue& other) : tree_(std::make_unique<nlohmann::json>(*other.tree_)) {}
// The moved-from value keeps a tree of its own (null), so * and -> stay valid on it.
JsonValue::JsonValue(JsonValue&& other) noexcept : tree_(std::make_unique<nlohmann::json>()) {
  tree_.swap(other.tree_);
}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *tree_ = *other.tree_;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    *tree_ = std::move(*other.tree_);
    *other.tree_ = nullptr;
  }
  return *this;
}
JsonValue& JsonValue::operator=(const nlohmann::json& j) {
  *tree_ = j;
  return *this;
}
JsonValue& JsonValue::operator=(nlohmann::json&& j) {
  *tree_ = std::move(j);
  return *this;
}
JsonValue::~JsonValue() = default;

}  // namespace vandu::base
