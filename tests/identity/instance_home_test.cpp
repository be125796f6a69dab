// "Is this machine an instance?": any one of its domain, the pre-warmed pool marker or its own
// API key with something in it says yes; an operator's home with none of them says no.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/files.hpp"
#include "support/temp_home.hpp"

namespace vandu::identity {
namespace {

using vandu::bench::TempHome;

TEST(IsInstanceHome, AnyOneMarkOfAnInstance) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool want;
  };
  const std::vector<Case> cases = {
      {"an operator's home", {{".config/vandu/config.yaml", "profiles: {}\n"}}, false},
      {"a domain", {{".vandu/domain", "box.example\n"}}, true},
      {"a blank domain file alone", {{".vandu/domain", "  \n"}}, false},
      {"the pool marker, empty as written", {{".vandu/pre-warmed", ""}}, true},
      {"the pool marker beside a blank domain", {{".vandu/domain", "\n"}, {".vandu/pre-warmed", ""}}, true},
      {"the instance API key", {{".vandu/api-key", "vk_live_1\n"}}, true},
      {"a blank API key file alone", {{".vandu/api-key", "\n"}}, false},
      {"other files under ~/.vandu only", {{".vandu/instance-id", "i-1\n"}, {".vandu/api-url", "https://x\n"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    for (const auto& [rel, content] : c.files) home.write(rel, content);
    EXPECT_EQ(isInstanceHome(home.path()), c.want);
  }
  EXPECT_FALSE(isInstanceHome(""));
}

}  // namespace
}  // namespace vandu::identity
