/*
 * Exercises the profile config from its YAML text to the lookups built on it. Some tests turn a
 * Config into text and back without touching the disk; others save or update config.yaml in the
 * fixture's home and check its contents and mode. The rest combine environment variables, a key
 * file, a forced profile and a config to see which source wins. The forced profile outlives a test
 * object, so the shared fixture clears it around each test.
 */
#include "auth/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "auth/credentials.hpp"
#include "identity/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::auth {
namespace {

using bench::UserEnv;
using ::testing::HasSubstr;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { SetOverrideProfile(""); }
  // Runs after a failed assertion too, so a test that stops early while a profile is forced does
  // not pass it on to the next one.
  void TearDown() override { SetOverrideProfile(""); }
  std::string configFile() const { return u.home.configDir() + "/vandu/config.yaml"; }
  void writeConfig(const std::string& text, mode_t mode = 0600) {
    bench::writeFile(configFile(), text, mode);
  }
  UserEnv u;
};

// The support profile goes in first but alpha must come out first. An empty telegram token gets no
// line at all, so support ends after its api-key.
TEST_F(ConfigTest, EncodesBlockLayoutWithSortedProfiles) {
  Config cfg;
  cfg.CurrentProfileName = "support";
  cfg.Profiles["support"] = {"https://api.example", "sk-2", ""};
  cfg.Profiles["alpha"] = {"http://localhost:3000", "sk-1", "123:abc"};
  EXPECT_EQ(encodeConfig(cfg),
            "current-profile: support\n"
            "profiles:\n"
            "    alpha:\n"
            "        api-url: http://localhost:3000\n"
            "        api-key: sk-1\n"
            "        telegram-token: 123:abc\n"
            "    support:\n"
            "        api-url: https://api.example\n"
            "        api-key: sk-2\n");
  EXPECT_EQ(encodeConfig(Config{}), "current-profile: \"\"\nprofiles: {}\n");
}

TEST_F(ConfigTest, ValuesThatYAMLWouldMisreadRoundTrip) {
  // Bare YAML would read some of these as something else: true as a boolean, 0x1F as a number, "x
  // #y" cut to x by the comment, " lead" without its blank. The encoder has to quote or escape
  // those.
  const std::vector<std::string> tricky = {
      "", "true", "no", "null", "~", "123", "0x1F", "1e3", "1:20", ".inf", "-", "- x", "a: b",
      "x #y", "#c", " lead", "trail ", "ends:", "quote\"d", "back\\slash", "line\nbreak",
      "tab\there", "{a}", "[1]", "'s", "@at", "`tick", "%p", "!bang", "&amp", "*star", "é ü",
      "key with spaces"};
  Config cfg;
  for (size_t i = 0; i < tricky.size(); ++i) {
    cfg.Profiles["p" + std::to_string(i)] = {tricky[i], tricky[i], tricky[i]};
  }
  cfg.Profiles["yes"] = {"u", "k", ""};  // a name that needs quoting too
  cfg.CurrentProfileName = "yes";
  Config back = decodeConfig(encodeConfig(cfg));
  EXPECT_EQ(back.CurrentProfileName, "yes");
  ASSERT_EQ(back.Profiles.size(), cfg.Profiles.size());
  for (const auto& [name, p] : cfg.Profiles) {
    // Stops here if the name was lost, because operator[] below would insert an empty profile. For
    // p0, whose three values are empty, that one would compare equal and hide the loss.
    ASSERT_TRUE(back.Profiles.count(name)) << name;
    EXPECT_EQ(back.Profiles[name].APIURL, p.APIURL) << encodeConfig(cfg);
    EXPECT_EQ(back.Profiles[name].APIKey, p.APIKey);
    EXPECT_EQ(back.Profiles[name].TelegramToken, p.TelegramToken);
  }
}

TEST_F(ConfigTest, DecodingIgnoresUnknownKeysAndRejectsBadShapes) {
  Config cfg = decodeConfig(
      "extra: 1\ncurrent-profile: main\nprofiles:\n  main: {api-url: 'https://x', api-key: k, "
      "colour: red}\n  empty:\n");
  EXPECT_EQ(cfg.CurrentProfileName, "main");
  EXPECT_EQ(cfg.Profiles["main"].APIURL, "https://x");
  EXPECT_EQ(cfg.Profiles["main"].APIKey, "k");
  EXPECT_TRUE(cfg.Profiles.count("empty"));
  EXPECT_TRUE(decodeConfig("").Profiles.empty());

  for (const char* bad : {"profiles: [1, 2]", "just text", "current-profile: [a]",
                          "profiles:\n  a: 5", "a: [unclosed"}) {
    try {
      decodeConfig(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("invalid config: ")) << bad;
    }
  }
}

