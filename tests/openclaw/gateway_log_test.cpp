// The gateway log line parser (time, level and message under their several names, plain lines
// kept whole) and its level and pattern filters.
#include "openclaw/gateway_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandu::openclaw {
namespace {

TEST(ParseGatewayLogLine, Table) {
  struct Case {
    std::string line;
    std::string time, level, message;
    bool rawIsLine;
  };
  // The time is the part after T up to the dot; with no dot the zone stays (10:11:12Z), and with
  // no T the text is kept whole. Numeric levels fall into ranges, so 39.9 is still INFO and 60 is
  // ERROR. A value of an unusable type passes the search to the next name, as with time 5 or level
  // true. An empty msg ends the search, and the whole line becomes the message.
  const Case cases[] = {
      {R"({"time":"2026-04-27T10:11:12.345Z","level":"info","msg":"hello"})", "10:11:12", "INFO", "hello", true},
      {R"({"time":"2026-04-27T10:11:12Z","level":"info","msg":"hello"})", "10:11:12Z", "INFO", "hello", true},
      {R"({"timestamp":"10:00","lvl":40,"message":"m"})", "10:00", "WARN", "m", true},
      {R"({"t":"2026-01-01T00:00:00+02:00","severity":50,"m":"x"})", "00:00:00+02:00", "ERROR", "x", true},
      {R"({"level":60,"msg":"a"})", "", "ERROR", "a", true},
      {R"({"level":30,"msg":"a"})", "", "INFO", "a", true},
      {R"({"level":20,"msg":"a"})", "", "DEBUG", "a", true},
      {R"({"level":39.9,"msg":"a"})", "", "INFO", "a", true},
      {R"({"time":5,"timestamp":"2026-01-01T01:02:03.9Z","level":true,"lvl":"warn","msg":"a"})", "01:02:03", "WARN", "a", true},
      {R"({"level":"trace","msg":""})", "", "TRACE", R"({"level":"trace","msg":""})", true},
      {R"({"msg":5,"message":"second"})", "", "", "second", true},
      {R"({"msg":"","message":"second"})", "", "", R"({"msg":"","message":"second"})", true},
      {"no log file found", "", "", "no log file found", true},
      {"[1,2]", "", "", "[1,2]", true},
  };
  for (const Case& c : cases) {
    GatewayLogEntry e = parseGatewayLogLine(c.line);
    EXPECT_EQ(e.Timestamp, c.time) << c.line;
    EXPECT_EQ(e.Level, c.level) << c.line;
    EXPECT_EQ(e.Message, c.message) << c.line;
    // The raw text stays the full input even when the fields were parsed out of it.
    EXPECT_EQ(e.Raw, c.line) << c.line;
  }
}

// Seven lines, one of them blank. They include padding around an object, a numeric level, a level
// outside the usual names and a line that is not JSON.
const std::string kGatewayLogLines =
    R"({"time":"2026-04-27T10:11:12.345Z","level":"info","msg":"gateway started"})" "\n"
    "\n"
    R"(  {"time":"2026-04-27T10:11:13.000Z","level":"warn","msg":"Telegram polling slow"}  )" "\n"
    R"({"time":"2026-04-27T10:11:14.000Z","level":50,"msg":"send failed"})" "\n"
    R"({"time":"2026-04-27T10:11:15.000Z","level":"debug","msg":"tick"})" "\n"
    R"({"level":"trace","msg":"odd level"})" "\n"
    "plain text line\n";

TEST(ParseGatewayLogLines, Filters) {
  auto messages = [](const std::vector<GatewayLogEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Message);
    return out;
  };
  // Empty filters let everything through; only the blank line gives no entry, so seven lines
  // become six.
  EXPECT_EQ(parseGatewayLogLines(kGatewayLogLines, "", "").size(), 6u);
  // The level is compared without regard to case, here "Warn" with the entry's WARN.
  EXPECT_EQ(messages(parseGatewayLogLines(kGatewayLogLines, "Warn", "")),
            std::vector<std::string>{"Telegram polling slow"});
  // The filter works on the parsed level: the line itself says 50, which the parser turns into
  // ERROR.
  EXPECT_EQ(messages(parseGatewayLogLines(kGatewayLogLines, "error", "")),
            std::vector<std::string>{"send failed"});
  EXPECT_EQ(messages(parseGatewayLogLines(kGatewayLogLines, "", "TELEGRAM")),
            std::vector<std::string>{"Telegram polling slow"});
  // The pattern also matches the raw line (here a key name).
  EXPECT_EQ(parseGatewayLogLines(kGatewayLogLines, "", "\"level\":50").size(), 1u);
  EXPECT_EQ(messages(parseGatewayLogLines(kGatewayLogLines, "", "plain")),
            std::vector<std::string>{"plain text line"});
  // Both filters must hold: there is an info line, but the pattern does not match it.
  EXPECT_TRUE(parseGatewayLogLines(kGatewayLogLines, "info", "nothing like this").empty());
  // A plain line has an empty level, so any level filter drops it.
  EXPECT_TRUE(parseGatewayLogLines("no log file found\n", "error", "").empty());
}

}  // namespace
}  // namespace vandu::openclaw
