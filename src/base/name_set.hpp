// A fixed set of names compared exactly, usable in constant expressions:
//   inline constexpr std::string_view kNames[] = {"a", "b"};
//   inline constexpr NameSet names{kNames};  names.contains("a")
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vandu::base {

class NameSet {
 public:
  constexpr explicit NameSet(std::span<const std::string_view> names) : names_(names) {}

  constexpr bool contains(std::string_view name) const {
    for (std::string_view n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  constexpr std::size_t size() const { return names_.size(); }
  constexpr auto begin() const { return names_.begin(); }
  constexpr auto end() const { return names_.end(); }

 private:
  std::span<const std::string_view> names_;
};

}  // namespace vandu::base
