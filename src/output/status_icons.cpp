/*
 * Maps status words and booleans to coloured marks, leaving colour wholly to the `color` argument
 * and never reading NoColor.
 */
#include "output/status_icons.hpp"

#include "output/style.hpp"

namespace vandu::output {

std::string statusIcon(std::string_view status, bool color) {
  if (status == "ok" || status == "active" || status == "running") {
    return output::Green.render("✓", color);
  }
  if (status == "error" || status == "failed" || status == "inactive") {
    return output::Red.render("✗", color);
  }
  if (status == "unchecked") {
    return output::Gray.render("?", color);
  }
  // Unlisted words end here, so "Running" with a capital gets the "!" although "running" gets the
  // tick.
  return output::Yellow.render("!", color);
}

std::string boolIcon(bool value, bool color) {
  return value ? output::Green.render("✓ yes", color) : output::Red.render("✗ no", color);
}

}  // namespace vandu::output
