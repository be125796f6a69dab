// The script that installs the dashboard server's unit: its text around the unit is fixed, the
// reload and enable lines included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lifecycle/enable.hpp"

namespace vandu::lifecycle {
namespace {

TEST(EnableUnitInstaller, BeginsAndEndsWithTheFixedLines) {
  const std::string script = vanduAPIUnitInstaller();
  EXPECT_TRUE(script.starts_with("set -e\nunit=\"$HOME/.config/systemd/user/vandu-api.service\"\n")) << script;
  EXPECT_TRUE(script.ends_with("WantedBy=default.target\n"
                               "UNIT\n"
                               "systemctl --user daemon-reload\n"
                               "systemctl --user enable vandu-api.service || true\n"
                               "echo \"installed vandu-api.service\"\n"))
      << script;
}

}  // namespace
}  // namespace vandu::lifecycle
