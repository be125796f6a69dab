// The progress line of long work is drawn on standard error, so whether it is drawn follows
// standard error's terminal alone: standard output may be a file or a pipe meanwhile, and a
// terminal on standard output with standard error redirected shows nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "output/io.hpp"
#include "output/spinner.hpp"
#include "support/poll.hpp"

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
    const std::string where = std::string("out=") + (c.terminals.out ? "terminal" : "pipe") +
                              " err=" + (c.terminals.err ? "terminal" : "pipe");
    bench::LockedText out, err;
    std::istringstream in;
    IO io(out.stream(), err.stream(), in, c.terminals, false);
    const std::string line = "\r\xe2\xa0\x8b Fetching things ";
    std::chrono::steady_clock::duration shownAfter{};
    {
      const auto start = std::chrono::steady_clock::now();
      Spinner progress(io, "Fetching things", kProgressLine);
      if (c.drawn) {
        // Drawn once its one-second delay has passed, however long the machine takes to get there
        // (the frame, message and time go out in one write).
        EXPECT_TRUE(bench::pollUntil([&] { return err.text().find(" Fetching things ") != std::string::npos; },
                                     kProgressLine.delay + std::chrono::seconds(5)))
            << where;
      } else {
        // Proving that nothing is drawn needs a fixed wait: past the delay, so a line that is drawn
        // at all would have been drawn by now.
        std::this_thread::sleep_for(kProgressLine.delay + std::chrono::milliseconds(300));
      }
      shownAfter = std::chrono::steady_clock::now() - start;
    }
    EXPECT_EQ(out.text(), "") << where;
    if (c.drawn) {
      // The first frame, then the time since the start: at least the delay, at most what passed.
      const std::string text = err.text();
      ASSERT_EQ(text.rfind(line, 0), 0u) << where << ": " << text;
      const long long shown = std::atoll(text.c_str() + line.size());
      EXPECT_EQ(text.substr(line.size(), std::to_string(shown).size() + 1), std::to_string(shown) + "s") << text;
      EXPECT_GE(shown, 1) << text;
      EXPECT_LE(shown, std::chrono::duration_cast<std::chrono::seconds>(shownAfter).count()) << text;
    } else {
      EXPECT_EQ(err.text(), "") << where;
    }
  }
}

}  // namespace
}  // namespace vandu::output
