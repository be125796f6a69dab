// The block title of the diagnostic views: an empty line, the title in Bold on a line of its
// own, then a Gray rule of box-drawing characters of the view's chosen length.
#pragma once

#include <string>
#include <string_view>

#include "base/io.hpp"

namespace vandu::commands {

// "\n" + Bold(title) + "\n" + Gray(rule of `width` U+2500) + "\n", styled when color is on.
std::string blockTitle(std::string_view title, int width, bool color);

// `width` copies of `ch` (a UTF-8 character such as "─" or "═").
std::string ruleLine(int width, std::string_view ch = "\u2500");

// Writes blockTitle(title, width) to io's standard output, in io's colour decision.
void printBlockTitle(const base::IO& io, std::string_view title, int width = 33);

}  // namespace vandu::commands