TEST_F(ConfigTest, SaveWritesPrivateFileAndTightensLooserMode) {
  Config cfg;
  cfg.Profiles["default"] = {"https://x", "secret", ""};
  SaveConfig(cfg);
  EXPECT_EQ(bench::fileMode(configFile()), 0600);
  EXPECT_EQ(bench::fileMode(u.home.configDir() + "/vandu"), 0700);

  ::chmod(configFile().c_str(), 0644);
  // This save takes 0644 down to 0600; the next one keeps 0400, although that mode gives the owner
  // no write bit.
  SaveConfig(cfg);
  EXPECT_EQ(bench::fileMode(configFile()), 0600);
  ::chmod(configFile().c_str(), 0400);
  SaveConfig(cfg);
  EXPECT_EQ(bench::fileMode(configFile()), 0400) << "a stricter mode is kept";
  EXPECT_EQ(LoadConfig().Profiles["default"].APIKey, "secret");
}

TEST_F(ConfigTest, UpdateNeverReplacesAnInvalidOrUnreadableFile) {
  // A list item where the profiles map expects another key makes this unparsable. An update that
  // carried on from an empty config would lose keep-me.
  const std::string broken = "profiles:\n  main:\n    api-key: keep-me\n  - oops\n";
  writeConfig(broken);
  try {
    SaveProvisionTokens("tok");
    FAIL() << "saved over an invalid file";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(configFile()));
    EXPECT_THAT(e.what(), HasSubstr("invalid config: "));
  }
  EXPECT_EQ(bench::readFile(configFile()), broken);

  if (::geteuid() != 0) {  // root reads a 0000 file anyway
    writeConfig("current-profile: a\n", 0000);
    EXPECT_THROW(SaveProvisionTokens("tok"), Error);
  }
}

TEST_F(ConfigTest, ConcurrentUpdatesKeepEveryProfile) {
  constexpr int kWriters = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // Each thread takes i by value, since the loop changes it while earlier threads run. The
    // updates are read-modify-write: if two of them read the same state, the later write would
    // drop the other's profile and fewer than 12 would remain.
    threads.emplace_back([i] {
      UpdateConfig([i](Config& cfg) {
        cfg.Profiles["p" + std::to_string(i)] = {"https://x", "k" + std::to_string(i), ""};
      });
    });
  }
  for (auto& t : threads) t.join();
  Config cfg = LoadConfig();
  EXPECT_EQ(cfg.Profiles.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(cfg.CurrentProfileName, "default");
}

TEST_F(ConfigTest, ProvisionTokensGoToTheActiveProfile) {
  SaveProvisionTokens("");
  Config cfg = LoadConfig();
  EXPECT_EQ(cfg.CurrentProfileName, "default");
  ASSERT_TRUE(cfg.Profiles.count("default")) << "an empty token still creates the profile";
  EXPECT_EQ(LoadProvisionTokens(), "");

  SetOverrideProfile("support");
  SaveProvisionTokens("bot:1");
  EXPECT_EQ(LoadProvisionTokens(), "bot:1");
  SetOverrideProfile("");
  // Had the forced save made support the current profile, this would return bot:1.
  EXPECT_EQ(LoadProvisionTokens(), "");
  EXPECT_EQ(LoadConfig().Profiles["support"].TelegramToken, "bot:1");
}

TEST_F(ConfigTest, PathsFollowXDGAndNeedAHome) {
  // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to .config under HOME. With
  // both gone there is no path, and loading and saving throw.
  u.env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(configPath(), u.home.path() + "/.config/vandu/config.yaml");
  u.env.unset("HOME");
  u.env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(configPath(), "");
  try {
    LoadConfig();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot determine config path");
  }
  EXPECT_THROW(SaveConfig(Config{}), Error);
}


// ---- key and URL lookups --------------------------------------------------------------------

struct KeyCase {
  const char* name;
  const char* envKey;    // VANDU_API_KEY, null: unset
  const char* forced;    // --profile
  const char* keyFile;   // ~/.vandu/api-key, null: none
  const char* config;    // config.yaml, null: none
  const char* wantKey;   // null: an error is expected
  // The whole message, compared exactly; it must be set whenever wantKey is null.
  const char* wantError;
};

// Holds three profiles. The double slash in main's URL, the trailing blank in its key and the
// missing key of nokey each feed a case below.
const char* kTwoProfiles =
    "current-profile: main\nprofiles:\n  main:\n    api-url: https://main.example//\n"
    "    api-key: 'main-key '\n  support:\n    api-url: https://support.example\n"
    "    api-key: support-key\n  nokey:\n    api-url: https://nokey.example\n";

