#include "output/spinner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "output/io.hpp"
#include "output/style.hpp"

namespace vandu::output {
namespace {

using namespace std::chrono_literals;

class SpinnerTest : public ::testing::Test {
 protected:
  void TearDown() override { NoColor = false; }
};

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

TEST_F(SpinnerTest, TurnsOnATerminalAndLeavesNothingBehind) {
  CapturedIO cap("", {true, true}, false);
  const int result = SpinWhile(cap.io(), "Loading", [] {
    std::this_thread::sleep_for(350ms);
    return 42;
  });
  EXPECT_EQ(result, 42);
  const std::string out = cap.out();
  EXPECT_EQ(out.rfind("\x1b[?25l\r\xe2\xa0\x8b Loading", 0), 0u) << out;  // cursor hidden, first frame
  EXPECT_NE(out.find("\r\xe2\xa0\x99 Loading"), std::string::npos);      // second frame
  EXPECT_GE(count(out, " Loading"), 2u);
  EXPECT_LE(count(out, " Loading"), 6u);  // one frame per 100 ms, not a busy loop
  const std::string tail = "\r\x1b[2K\x1b[?25h";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);  // erased and cursor shown, nothing after
  EXPECT_TRUE(cap.err().empty());
}

TEST_F(SpinnerTest, FramesAreWhiteWhenColourIsOn) {
  CapturedIO cap("", {true, true}, true);
  SpinWhile(cap.io(), "Working", [] { std::this_thread::sleep_for(50ms); });
  EXPECT_NE(cap.out().find("\r\x1b[37m\xe2\xa0\x8b\x1b[0m Working"), std::string::npos) << cap.out();
}

TEST_F(SpinnerTest, NotATerminalShowsNothing) {
  CapturedIO cap;
  bool ran = false;
  SpinWhile(cap.io(), "Loading", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(cap.out(), "");
}

TEST_F(SpinnerTest, NoColorPrintsOneLine) {
  NoColor = true;
  CapturedIO cap("", {true, true}, true);
  std::string seen;
  SpinWhile(cap.io(), "Fetching logs", [&] { seen = cap.out(); });
  EXPECT_EQ(seen, "Fetching logs...\n");  // printed before the work runs
  EXPECT_EQ(cap.out(), "Fetching logs...\n");
}

TEST_F(SpinnerTest, ExceptionPropagatesAfterTheSpinnerStopped) {
  CapturedIO cap("", {true, true}, false);
  EXPECT_THROW(SpinWhile(cap.io(), "Failing", []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  const std::string out = cap.out();
  EXPECT_EQ(out.substr(out.size() - 6), "\x1b[?25h");
}

}  // namespace
}  // namespace vandu::output
