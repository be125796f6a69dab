// The home folder and the instance's identity files under ~/.vandu.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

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

// ~/.vandu holds the instance's keys: whoever makes it first makes it 0700, and a folder left
// readable by others (older releases made it 0755) is tightened by the next one to ask for it.
TEST(VanduDirTest, IsMadePrivateAndAnOpenFolderIsTightened) {
  struct Case {
    const char* name;
    mode_t existing;  // 0: no folder yet
    mode_t want;
  };
  const Case cases[] = {
      {"missing", 0, 0700},
      {"open 0755", 0755, 0700},
      {"group-readable 0750", 0750, 0700},
      {"already 0700", 0700, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench::TempHome home;
    if (c.existing != 0) {
      bench::makeDirs(home.path(".vandu"), c.existing);
      home.write(".vandu/api-key", "sk-1\n", 0600);
    }
    ensureVanduDir(home.path());
    EXPECT_EQ(bench::fileMode(home.path(".vandu")), c.want);
    if (c.existing != 0) {
      // What the folder holds stays as it was.
      EXPECT_EQ(bench::readFile(home.path(".vandu/api-key")), "sk-1\n");
      EXPECT_EQ(bench::fileMode(home.path(".vandu/api-key")), 0600u);
    }
  }
}

// A module handed only a file's path under ~/.vandu still gets the folder from its owner: private,
// with the module's own mode on the folders below it.
TEST(VanduDirTest, FolderOfAFileBelowItIsMadeThroughTheOwner) {
  bench::TempHome home;
  bench::makeDirs(home.path(".vandu"), 0755);
  ensureFolderOf(vanduPath(home.path(), "bundles/demo/.installed"), 0755);
  EXPECT_EQ(bench::fileMode(home.path(".vandu")), 0700u);
  EXPECT_EQ(bench::fileMode(home.path(".vandu/bundles")), 0755u);
  EXPECT_EQ(bench::fileMode(home.path(".vandu/bundles/demo")), 0755u);

  bench::TempHome other;
  ensureFolderOf(vanduPath(other.path(), "skill-versions.json"), 0755);
  EXPECT_EQ(bench::fileMode(other.path(".vandu")), 0700u);

  // Elsewhere it is a plain mkdir -p with the mode asked for.
  ensureFolderOf(other.path("www/apps/x.json"), 0755);
  EXPECT_EQ(bench::fileMode(other.path("www/apps")), 0755u);
  EXPECT_EQ(bench::fileMode(other.path("www")), 0755u);
}

TEST(VanduDirTest, IdentityFilesAreReadAndWrittenAtTheHomeGiven) {
  bench::TempHome home;
  EXPECT_EQ(tryReadIdentityFileBytesAt(home.path(), kDomainFile), std::nullopt);
  try {
    readIdentityFileBytesAt(home.path(), kAPIKeyFile);
    ADD_FAILURE() << "a missing file must throw";
  } catch (const base::SystemError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(home.path(".vandu/api-key")), std::string::npos) << e.what();
  }
  ensureVanduDir(home.path());
  writeIdentityFileAt(home.path(), kDomainFile, " box.example.net\n", 0644);
  EXPECT_EQ(tryReadIdentityFileBytesAt(home.path(), kDomainFile), std::optional<std::string>(" box.example.net\n"));
  EXPECT_EQ(readIdentityFileAt(home.path(), kDomainFile), "box.example.net");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/domain")), 0644u);
}

}  // namespace
}  // namespace vandu::identity
