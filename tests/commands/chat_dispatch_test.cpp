// `vandu chat-dispatch` and `vandu compact` against a stand-in for the web-chat plugin's local
// webhook (the fake API server, reached through --port): what they post (body keys in order, the
// bearer token), how content is taken, what they print, and the errors of a missing token, a
// refusing plugin and a plugin that is not running.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;

// The bare token. The bench stores it with a blank before and a newline after it, so the
// Authorization check passes only when the command trims what it reads from the configuration.
const char* kToken = "gw-tok-5f1e2d3c4b5a69788796a5b4";
const char* kHook = "/webhook/vanduchat";

// One bench per case, so the request counts start at zero. `plugin` has to be declared before
// `cli`, because members are built in that order and `cli` takes `plugin`.
struct PluginBench {
  FakeAPI plugin;
  CliRunner cli{plugin};
  PluginBench() {
    cli.home().write(".openclaw/openclaw.json",
                     nlohmann::json{{"channels", {{"vanduchat", {{"enabled", true}, {"webhookToken", std::string(" ") + kToken + "\n"}}}}}}
                         .dump());
    // The default answer. A setup step may register another one for the same path, and the refusal
    // cases rely on the later one being used.
    plugin.on("POST", kHook, 200, R"({"status":"accepted","trace_id":"0a1b2c3d"})");
  }
  // Takes the arguments by value, because it appends --port while the tables of cases are const.
  RunResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.push_back("--port=" + std::to_string(plugin.port()));
    return cli.run(args, [&](RunOptions& o) { o.input = input; });
  }
  void expectNoToken(const RunResult& r) const {
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(kToken))) << "the webhook token is never printed";
  }
};

TEST(ChatDispatch, PostsTheMessageAsTheServiceWould) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string body;
    std::string printed;
  };
  const Case cases[] = {
      {"piped line, trimmed", {"chat-dispatch"}, "  What's on <today>?\n", R"({"message":"What's on \u003ctoday\u003e?","session_key":"vanduchat"})",
       "Dispatched to session=vanduchat. Use `vandu chat-tail` to read the AI's reply once it arrives.\n"},
      {"--content wins over stdin, project session", {"chat-dispatch", "--content", " /help ", "--session", "p_ab12cd34"}, "ignored",
       R"({"message":"/help","session_key":"p_ab12cd34"})",
       "Dispatched to session=p_ab12cd34. Use `vandu chat-tail` to read the AI's reply once it arrives.\n"},
      {"blank --content falls back to stdin", {"chat-dispatch", "--content", "   "}, "from the pipe", R"({"message":"from the pipe","session_key":"vanduchat"})",
       "Dispatched to session=vanduchat. Use `vandu chat-tail` to read the AI's reply once it arrives.\n"},
      {"compact, blank focus", {"compact", "--focus", "  "}, std::nullopt, R"({"message":"/compact","session_key":"vanduchat"})",
       "Compaction queued for session=vanduchat. Summary may take 15-60s; watch /tmp/openclaw/openclaw-*.log for "
       "'Auto-compaction complete'.\n"},
      {"compact with focus", {"compact", "--focus", " API design decisions ", "--session", ""}, std::nullopt,
       R"({"message":"/compact API design decisions","session_key":""})",
       "Compaction queued for session=. Summary may take 15-60s; watch /tmp/openclaw/openclaw-*.log for "
       "'Auto-compaction complete'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginBench b;
    RunResult r = b.run(c.args, c.input);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.printed);
    // Checked before last(), so that there is one request to look at and a message sent twice is
    // noticed.
    ASSERT_EQ(b.plugin.count("POST", kHook), 1u);
    RecordedRequest sent = b.plugin.last("POST", kHook);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    b.expectNoToken(r);
  }
}

TEST(ChatDispatch, ErrorsNameTheirCause) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Runs after the bench's constructor, so it can overwrite the good configuration or the
    // accepting answer. With nullptr both stay as they are.
    std::function<void(PluginBench&)> setup;
    std::string err;
  };
  // A channel list without vanduchat and a token made of blanks end in the same message, since a
  // token that is empty after trimming counts as not set. The plugin's answer is quoted as it
  // came, behind its HTTP status.
  const Case cases[] = {
      {"nothing to send", {"chat-dispatch", "--content", "  "}, nullptr, "content is required (use --content or pipe via stdin)\n"},
      {"plugin refuses the token", {"chat-dispatch", "--content", "hi"},
       [](PluginBench& b) { b.plugin.on("POST", kHook, 401, R"({"error":"Unauthorized"})"); },
       "dispatch webhook returned HTTP 401: {\"error\":\"Unauthorized\"}\n"},
      {"compact refused", {"compact"}, [](PluginBench& b) { b.plugin.on("POST", kHook, 400, R"({"error":"Message is required"})"); },
       "compaction webhook returned HTTP 400: {\"error\":\"Message is required\"}\n"},
      {"no vanduchat channel", {"compact"},
       [](PluginBench& b) { b.cli.home().write(".openclaw/openclaw.json", R"({"channels":{"telegram":{}}})"); },
       "channels.vanduchat.webhookToken not set in HOME/.openclaw/openclaw.json — is VanduChat configured?\n"},
      {"blank token", {"chat-dispatch", "--content", "x"},
       [](PluginBench& b) { b.cli.home().write(".openclaw/openclaw.json", R"({"channels":{"vanduchat":{"webhookToken":"  "}}})"); },
       "channels.vanduchat.webhookToken not set in HOME/.openclaw/openclaw.json — is VanduChat configured?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginBench b;
    // Calling an empty std::function would throw, hence the test.
    if (c.setup) c.setup(b);
    RunResult r = b.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    std::string want = c.err;
    // Each bench has its own home directory, so the table writes HOME and the real path is put in
    // here, in a copy of the expected text.
    if (auto at = want.find("HOME"); at != std::string::npos) want.replace(at, 4, b.cli.home().path());
    EXPECT_THAT(r.err, ::testing::EndsWith(want));
    b.expectNoToken(r);
  }
}

TEST(ChatDispatch, APluginThatIsNotRunningNamesTheLocalURL) {
  VANDU_REQUIRE_SANDBOX();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"chat-dispatch", "--content=hi"},
                                                std::vector<std::string>{"compact"}}) {
    SCOPED_TRACE(args[0]);
    PluginBench b;
    // Goes past PluginBench::run on purpose, since that would add --port. Without it the command
    // uses its default port 42000, and in the sandbox's private loopback no gateway of the host
    // can answer.
    RunResult r = b.cli.run(args, [](RunOptions& o) { o.sandbox = true; });
    EXPECT_EQ(r.exitCode, 1) << r;
    // The start and the end of the message are checked apart, because the connection error between
    // them is left open.
    EXPECT_THAT(r.err, HasSubstr("POST http://127.0.0.1:42000/webhook/vanduchat: "));
    EXPECT_THAT(r.err, HasSubstr(" (is the gateway running?)\n"));
    b.expectNoToken(r);
  }
}

}  // namespace
}  // namespace vandu::commands
