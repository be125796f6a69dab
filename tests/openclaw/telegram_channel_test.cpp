// The Telegram channel's file steps on openclaw.json and .env, and the transcription helpers that
// quote scripts for the remote exec and find their error lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/proc.hpp"
#include "openclaw/telegram_channel.hpp"
#include "openclaw/transcription.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using nlohmann::json;

TEST(TelegramChannelSteps, PluginsAllowTable) {
  struct Case {
    std::string config;
    std::string status;
    json allow;
  };
  // An existing list keeps its entries and order, with telegram added at the end. An allow that is
  // a string, or a plugins that is an array, is replaced by the right shape, even when the string
  // already says telegram. Only a list that holds the name is skipped.
  const std::vector<Case> cases = {
      {R"({"plugins":{"allow":["a","b"]}})", "fixed", json::array({"a", "b", "telegram"})},
      {R"({"plugins":{"allow":"telegram"}})", "fixed", json::array({"telegram"})},
      {R"({"plugins":[1]})", "fixed", json::array({"telegram"})},
      {R"({"plugins":{"allow":["telegram"]}})", "skip", json::array({"telegram"})},
  };
  bench::TempDir dir;
  const std::string path = dir.path("openclaw.json");
  for (const auto& c : cases) {
    bench::writeFile(path, c.config);
    auto step = ensureTelegramPluginAllowed(path);
    EXPECT_EQ(step.Name, "plugins_allow");
    EXPECT_EQ(step.Status, c.status) << c.config;
    // The file is read back for skipped cases too, which shows that the name isn't added twice.
    EXPECT_EQ(json::parse(bench::readFile(path))["plugins"]["allow"], c.allow) << c.config;
  }
  bench::writeFile(path, "{not json");
  auto bad = ensureTelegramPluginAllowed(path);
  EXPECT_EQ(bad.Status, "error");
  // Only the prefix is compared, because the rest of the detail describes the particular failure.
  EXPECT_EQ(bad.Detail.rfind("parse openclaw.json: ", 0), 0u) << bad.Detail;
  auto missing = ensureTelegramPluginAllowed(dir.path("none.json"));
  EXPECT_EQ(missing.Detail.rfind("read openclaw.json: ", 0), 0u) << missing.Detail;
}

TEST(TelegramChannelSteps, ToolProgressRespectsTheOperator) {
  struct Case {
    std::string config;
    std::string status;
    std::string detail;
  };
  // The key's presence decides, not its value, so even null counts as the operator's choice.
  // Missing channels or telegram blocks are not created. A streaming value that is a plain string
  // is replaced by an object to make room for the nested setting.
  const std::vector<Case> cases = {
      {R"({})", "skip", "no channels block (telegram add must have failed)"},
      {R"({"channels":{}})", "skip", "no channels.telegram block"},
      {R"({"channels":{"telegram":{"streaming":{"preview":{"toolProgress":true}}}}})", "skip",
       "toolProgress already set; respecting operator value"},
      {R"({"channels":{"telegram":{"streaming":{"preview":{"toolProgress":null}}}}})", "skip",
       "toolProgress already set; respecting operator value"},
      {R"({"channels":{"telegram":{"streaming":"partial"}}})", "fixed",
       "channels.telegram.streaming.preview.toolProgress=false"},
  };
  bench::TempDir dir;
  const std::string path = dir.path("openclaw.json");
  for (const auto& c : cases) {
    bench::writeFile(path, c.config);
    auto step = ensureTelegramToolProgressFalse(path);
    EXPECT_EQ(step.Status, c.status) << c.config;
    EXPECT_EQ(step.Detail, c.detail) << c.config;
  }
  // Reads what the last case left, so the case that changes the file has to stay last in the
  // table. The string partial is gone, and the output is indented by two spaces without a final
  // newline.
  EXPECT_EQ(bench::readFile(path),
            "{\n  \"channels\": {\n    \"telegram\": {\n      \"streaming\": {\n        \"preview\": {\n"
            "          \"toolProgress\": false\n        }\n      }\n    }\n  }\n}");
}

TEST(TelegramChannelSteps, ClearEnv) {
  bench::TempDir home;
  EXPECT_EQ(clearTelegramEnv(home.path()).Detail, ".env does not exist");
  bench::writeFile(home.path(".openclaw/.env"), "A=1\nB=2");
  EXPECT_EQ(clearTelegramEnv(home.path()).Detail, "TELEGRAM_BOT_TOKEN not in .env");
  // The token stands on the first and last lines, the latter without a newline. Both must go, and
  // the remaining text is A=1 with no newline left over.
  bench::writeFile(home.path(".openclaw/.env"), "TELEGRAM_BOT_TOKEN=1\nA=1\nTELEGRAM_BOT_TOKEN=2");
  auto step = clearTelegramEnv(home.path());
  EXPECT_EQ(step.Status, "ok");
  EXPECT_EQ(bench::readFile(home.path(".openclaw/.env")), "A=1");
}

TEST(TranscriptionScripts, RemoteQuotingAndErrorLines) {
  // The quoted command hands bash the script byte for byte, quotes and dollars included.
  const std::string script = "print('it''s $HOME `x` \"q\"')";
  // Cutting off the python3 prefix leaves only the quoted argument, which printf prints without
  // adding a newline. Bash thus undoes the quoting, and any expansion of $HOME or the backticks
  // would show in the output.
  auto r = base::runBash("printf '%s' " + remoteCommand(script).substr(std::string("python3 -c ").size()));
  EXPECT_EQ(r.out, script);
  // A single quote can't be escaped inside single quotes, so the quoting closes, adds an escaped
  // quote and opens again: a'b becomes 'a'\''b'.
  EXPECT_EQ(remoteCommand("a'b"), "python3 -c 'a'\\''b'");

  EXPECT_EQ(scriptErrorLine("audio config written\n"), "");
  // Leading spaces are trimmed before the line is tested and returned. ERROR: has to begin the
  // trimmed line, so the same word further along, as in the next check, is not an error.
  EXPECT_EQ(scriptErrorLine("x\n  ERROR: openclaw.json not found\n"), "ERROR: openclaw.json not found");
  EXPECT_EQ(scriptErrorLine("NOT ERROR: no"), "");
}

}  // namespace
}  // namespace vandu::openclaw
