// The printer of `setup instance`: a wait for a service is shown as a progress line on a terminal's
// standard error, drawn over the step's unfinished header; the header is written again in place
// once the wait is over, and nothing changes on standard output that is not a terminal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/io.hpp"
#include "commands/setup/setup.hpp"
#include "lifecycle/setup_instance.hpp"

namespace vandu::commands {
namespace {

TEST(SetupInstancePrinter, AWaitPutsTheStepsHeaderBackOnATerminal) {
  const std::string header = "  [4/8] Installing gateway daemon... ";
  struct Case {
    bool outIsTerminal;
    bool errIsTerminal;
    std::string shown;  // standard output from the header on
  };
  const Case cases[] = {
      {true, true, header + "\r" + header + "✓ started from pre-baked unit\n"},
      {false, true, header + "✓ started from pre-baked unit\n"},
      {true, false, header + "✓ started from pre-baked unit\n"},
      {false, false, header + "✓ started from pre-baked unit\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    std::istringstream in;
    base::IO io(out, err, in, {.out = c.outIsTerminal, .err = c.errIsTerminal}, false);
    withSetupInstanceOutput(io, [&](const lifecycle::SetupInstanceOutput& o) {
      o.print("Setting up vandu instance (fast path)...\n\n");
      o.print(header);
      o.waiting("Waiting for openclaw-gateway.service to start (activating)");
      o.waiting("Waiting for openclaw-gateway.service to start (deactivating)");
      o.waiting("");
      o.success("started from pre-baked unit");
      // A step without a wait: its header is written once.
      o.print("  [5/8] Setting up VanduChat... ");
      o.waiting("");
      o.success("VanduChat configured");
    });
    EXPECT_EQ(out.str(), "Setting up vandu instance (fast path)...\n\n" + c.shown +
                             "  [5/8] Setting up VanduChat... ✓ VanduChat configured\n")
        << c.outIsTerminal << c.errIsTerminal;
  }
}

}  // namespace
}  // namespace vandu::commands
