// The progress line of long work is drawn on standard error, so whether it is drawn follows
// standard error's terminal alone: standard output may be a file or a pipe meanwhile, and a
// terminal on standard output with standard error redirected shows nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "output/io.hpp"
#include "output/spinner.hpp"

namespace vandu::output {
namespace {

TEST(ProgressLineStreams, DrawnWhenStandardErrorIsATerminalWhateverStandardOutputIs) {
  struct Case {
    Terminals terminals;
    bool drawn;
  } cases[] = {
      {{.out = false, .err = true}, true},
      {{.out = true, .err = false}, false},
  };
  for (const auto& c : cases) {
    CapturedIO cap("", c.terminals, false);
    {
      Spinner progress(cap.io(), "Fetching things", kProgressLine);
      // Past the line's one-second delay, so a line that is drawn at all has been drawn.
      std::this_thread::sleep_for(kProgressLine.delay + std::chrono::milliseconds(300));
    }
    const std::string where = std::string("out=") + (c.terminals.out ? "terminal" : "pipe") +
                              " err=" + (c.terminals.err ? "terminal" : "pipe");
    EXPECT_EQ(cap.out(), "") << where;
    if (c.drawn) {
      EXPECT_EQ(cap.err().rfind("\r\xe2\xa0\x8b Fetching things 1s", 0), 0u) << where << ": " << cap.err();
    } else {
      EXPECT_EQ(cap.err(), "") << where;
    }
  }
}

}  // namespace
}  // namespace vandu::output
