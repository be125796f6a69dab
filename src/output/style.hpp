// Terminal styles: the eight ready-made styles every command may use, and the switch NoColor
// that turns the output helpers to their plain forms.
//
// A style emits escape sequences only when the current IO's colour decision is on (see
// output/io.hpp); NoColor does not change that decision, it makes the helpers of output/ skip
// styling altogether. Styles applied directly by a command therefore still colour under
// --no-color, by design.
#pragma once

#include <string>
#include <string_view>

namespace vandu::output {

// Set from --no-color by the root command's pre-run; read-only afterwards.
inline bool NoColor = false;
inline void setNoColor(bool on) { NoColor = on; }

class Style {
 public:
  constexpr Style() = default;
  // Foreground colour from the 256-colour palette (0..255).
  static constexpr Style foreground(int colour) {
    Style s;
    s.fg_ = colour;
    return s;
  }
  constexpr Style bold() const {
    Style s = *this;
    s.bold_ = true;
    return s;
  }
  constexpr Style faint() const {
    Style s = *this;
    s.faint_ = true;
    return s;
  }

  // The text wrapped in this style's escape sequences when `color` is on (the decision of the IO
  // it is printed to: render(text, ctx.io.color())), else unchanged. Each line is wrapped on its
  // own, so a multi-line text never leaves a style open across a line break:
  // Green.render("ok", true) == "\x1b[92mok\x1b[0m".
  std::string render(std::string_view text, bool color) const;

  // The escape sequence that starts this style ("" for a style with no property).
  std::string sequence() const;

  friend constexpr bool operator==(const Style&, const Style&) = default;

 private:
  int fg_ = -1;
  bool bold_ = false;
  bool faint_ = false;
};

inline constexpr Style Green = Style::foreground(10);
inline constexpr Style Red = Style::foreground(9);
inline constexpr Style Yellow = Style::foreground(11);
inline constexpr Style Blue = Style::foreground(12);
inline constexpr Style Cyan = Style::foreground(14);
inline constexpr Style Gray = Style::foreground(8);
inline constexpr Style Bold = Style().bold();
inline constexpr Style Faint = Style().faint();

}  // namespace vandu::output
