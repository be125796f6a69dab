// The agent's credential store as a hand-over writes it.
#include "lifecycle/auth_profiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace vandu::lifecycle {
namespace {

using nlohmann::json;

constexpr const char* kRel = ".openclaw/agents/main/agent/auth-profiles.json";

// The whole text is compared, so key order, the two-space indent and the missing final newline are
// all fixed here. One key serves both profiles.
TEST(AuthProfiles, FreshFileExactBytes) {
  bench::TempHome home;
  writeAuthProfiles(home.path(), "key-1");
  EXPECT_EQ(home.read(kRel),
            "{\n"
            "  \"lastGood\": {\n"
            "    \"openai\": \"openai:vandu-transcription\",\n"
            "    \"vandu\": \"vandu:default\"\n"
            "  },\n"
            "  \"profiles\": {\n"
            "    \"openai:vandu-transcription\": {\n"
            "      \"provider\": \"openai\",\n"
            "      \"token\": \"key-1\",\n"
            "      \"type\": \"token\"\n"
            "    },\n"
            "    \"vandu:default\": {\n"
            "      \"provider\": \"vandu\",\n"
            "      \"token\": \"key-1\",\n"
            "      \"type\": \"token\"\n"
            "    }\n"
            "  },\n"
            "  \"usageStats\": {},\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(bench::fileMode(home.path(kRel)), 0600u);
  EXPECT_EQ(bench::fileMode(home.path(".openclaw/agents/main/agent")), 0755u);
}

TEST(AuthProfiles, KeepsOtherEntriesAndWritesOnlyChanges) {
  bench::TempHome home;
  // The starting file has entries of another provider, an older form of vandu:default, an
  // unrelated "order" key and the open mode 0644.
  home.write(kRel, json::parse(R"({"version": 3, "profiles": {"anthropic:me": {"type": "oauth"},
    "vandu:default": {"type": "api_key", "extra": 1}}, "lastGood": {"openai": "openai:default", "anthropic": "anthropic:me"},
    "usageStats": {"anthropic:me": {"n": 2}}, "order": ["x"]})").dump(), 0644);
  writeAuthProfiles(home.path(), "key-2");
  const json doc = json::parse(home.read(kRel));
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(doc["profiles"]["anthropic:me"], json::parse(R"({"type":"oauth"})"));
  // The entry is replaced whole, not merged: the old type "api_key" and the field "extra" are
  // gone.
  EXPECT_EQ(doc["profiles"]["vandu:default"], json::parse(R"({"provider":"vandu","token":"key-2","type":"token"})"));
  // lastGood is merged by key: openai now points at the transcription profile, vandu is added and
  // anthropic stays.
  EXPECT_EQ(doc["lastGood"], json::parse(R"({"anthropic":"anthropic:me","openai":"openai:vandu-transcription","vandu":"vandu:default"})"));
  EXPECT_EQ(doc["usageStats"]["anthropic:me"]["n"], 2);
  EXPECT_EQ(doc["order"], json::array({"x"}));
  // Rewriting also tightens the mode, from 0644 to 0600, since the file holds tokens.
  EXPECT_EQ(bench::fileMode(home.path(kRel)), 0600u);

  struct stat before {};
  ASSERT_EQ(::stat(home.path(kRel).c_str(), &before), 0);
  // The same key again changes nothing, so the file must not be written: a replacement by rename
  // would show as another inode, a write in place as a new modification time.
  writeAuthProfiles(home.path(), "key-2");
  struct stat after {};
  ASSERT_EQ(::stat(home.path(kRel).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(AuthProfiles, UnusableFileIsReplaced) {
  // One text that does not parse, and two that parse but are no JSON object; each gives way to a
  // fresh document with the two profiles.
  for (const char* bad : {"{broken", "[1,2]", "null"}) {
    bench::TempHome home;
    home.write(kRel, bad, 0600);
    writeAuthProfiles(home.path(), "k");
    const json doc = json::parse(home.read(kRel));
    EXPECT_EQ(doc["version"], 1) << bad;
    EXPECT_EQ(doc["profiles"].size(), 2u) << bad;
    EXPECT_EQ(doc["usageStats"], json::object()) << bad;
  }
}

TEST(AuthProfiles, UnwritableFolderIsAnError) {
  bench::TempHome home;
  // With a plain file at "main", the folder "main/agent" cannot be made, even by root, whom mode
  // bits would not stop.
  home.write(".openclaw/agents/main", "a file where a folder belongs");
  try {
    writeAuthProfiles(home.path(), "k");
    FAIL();
  } catch (const std::exception& e) {
    // rfind from position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("write auth-profiles: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vandu::lifecycle
