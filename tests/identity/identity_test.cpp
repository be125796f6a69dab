// The home folder and the instance's identity files under ~/.vandu.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "support/scoped_env.hpp"

namespace vandu::identity {
namespace {

TEST(HomeTest, HomeDirComesFromHomeOnly) {
  bench::ScopedEnv env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(requireHomeDir(), "/home/someone");
  EXPECT_EQ(homeDir(), std::optional<std::string>("/home/someone"));
  EXPECT_EQ(vanduPath("domain"), std::optional<std::string>("/home/someone/.vandu/domain"));
  env.set("HOME", "");
  EXPECT_THROW(
      {
        try {
          requireHomeDir();
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "$HOME is not defined");
          throw;
        }
      },
      Error);
  EXPECT_EQ(homeDir(), std::nullopt);
  env.unset("HOME");
  EXPECT_THROW(requireHomeDir(), Error);
  EXPECT_EQ(vanduPath("domain"), std::nullopt);
}

TEST(IdentityFilesTest, InstanceDomainIsTrimmedAndEmptyWhenMissing) {
  bench::UserEnv u;
  EXPECT_EQ(ReadInstanceDomain(), "");
  EXPECT_FALSE(DetectVM().has_value());
  u.home.write(".vandu/domain", "  box.example.net\n");
  EXPECT_EQ(ReadInstanceDomain(), "box.example.net");
  ASSERT_TRUE(DetectVM().has_value());
  EXPECT_EQ(DetectVM()->Domain, "box.example.net");
  u.home.write(".vandu/api-key", "\tsk-123 \n");
  EXPECT_EQ(readAPIKeyFile(), "sk-123");
  u.home.write(".vandu/domain", " \n\t");
  EXPECT_FALSE(DetectVM().has_value());
  u.env.unset("HOME");
  EXPECT_EQ(ReadInstanceDomain(), "");
}

}  // namespace
}  // namespace vandu::identity
