// `instance chat-messages`: a realistic message list with AI requests (golden, plain), its JSON
// form and request, and the cut, role and AI-request rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "commands/instance/instance_chat_messages.hpp"
#include "operator_view_fixtures.hpp"
#include "output/io.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMessagesID = "5b0c1a7e-2f4d-4c3b-9e8a-1d2c3b4a5f60";

// A null metadata or ai leaves the key out altogether, which differs from passing an empty object.
// The id is made from `at`, so messages with different times get different ids.
nlohmann::json msg(const std::string& role, const std::string& content, const std::string& at,
                   nlohmann::json metadata = nullptr, nlohmann::json ai = nullptr) {
  nlohmann::json m = {{"id", "m-" + at}, {"role", role}, {"content", content}, {"created_at", at}};
  if (!metadata.is_null()) m["metadata"] = metadata;
  if (!ai.is_null()) m["ai_request"] = ai;
  return m;
}

// Seven messages out of a total of 57, which gives the "50 more" in the golden text. Among them
// are a null latency, a source that is a number, an empty metadata object and a message without
// metadata; the last three are shown without a [source] label.
nlohmann::json realisticMessages() {
  // 199 ASCII bytes and then "ü" (two bytes): a cut at 200 bytes would split the "ü", so the
  // shown text ends before it.
  std::string longGerman = std::string(199, 'a') + "ü und noch mehr Text";
  return {
      {"total", 57},
      {"has_more", true},
      {"messages",
       {
           msg("user", "Schreib ein Gedicht über Äpfel 🍎", "2024-05-14T09:41:00Z", {{"source", "browser"}},
               {{"status_code", 200}, {"model", "claude"}, {"latency_ms", 2380}, {"message_count", 14},
                {"created_at", "2024-05-14T09:41:00Z"}}),
           msg("ai", "Klar! 🎉\nHier ist der Entwurf:\n\nÄpfel rot, Äpfel grün", "2024-05-14T09:41:03Z",
               {{"source", "hook"}}),
           msg("voice", "Wie spät ist es?", "2024-05-14T09:50:10Z", {{"source", "gateway_sync"}}),
           msg("user", "Fasse die Datei zusammen", "2024-05-14T09:52:00Z", {{"source", "browser"}},
               {{"status_code", 502}, {"model", "claude"}, {"latency_ms", nullptr}, {"message_count", 3},
                {"error_details", "upstream \"relay\" failed: Zeitüberschreitung nach 30 s — bitte erneut versuchen, "
                                  "sonst Support kontaktieren"}}),
           msg("user", longGerman, "2024-05-14T09:56:27Z", nlohmann::json::object()),
           msg("image", "[image]", "2024-05-14T09:57:00Z", {{"source", 3}}),
           msg("system", "context reset", "2024-05-14T09:58:00Z"),
       }},
  };
}

// Roles are padded to five characters, and "system" is longer and simply runs on. Each line break
// in a message becomes one blank, so an empty line leaves two. A latency of 2380 ms is shown as
// 2.4s, and a null one leaves its place before the comma empty. The error is cut after 80 bytes,
// at "versuche", before it is quoted: the backslashes do not count towards the limit.
constexpr const char* kMessagesGolden = R"GOLD(Chat Messages (57 total, showing 7)

2024-05-14T09:41:00Z user  [browser] Schreib ein Gedicht über Äpfel 🍎
                        └─ AI request: ✓ 200 (2.4s, 14 msgs)
2024-05-14T09:41:03Z ai    [hook] Klar! 🎉 Hier ist der Entwurf:  Äpfel rot, Äpfel grün
2024-05-14T09:50:10Z voice [gateway_sync] Wie spät ist es?
2024-05-14T09:52:00Z user  [browser] Fasse die Datei zusammen
                        └─ AI request: ✗ 502 (, 3 msgs) — "upstream \"relay\" failed: Zeitüberschreitung nach 30 s — bitte erneut versuche..."
2024-05-14T09:56:27Z user  aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...
2024-05-14T09:57:00Z image [image]
2024-05-14T09:58:00Z system context reset

... and 50 more (use --limit to see more)
)GOLD";

