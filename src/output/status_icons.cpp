#include "output/status_icons.hpp"

#include "output/style.hpp"

namespace vandu::output {

std::string statusIcon(std::string_view status) {
  if (status == "ok" || status == "active" || status == "running") {
    return output::Green.render("✓");
  }
  if (status == "error" || status == "failed" || status == "inactive") {
    return output::Red.render("✗");
  }
  if (status == "unchecked") {
    return output::Gray.render("?");
  }
  return output::Yellow.render("!");
}

std::string boolIcon(bool value) {
  return value ? output::Green.render("✓ yes") : output::Red.render("✗ no");
}

}  // namespace vandu::output
