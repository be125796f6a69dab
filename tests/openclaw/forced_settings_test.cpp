// The two settings the repairs force in openclaw.json: written only when they differ, the rest of
// the tree kept, and files that are not a JSON object never rewritten.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.hpp"
#include "openclaw/forced_settings.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using Force = std::function<bool(const std::string&)>;

// One run: the function, the file before, and the file afterwards. The changes flag is both the
// expected return value and whether the file gets a new inode.
struct ForceCase {
  const char* name;
  Force force;
  const char* before;
  bool changes;
  const char* after;  // the whole file afterwards
};

TEST(ForcedSettings, WritesOnlyWhatDiffersAndKeepsTheRest) {
  const Force tts = forceTtsAutoOff;
  const Force light = forceHeartbeatLightContextTrue;
  const ForceCase cases[] = {
      {"tts already off: bytes kept as they are", tts,
       "{\"zeta\": 1, \"messages\": {\"tts\": {\"auto\": \"off\"}}}\n", false,
       "{\"zeta\": 1, \"messages\": {\"tts\": {\"auto\": \"off\"}}}\n"},
      {"tts always: whole tree re-encoded with sorted keys", tts,
       R"({"zeta":{"b":1,"a":"<x>"},"messages":{"tts":{"auto":"always","voice":"v"}},"n":1.50})", true,
       "{\n  \"messages\": {\n    \"tts\": {\n      \"auto\": \"off\",\n      \"voice\": \"v\"\n    }\n  },\n"
       "  \"n\": 1.5,\n  \"zeta\": {\n    \"a\": \"\\u003cx\\u003e\",\n    \"b\": 1\n  }\n}"},
      {"messages holding a text becomes an object", tts, R"({"messages":"loud"})", true,
       "{\n  \"messages\": {\n    \"tts\": {\n      \"auto\": \"off\"\n    }\n  }\n}"},
      {"light context already true", light, R"({"agents":{"defaults":{"heartbeat":{"lightContext":true}}}})", false,
       R"({"agents":{"defaults":{"heartbeat":{"lightContext":true}}}})"},
      {"light context as the text true is replaced", light,
       R"({"agents":{"defaults":{"heartbeat":{"lightContext":"true","every":"30m"}}}})", true,
       "{\n  \"agents\": {\n    \"defaults\": {\n      \"heartbeat\": {\n        \"every\": \"30m\",\n"
       "        \"lightContext\": true\n      }\n    }\n  }\n}"},
      {"light context on a missing path", light, R"({"agents":[1]})", true,
       "{\n  \"agents\": {\n    \"defaults\": {\n      \"heartbeat\": {\n        \"lightContext\": true\n"
       "      }\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench::TempHome home;
    home.write(".openclaw/openclaw.json", c.before);
    struct stat before {};
    // Taken before the call, so the inode can be compared with the one found afterwards.
    ASSERT_EQ(::stat(home.path(".openclaw/openclaw.json").c_str(), &before), 0);
    EXPECT_EQ(c.force(home.path(".openclaw/openclaw.json")), c.changes);
    EXPECT_EQ(home.read(".openclaw/openclaw.json"), c.after);
    struct stat after {};
    ASSERT_EQ(::stat(home.path(".openclaw/openclaw.json").c_str(), &after), 0);
    // The inode must change exactly when a change is expected. This also catches a rewrite with
    // identical bytes, which the content check above cannot see.
    EXPECT_EQ(after.st_ino == before.st_ino, !c.changes);
    // A second call finds the value in place.
    EXPECT_FALSE(c.force(home.path(".openclaw/openclaw.json")));
  }
}

TEST(ForcedSettings, UnreadableOrNonObjectFilesAreLeftAlone) {
  struct Case {
    const char* content;  // nullptr: no file
    // Only the start of the message is compared, so a row may leave out the details that follow.
    const char* errorStart;
  } cases[] = {
      {nullptr, "read config: "},
      {"{\"messages\": ", "parse config: "},
      {"[1, 2]", "parse config: json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    // Both functions run on each row in a fresh home, so neither sees what the other did.
    for (const auto& force : {Force(forceTtsAutoOff), Force(forceHeartbeatLightContextTrue)}) {
      bench::TempHome home;
      // The folder is made even for the row without a file, so that only the file itself is
      // missing there.
      bench::makeDirs(home.path(".openclaw"));
      if (c.content) home.write(".openclaw/openclaw.json", c.content);
      try {
        force(home.path(".openclaw/openclaw.json"));
        ADD_FAILURE() << "no error for " << (c.content ? c.content : "a missing file");
      } catch (const Error& e) {
        // rfind with position 0 can match only at the very start, so a result of 0 means the
        // message begins with the expected text.
        EXPECT_EQ(std::string(e.what()).rfind(c.errorStart, 0), 0u) << e.what();
      }
      if (c.content) {
        // The broken content must survive byte for byte, as it cannot be merged with the forced
        // value.
        EXPECT_EQ(home.read(".openclaw/openclaw.json"), c.content);
      } else {
        // A missing file is an error and is not created with the forced value alone.
        EXPECT_FALSE(home.exists(".openclaw/openclaw.json"));
      }
    }
  }
}

}  // namespace
}  // namespace vandu::openclaw
