#include "output/spinner.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "output/io.hpp"
#include "output/style.hpp"
#include "support/poll.hpp"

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

// The spinner's output read while its thread draws: a terminal on both streams, colour as given.
struct SpinnerScreen {
  bench::LockedText out, err;
  std::istringstream in;
  base::IO io;
  explicit SpinnerScreen(bool color) : io(out.stream(), err.stream(), in, {true, true}, color) {}
  bool shows(const std::string& text) const { return out.text().find(text) != std::string::npos; }
};

TEST_F(SpinnerTest, TurnsOnATerminalAndLeavesNothingBehind) {
  SpinnerScreen screen(false);
  const auto start = std::chrono::steady_clock::now();
  const int result = SpinWhile(screen.io, "Loading", [&] {
    // Work that lasts until the second frame is up and at least a few intervals have passed, so
    // a spinner that redraws in a busy loop has had the time to show it.
    const bool second = bench::pollUntil([&] { return screen.shows("\r\xe2\xa0\x99 Loading"); }, 5s);
    while (std::chrono::steady_clock::now() - start < 3 * kSpinnerInterval) std::this_thread::sleep_for(10ms);
    return second ? 42 : -1;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, 42) << "no second frame: " << screen.out.text();
  const std::string out = screen.out.text();
  EXPECT_EQ(out.rfind("\x1b[?25l\r\xe2\xa0\x8b Loading", 0), 0u) << out;  // cursor hidden, first frame
  EXPECT_GE(count(out, " Loading"), 2u);
  // One frame per interval, not a busy loop: frame k comes no earlier than k intervals in.
  EXPECT_LE(count(out, " Loading"), static_cast<std::size_t>(took / kSpinnerInterval) + 1) << out;
  const std::string tail = "\r\x1b[2K\x1b[?25h";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);  // erased and cursor shown, nothing after
  EXPECT_TRUE(screen.err.text().empty());
}

TEST_F(SpinnerTest, FramesAreWhiteWhenColourIsOn) {
  SpinnerScreen screen(true);
  const std::string white = "\r\x1b[37m\xe2\xa0\x8b\x1b[0m Working";
  SpinWhile(screen.io, "Working", [&] { bench::pollUntil([&] { return screen.shows(white); }, 5s); });
  EXPECT_TRUE(screen.shows(white)) << screen.out.text();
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
