/*
 * Checks that wrapping an exception puts text in front of its message while the first cause can
 * still be found by type.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace vandu {
namespace {

struct Special : Error {
  explicit Special(int c) : Error("special"), code(c) {}
  int code;
};

// wrapError leaves by throwing, so each turn catches the new exception and wraps that one next;
// the last level added ends up outermost.
std::exception_ptr wrapped(int levels) {
  std::exception_ptr e = std::make_exception_ptr(Special(7));
  for (int i = 0; i < levels; ++i) {
    try {
      wrapError("level " + std::to_string(i), e);
    } catch (...) {
      e = std::current_exception();
    }
  }
  return e;
}

TEST(ErrorTest, WrapKeepsTextChainAndCause) {
  auto e = wrapped(3);
  EXPECT_EQ(errorText(e), "level 2: level 1: level 0: special");
  const Special* s = findError<Special>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 7);
}

TEST(ErrorTest, FindErrorMissesForeignAndAbsentErrors) {
  EXPECT_EQ(findError<Special>(std::make_exception_ptr(std::runtime_error("x"))), nullptr);
  // Sharing the base class is not enough: a plain Error is no Special.
  EXPECT_EQ(findError<Special>(std::make_exception_ptr(Error("plain"))), nullptr);
  EXPECT_EQ(findError<Special>(nullptr), nullptr);
}

}  // namespace
}  // namespace vandu