TEST(ChatMessages, RealisticListGoldenJSONAndRequest) {
  FakeAPI api;
  testfix::answerAdminIdentity(api);
  nlohmann::json answer = realisticMessages();
  const std::string path = std::string("/api/v1/instances/") + kMessagesID + "/chat_messages";
  api.on("GET", path, 200, answer);
  CliRunner cli(api);

  RunResult r = cli.run({"instance", "chat-messages", kMessagesID, "--with-ai", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, kMessagesGolden);
  // No --limit was given, so the 50 is the command's own default.
  EXPECT_EQ(api.last("GET", path).query, "limit=50&include_ai_requests=true");

  RunResult j = cli.run({"instance", "chat-messages", kMessagesID, "--limit", "7", "--role", "ai", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  // The JSON form is the whole answer, indented by two. The AI requests stay in it although
  // --with-ai is missing here: the flag changes the query, not what is printed.
  EXPECT_EQ(j.out, answer.dump(2) + "\n");
  EXPECT_EQ(api.last("GET", path).query, "limit=7&role=ai");
}

// Calls the renderer directly, with no process or HTTP request, so that a test can hand it small
// made-up answers.
std::string renderMessages(const nlohmann::json& answer, bool withAi) {
  output::CapturedIO cap;
  renderChatMessages(cap.io(), answer.dump(), withAi);
  return cap.out();
}

TEST(ChatMessages, CutAtTwoHundredBytesThenLineBreaks) {
  // 200 bytes are shown whole, and 201 lose the last one and gain "...". The third text is 199
  // letters, a line break and "z": the cut keeps the break as byte 200, and it is shown as the
  // blank before the dots.
  std::string exact(200, 'x');
  std::string over = exact + "y";
  std::string broken = std::string(199, 'b') + "\nz";
  nlohmann::json answer = {{"total", 3},
                           {"messages", {msg("user", exact, "t1"), msg("user", over, "t2"), msg("user", broken, "t3")}}};
  std::string out = renderMessages(answer, false);
  EXPECT_THAT(out, HasSubstr("t1 user  " + exact + "\n"));
  EXPECT_THAT(out, HasSubstr("t2 user  " + exact + "...\n"));
  EXPECT_THAT(out, HasSubstr("t3 user  " + std::string(199, 'b') + " ...\n"));
  EXPECT_THAT(out, Not(HasSubstr("more (use --limit")));  // has_more is false
}

TEST(ChatMessages, CutsNeverSplitACharacter) {
  // Moves the limit of 200 bytes across the "€" (three bytes) and the apple (four). With 195
  // letters it falls two bytes into the apple, with 197 exactly between the two, with 199 one byte
  // into the "€", and with 200 just before it.
  for (int pad = 195; pad <= 200; ++pad) {
    std::string content = std::string(pad, 'a') + "€🍎äöü";
    std::string out = renderMessages({{"total", 1}, {"messages", {msg("ai", content, "t")}}}, false);
    EXPECT_TRUE(base::validUTF8(out)) << pad;
  }
  api::ChatAiRequest req;
  req.StatusCode = 500;
  // 79 letters and a two-byte "ß" pass the limit of 80 in the middle of the "ß", so the shown text
  // stops at 79. Latency and count are unset, which leaves the parentheses empty.
  req.ErrorDetails = std::string(79, 'e') + "ß trailing";
  output::CapturedIO cap;
  printAiRequestLine(cap.io(), req);
  EXPECT_EQ(cap.out(), std::string(24, ' ') + "└─ AI request: ✗ 500 ()" + " — \"" + std::string(79, 'e') + "...\"\n");
}

TEST(ChatMessages, AiRequestLines) {
  struct Case {
    const char* name;
    api::ChatAiRequest req;
    std::string want;
  };
  // 1250 ms becomes 1.2s and not 1.3s: 1.25 is an exact tie and goes to the even digit, while 0.05
  // is stored slightly above the half and goes up to 0.1. A count brings its own comma, even when
  // no latency stands before it.
  const Case cases[] = {
      {"ok with count, no latency", {.StatusCode = 200, .MessageCount = 4}, "✓ 200 (, 4 msgs)"},
      {"latency only", {.StatusCode = 429, .LatencyMs = 1250}, "✗ 429 (1.2s)"},
      {"empty error is left out", {.StatusCode = 200, .LatencyMs = 50, .ErrorDetails = ""}, "✓ 200 (0.1s)"},
      {"error quoted", {.StatusCode = 500, .ErrorDetails = "bad\tkey \"x\""}, "✗ 500 () — \"bad\\tkey \\\"x\\\"\""},
  };
  for (const auto& c : cases) {
    output::CapturedIO cap;
    printAiRequestLine(cap.io(), c.req);
    EXPECT_EQ(cap.out(), std::string(24, ' ') + "└─ AI request: " + c.want + "\n") << c.name;
  }
}

TEST(ChatMessages, RolesAndAiLinesOnlyUnderUserMessages) {
  output::CapturedIO colour("", {}, true);
  // The padding is inside the colour codes, so columns line up the same with and without colour. A
  // role without a colour of its own, such as "system", is returned plain even when colour is on.
  EXPECT_EQ(formatRole("ai", true), "\x1b[96mai   \x1b[0m");
  EXPECT_EQ(formatRole("user", true), "\x1b[92muser \x1b[0m");
  EXPECT_EQ(formatRole("voice", true), "\x1b[93mvoice\x1b[0m");
  EXPECT_EQ(formatRole("system", true), "system");
  EXPECT_EQ(formatRole("ai", false), "ai   ") << "the run's decision, not the process-wide IO's";

  nlohmann::json ai = {{"status_code", 200}};
  // Both messages carry an AI request, so the single line expected below shows that the role
  // decides, not the presence of the data.
  nlohmann::json answer = {{"total", 2},
                           {"messages", {msg("ai", "a", "t1", nullptr, ai), msg("user", "u", "t2", nullptr, ai)}}};
  std::string with = renderMessages(answer, true);
  EXPECT_EQ(with, "Chat Messages (2 total, showing 2)\n\nt1 ai    a\nt2 user  u\n" + std::string(24, ' ') +
                      "└─ AI request: ✓ 200 ()\n");
  EXPECT_THAT(renderMessages(answer, false), Not(HasSubstr("AI request")));
}

TEST(ChatMessages, UndecodableAnswerIsPrintedRaw) {
  output::CapturedIO cap;
  // The total is a string where a number is expected, so the answer can't be decoded. It is still
  // shown to the user, as indented JSON without the usual heading.
  renderChatMessages(cap.io(), R"({"messages":[],"total":"many"})", false);
  EXPECT_EQ(cap.out(), "{\n  \"messages\": [],\n  \"total\": \"many\"\n}\n");
}

}  // namespace
}  // namespace vandu::commands
