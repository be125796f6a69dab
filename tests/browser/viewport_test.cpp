// parseViewport: the accepted spellings of WxH and the refused ones, with the exact message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "browser/screenshot.hpp"

namespace vandu::browser {
namespace {

// Two tables drive parseViewport: accepted spellings are compared by width and height, refused
// ones by the whole error text. Blanks around a number are fine, but one inside it, as in "39
// 0x844", is not.
TEST(ParseViewport, AcceptsAndRefuses) {
  struct Good {
    const char* in;
    int w, h;
  };
  for (const auto& c : std::vector<Good>{{"390x844", 390, 844},
                                         {"390X844", 390, 844},
                                         {" 390 x 844 ", 390, 844},
                                         {"1440x900", 1440, 900},
                                         {"+390x+844", 390, 844}}) {
    Viewport v = parseViewport(c.in);
    EXPECT_EQ(v.width, c.w) << c.in;
    EXPECT_EQ(v.height, c.h) << c.in;
  }
  for (const char* bad : {"390", "0x844", "390x0", "-390x844", "390x844x2", "x844", "390x", "abcxdef", "", "39 0x844",
                          "390.5x844"}) {
    try {
      // Reaching the next line means nothing was thrown.
      parseViewport(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      // The input is quoted unchanged, so "" must give: invalid --viewport "" (want WxH, e.g.
      // 1440x900).
      EXPECT_EQ(std::string(e.what()), std::string("invalid --viewport \"") + bad + "\" (want WxH, e.g. 1440x900)");
    }
  }
}

}  // namespace
}  // namespace vandu::browser