const char* kNoKeyFound =
    "no API key found. Set VANDU_API_KEY, run 'vandu auth login', or place key in ~/.vandu/api-key";

class KeyLookupTest : public ConfigTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyLookupTest, FollowsTheOrder) {
  const KeyCase& c = GetParam();
  if (c.envKey) u.env.set("VANDU_API_KEY", c.envKey);
  if (c.forced) SetOverrideProfile(c.forced);
  if (c.keyFile) u.home.write(".vandu/api-key", c.keyFile);
  if (c.config) writeConfig(c.config);
  if (c.wantKey) {
    EXPECT_EQ(LoadAPIKey(), c.wantKey);
  } else {
    try {
      LoadAPIKey();
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.wantError);
    }
  }
}

// The rows fix the order: environment, forced profile, key file, active profile. A forced profile
// that yields no key is an error even with a key file present, while a blank key file passes on to
// main. Only the key file is trimmed: "  filekey \n" gives filekey, but " env-key " and "main-key
// " keep their blanks. An empty current name means default; a name that matches no profile does
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyLookupTest,
    ::testing::Values(
        KeyCase{"EnvWinsOverEverything", " env-key ", "nope", "file", kTwoProfiles, " env-key ", nullptr},
        KeyCase{"ForcedProfileBeatsKeyFile", nullptr, "support", "file", kTwoProfiles, "support-key", nullptr},
        KeyCase{"ForcedProfileMissing", nullptr, "nope", "file", kTwoProfiles, nullptr,
                "profile \"nope\" not found or has no API key"},
        KeyCase{"ForcedProfileWithoutKey", nullptr, "nokey", "file", kTwoProfiles, nullptr,
                "profile \"nokey\" not found or has no API key"},
        KeyCase{"ForcedProfileWithoutConfig", nullptr, "support", "file", nullptr, nullptr,
                "profile \"support\" not found or has no API key"},
        KeyCase{"KeyFileTrimmedBeatsActiveProfile", nullptr, nullptr, "  filekey \n", kTwoProfiles, "filekey", nullptr},
        KeyCase{"BlankKeyFileFallsThrough", nullptr, nullptr, " \n", kTwoProfiles, "main-key ", nullptr},
        KeyCase{"ActiveProfileKeyKeepsItsBlank", nullptr, nullptr, nullptr, kTwoProfiles, "main-key ", nullptr},
        KeyCase{"EmptyCurrentUsesDefault", nullptr, nullptr, nullptr,
                "current-profile: ''\nprofiles:\n  default:\n    api-key: dk\n", "dk", nullptr},
        KeyCase{"CurrentNamesMissingProfile", nullptr, nullptr, nullptr,
                "current-profile: gone\nprofiles:\n  default:\n    api-key: dk\n", nullptr, kNoKeyFound},
        KeyCase{"InvalidConfigStillAllowsKeyFile", nullptr, nullptr, "fk", "a: [", "fk", nullptr},
        KeyCase{"InvalidConfigAlone", nullptr, nullptr, nullptr, "a: [", nullptr, kNoKeyFound},
        KeyCase{"Nothing", nullptr, nullptr, nullptr, nullptr, nullptr, kNoKeyFound}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, URLLookupOrderAndTrailingSlashes) {
  EXPECT_EQ(LoadAPIURL(), "https://vandu.example") << "built-in origin of this build";
  writeConfig(kTwoProfiles);
  EXPECT_EQ(LoadAPIURL(), "https://main.example");
  SetOverrideProfile("support");
  EXPECT_EQ(LoadAPIURL(), "https://support.example");
  // LoadAPIKey throws for this name; here the result is the built-in URL, not that of main.
  SetOverrideProfile("nope");
  EXPECT_EQ(LoadAPIURL(), "https://vandu.example") << "a missing forced profile is no error here";
  u.env.set("VANDU_API_URL", "http://127.0.0.1:9//");
  EXPECT_EQ(LoadAPIURL(), "http://127.0.0.1:9");
  SetOverrideProfile("");
  // Set but empty is the same as unset, so the URL of main is used again.
  u.env.set("VANDU_API_URL", "");
  EXPECT_EQ(LoadAPIURL(), "https://main.example");
}

TEST_F(ConfigTest, ActiveProfileNameForMessages) {
  EXPECT_EQ(ActiveProfileName(), "default");
  writeConfig(kTwoProfiles);
  EXPECT_EQ(ActiveProfileName(), "main");
  SetOverrideProfile("support");
  EXPECT_EQ(ActiveProfileName(), "support");
}

}  // namespace
}  // namespace vandu::auth
