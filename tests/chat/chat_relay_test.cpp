// The chat relay's pure pieces: context values in Go's default printed form, the legacy content
// of typed events, and the direct relay's success line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/chat_relay.hpp"

namespace vandu::chat {
namespace {

using nlohmann::json;

// A context value is looked up by key and printed as Go would print the decoded JSON value, where
// every number is a float64, so integers follow the same exponent rule as fractions.
TEST(StringFromCtx, ValuesInGoDefaultForm) {
  const json ctx = json::parse(R"({
    "text": "hi", "empty": "", "int": 42, "big": 123456789, "million": 1000000, "below": 999999,
    "frac": 0.5, "tiny": 0.00001, "small": 0.0001, "neg": -2.5e-7, "huge": 1e21, "exact": 100000.25,
    "t": true, "f": false, "nul": null, "list": [1, "a", [true]], "obj": {"b": 2, "a": "x"}
  })");
  // Exponent form starts at a decimal exponent of 6 or below -4: 999999 stays plain but 1000000
  // gives "1e+06", and 0.0001 stays plain but 0.00001 gives "1e-05". Map keys come out sorted. A
  // null prints "<nil>", while a missing key gives an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text", "hi"},        {"empty", ""},          {"int", "42"},          {"big", "1.23456789e+08"},
      {"million", "1e+06"},  {"below", "999999"},    {"frac", "0.5"},        {"tiny", "1e-05"},
      {"small", "0.0001"},   {"neg", "-2.5e-07"},    {"huge", "1e+21"},      {"exact", "100000.25"},
      {"t", "true"},         {"f", "false"},         {"nul", "<nil>"},       {"list", "[1 a [true]]"},
      {"obj", "map[a:x b:2]"}, {"missing", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(stringFromCtx(ctx, key), want) << key;
  // A context that is not an object yields an empty string; "0" is not taken as an array index.
  EXPECT_EQ(stringFromCtx(json(), "text"), "");
  EXPECT_EQ(stringFromCtx(json::array({1}), "0"), "");
}

TEST(LegacyContent, EveryEventType) {
  // One set of params serves every case, with only the type changing, so each expected string
  // shows which fields that type uses: agent_activity takes the label without the trace id, and an
  // unknown type gives nothing.
  typedEventParams p;
  p.traceID = "t1";
  p.text = "some text";
  p.label = "Thinking...";
  p.targetMessageID = "m9";
  p.outputTokens = 3800;
  p.maxTokens = 4000;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dispatch_end", "AGENT_ACTIVITY:DISPATCH_END:t1"},
      {"stream_delta", "STREAM_DELTA:t1:some text"},
      {"stream_reset", "STREAM_RESET:t1"},
      {"reasoning_delta", "REASONING_DELTA:t1:some text"},
      {"reasoning_end", "REASONING_END:t1"},
      {"agent_activity", "AGENT_ACTIVITY:Thinking..."},
      {"voice_transcribed", "VOICE_TRANSCRIBED:m9:some text"},
      {"foo", ""},
      {"", ""},
  };
  for (const auto& [type, want] : cases) {
    p.eventType = type;
    EXPECT_EQ(legacyContentForEvent(p), want) << type;
  }
  p.eventType = "dispatch_end";
  // Set only after the loop, because the token counts above must stay out of the plain
  // dispatch_end form.
  p.truncated = true;
  EXPECT_EQ(legacyContentForEvent(p), "AGENT_ACTIVITY:DISPATCH_END:t1:truncated=1:output=3800:max=4000");
  p.eventType = "stream_delta";
  EXPECT_EQ(legacyContentForEvent(p), "STREAM_DELTA:t1:some text") << "truncation only changes dispatch_end";
}

TEST(TypedEventPayload, CountsOnlyForReportedDispatchEnd) {
  typedEventParams p;
  p.eventType = "stream_delta";
  p.deliveryCount = 3;
  EXPECT_FALSE(typedEventPayload(p, "d").DeliveryCount.has_value());
  p.eventType = "dispatch_end";
  // A negative count means "not reported" and leaves the field unset, whereas 0 is a real count
  // and must be present.
  p.deliveryCount = -1;
  EXPECT_FALSE(typedEventPayload(p, "d").DeliveryCount.has_value());
  p.deliveryCount = 0;
  p.hadError = true;
  auto body = typedEventPayload(p, "d");
  EXPECT_EQ(body.DeliveryCount, 0);
  EXPECT_EQ(body.SkipCount, 0);
  EXPECT_TRUE(body.HadError);
  EXPECT_EQ(body.ChannelID, "vanduchat");
  EXPECT_EQ(body.Role, "system");
}

TEST(DirectRelaySuccessLine, Forms) {
  // The id is cut to 8 characters and shown only if it is a string at least that long, so "12345"
  // falls back to the status alone. A status that is not a string prints as empty. An answer that
  // is not a JSON object gives no line.
  const std::vector<std::tuple<std::string, std::optional<std::string>>> cases = {
      {R"({"status":"queued","id":"0123456789abcdef"})", "Relayed ai message (id=01234567, status=queued)"},
      {R"({"status":"queued","id":"01234567"})", "Relayed ai message (id=01234567, status=queued)"},
      {R"({"status":"ok","id":"12345"})", "Relayed ai message (status=ok)"},
      {R"({"status":5,"id":12345678})", "Relayed ai message (status=)"},
      {R"({})", "Relayed ai message (status=)"},
      {R"([1])", std::nullopt},
      {"accepted", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(directRelaySuccessLine("ai", answer), want) << answer;
}

}  // namespace
}  // namespace vandu::chat
