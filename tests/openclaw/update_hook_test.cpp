// The pre-daemon-install hook's helpers: the doctor's removed keys, the channel protection around
// the doctor, and the last line of a child's error output.
#include "openclaw/update_hook.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bench.hpp"

namespace vandu::openclaw {
namespace {

using namespace vandu::bench;

TEST(UpdateHookTest, ExtractDoctorKeys) {
  EXPECT_EQ(extractDoctorKeys("Doctor report\n- agents.defaults.llm\n  - messages.tts.auto  \r\n- word\n• a.b\n-c.d\n"
                              "- agents.defaults.llm\n"),
            (std::vector<std::string>{"agents.defaults.llm", "messages.tts.auto", "agents.defaults.llm"}));
  EXPECT_TRUE(extractDoctorKeys("").empty());
  // A line longer than 64 KiB ends the reading; the lines before it still count.
  EXPECT_EQ(extractDoctorKeys("- a.b\n" + std::string(70000, 'x') + "\n- c.d\n"), (std::vector<std::string>{"a.b"}));
}

TEST(UpdateHookTest, LastNonEmptyLine) {
  EXPECT_EQ(lastNonEmptyLine("one\n  two  \n\n \n"), "two");
  EXPECT_EQ(lastNonEmptyLine(" \n"), "");
}

TEST(UpdateHookTest, PreserveChannels) {
  TempDir dir;
  const std::string path = dir.path("openclaw.json");
  int doctorRuns = 0;

  // No channels: the doctor runs once, nothing is restored.
  writeFile(path, R"({"a":1})");
  EXPECT_FALSE(preserveChannels(path, [&] { ++doctorRuns; }));
  EXPECT_EQ(doctorRuns, 1);
  // No file at all: the doctor still runs.
  EXPECT_FALSE(preserveChannels(dir.path("missing.json"), [&] { ++doctorRuns; }));
  EXPECT_EQ(doctorRuns, 2);

  // The doctor drops channels and changes something else: channels come back, the other change stays.
  writeFile(path, R"({"channels":{"telegram":{"botToken":"x<y","n":3000}},"x":1})", 0600);
  EXPECT_TRUE(preserveChannels(path, [&] { writeFile(path, R"({"x":2,"y":true})", 0600); }));
  EXPECT_EQ(readFile(path), "{\n  \"channels\": {\n    \"telegram\": {\n      \"botToken\": \"x\\u003cy\",\n      \"n\": 3000\n"
                            "    }\n  },\n  \"x\": 2,\n  \"y\": true\n}");
  EXPECT_EQ(fileMode(path), 0600u);

  // Reordered keys and 3000.0 for 3000 count as unchanged: no write.
  EXPECT_FALSE(preserveChannels(path, [&] {
    writeFile(path, R"({"y":true,"x":2,"channels":{"telegram":{"n":3000.0,"botToken":"x<y"}}})");
  }));
  EXPECT_EQ(readFile(path), R"({"y":true,"x":2,"channels":{"telegram":{"n":3000.0,"botToken":"x<y"}}})");

  // A doctor that changes a channel value gets it replaced.
  EXPECT_TRUE(preserveChannels(path, [&] { writeFile(path, R"({"channels":{"telegram":{}}})"); }));
  EXPECT_THAT(readFile(path), ::testing::HasSubstr("\"botToken\": \"x\\u003cy\""));

  // A doctor that leaves unparsable JSON: an error, the doctor's file stays.
  try {
    preserveChannels(path, [&] { writeFile(path, "{"); });
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("could not parse config after doctor: "));
  }
  EXPECT_EQ(readFile(path), "{");
}

}  // namespace
}  // namespace vandu::openclaw
