// `vandu chat-relay` in a sandbox (private /tmp and loopback) against the fake API: what each
// mode posts (body keys in order, the "X-Vandu-Event" header), what it prints, its exit code, and
// the lines it leaves in /tmp/chat-relay.log and the chat-events log.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/re.hpp"
#include "base/time.hpp"
#include "host/event_log.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using nlohmann::json;

const char* kWebhook = "/api/v1/my/chat_webhook";

// Parses with ordered_json because plain nlohmann::json sorts its keys, which would hide the order
// they were sent in.
std::vector<std::string> keysInOrder(const std::string& body) {
  std::vector<std::string> keys;
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body);  // outlives the loop
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// Standard error without the client's notice about a plain-HTTP API address (the fake API).
std::string errText(const RunResult& r) {
  const std::string notice = "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  std::string err = r.err;
  // Removes each occurrence of the notice. Every round shortens the text, so the loop ends.
  for (auto at = err.find(notice); at != std::string::npos; at = err.find(notice)) err.erase(at, notice.size());
  return err;
}

// A final line break adds no empty entry, and a last line without one is still returned. Empty
// lines in between are kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The sandbox comes first because the fake API is given its address, and the runner then takes the
// API. Members are destroyed in reverse, so the box outlives both. A test that builds a new bench
// for each case starts with empty logs.
struct RelayBench {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  RelayBench() {
    // The command has to run in the same box the log readers look into, or they would find no
    // files.
    cli.options().inSandbox = &box;
    // The bodies are expected to carry this as instance_domain without the line break at its end.
    cli.home().write(".vandu/domain", "box.example.test\n");
    // The usual answer, replaced by tests that need another one. As compact JSON it has 43 bytes,
    // and the typed events' log line reports that length.
    api.on("POST", kWebhook, 200, json{{"status", "queued"}, {"id", "0123456789abcdef"}});
  }
  // Leaves the input unset unless a test passes one. The direct relay's "nothing piped" case
  // depends on that.
  RunResult relay(std::vector<std::string> extra, std::optional<std::string> input = std::nullopt) const {
    std::vector<std::string> args = {"chat-relay"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args, [&](RunOptions& o) { o.input = input; });
  }
  // The relay log's lines with the time stamp checked (RFC 3339 UTC, up to nine fraction digits
  // without trailing zeros) and removed.
  std::vector<std::string> relayLog() const {
    // The last fraction digit has to be 1 to 9, so ".12Z" matches and ".120Z" does not; a whole
    // second has no fraction at all. The fraction is group 1 and the rest of the line group 2.
    static const base::Regex ts(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z (.*)$)");
    std::vector<std::string> out;
    // A log that was not created counts as empty, so a test can compare with an empty list to show
    // that nothing was written.
    if (!fileExists(box.path("/tmp/chat-relay.log"))) return out;
    for (const auto& line : splitLines(readFile(box.path("/tmp/chat-relay.log")))) {
      auto m = ts.findSubmatch(line);
      EXPECT_FALSE(m.empty()) << "no time stamp: " << line;
      // A line without a valid stamp is kept whole, so the comparison that follows shows it next
      // to the reported failure.
      out.push_back(m.empty() ? line : m[2]);
    }
    return out;
  }
  // Today's chat-events entries as JSON (the ts checked and removed).
  std::vector<json> chatEvents() const {
    std::vector<json> out;
    // The log's name carries the UTC date, so a local date would pick the wrong file for part of
    // the day.
    const std::string path = box.path("/tmp/openclaw/chat-events-" + host::utcDate(base::now()) + ".log");
    if (!fileExists(path)) return out;
    for (const auto& line : splitLines(readFile(path))) {
      json j = json::parse(line);
      EXPECT_THAT(j.value("ts", ""), MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z)"));
      // The time differs from run to run. Once its form is checked it is dropped, so that entries
      // can be compared as whole objects.
      j.erase("ts");
      out.push_back(j);
    }
    return out;
  }
};

// ---- Hook events --------------------------------------------------------------------------------

TEST(ChatRelayHook, EventsTable) {
  VANDU_REQUIRE_SANDBOX();
  // One hook event piped in, and the traces it may leave: the post, the relay log and the
  // chat-events log.
  struct Case {
    std::string name;
    std::string input;
    bool silent = true;
    std::optional<json> posted;  // the body without timestamp and message_id; nullopt: no post
    // The complete relay log in order, without time stamps. A message event starts with its "Hook
    // fired" line, which is written even when nothing is posted afterwards.
    std::vector<std::string> log;
    // Whole entries, so an extra field would fail too. An empty list means that the event left no
    // entry, as with events that are not messages.
    std::vector<json> events;
    std::string generatedIdFor{};  // the post carries a new "vd-" id when set
  };
  // The action decides the rest: "received" gives role user and msg_inbound, "sent" gives role ai
  // and msg_outbound. Numbers in the context are posted as strings, 42 as "42" and 123456789 as
  // "1.23456789e+08". Without a messageId the log line says "none", the chat event holds an empty
  // string and the post gets a new id. Only the web chat's user message, empty content, other
  // event types and unknown actions keep the post from being sent.
  const std::vector<Case> cases = {
      {"telegram message received is posted with the context's values",
       R"({"type":"message","action":"received","sessionKey":"tg:1","context":{"content":"hi there","channelId":"telegram","messageId":"m-1","from":"u1","to":"bot"}})",
       true,
       json{{"action_type", "received"}, {"content", "hi there"}, {"role", "user"}, {"channel_id", "telegram"},
            {"session_key", "tg:1"}, {"message_id", "m-1"}, {"instance_domain", "box.example.test"}, {"from", "u1"},
            {"to", "bot"}},
       {"[info] Hook fired: message:received session=tg:1 channel=telegram msgId=m-1",
        "[info] POST user → queued | \"hi there\""},
       {json{{"event", "msg_inbound"}, {"session", "tg:1"}, {"level", "info"},
             {"data", {{"channel", "telegram"}, {"role", "user"}, {"message_id", "m-1"}, {"message_len", 8}}}}}},
      {"sent: role ai, numeric context values in Go's %v form",
       R"({"type":"message","action":"sent","sessionKey":"s","context":{"content":"ok","channelId":"telegram","messageId":"m2","to":123456789,"from":42}})",
       true,
       json{{"action_type", "sent"}, {"content", "ok"}, {"role", "ai"}, {"channel_id", "telegram"}, {"session_key", "s"},
            {"message_id", "m2"}, {"instance_domain", "box.example.test"}, {"from", "42"}, {"to", "1.23456789e+08"}},
       {"[info] Hook fired: message:sent session=s channel=telegram msgId=m2", "[info] POST ai → queued | \"ok\""},
       {json{{"event", "msg_outbound"}, {"session", "s"}, {"level", "info"},
             {"data", {{"channel", "telegram"}, {"role", "ai"}, {"message_id", "m2"}, {"message_len", 2}}}}}},
      {"web chat's own user message is logged, not posted",
       R"({"type":"message","action":"received","sessionKey":"vanduchat","context":{"content":"hello","channelId":"vanduchat","messageId":"x"}})",
       true,
       std::nullopt,
       {"[info] Hook fired: message:received session=vanduchat channel=vanduchat msgId=x",
        "[info] Skip: VanduChat user message already persisted by browser"},
       {json{{"event", "msg_inbound"}, {"session", "vanduchat"}, {"level", "info"},
             {"data", {{"channel", "vanduchat"}, {"role", "user"}, {"message_id", "x"}, {"message_len", 5}}}}}},
      {"missing channelId and messageId: webchat, none, a new id",
       R"({"type":"message","action":"received","sessionKey":"w","context":{"content":"yo"}})",
       false,
       json{{"action_type", "received"}, {"content", "yo"}, {"role", "user"}, {"channel_id", "webchat"},
            {"session_key", "w"}, {"instance_domain", "box.example.test"}},
       {"[info] Hook fired: message:received session=w channel=webchat msgId=none", "[info] POST user → queued | \"yo\""},
       {json{{"event", "msg_inbound"}, {"session", "w"}, {"level", "info"},
             {"data", {{"channel", "webchat"}, {"role", "user"}, {"message_id", ""}, {"message_len", 2}}}}},
       "vd-"},
      {"empty content: logged twice, not posted, no message_len",
       R"({"type":"message","action":"sent","sessionKey":"e","context":{"channelId":"telegram"}})",
       true,
       std::nullopt,
       {"[info] Hook fired: message:sent session=e channel=telegram msgId=none"},
       {json{{"event", "msg_outbound"}, {"session", "e"}, {"level", "info"},
             {"data", {{"channel", "telegram"}, {"role", "ai"}, {"message_id", ""}}}}}},
      {"non-message event", R"({"type":"command","action":"new","sessionKey":"c"})", false, std::nullopt,
       {"[debug] Non-message event: type=command action=new session=c"}, {}},
      {"unknown action", R"({"type":"message","action":"deleted","sessionKey":"d"})", false, std::nullopt,
       {"[debug] Unhandled message action: deleted session=d"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    std::vector<std::string> args = {"--hook-event"};
    // Some cases run without --silent, to show that a skipped event is a success on its own and
    // not a failure that the flag hides.
    if (c.silent) args.push_back("--silent");
    RunResult r = b.relay(args, c.input);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(b.relayLog(), c.log);
    EXPECT_EQ(b.chatEvents(), c.events);
    // With no post there is no request to look at, so the checks below are left out after the
    // count.
    if (!c.posted) {
      EXPECT_EQ(b.api.count("POST", kWebhook), 0u);
      continue;
    }
    ASSERT_EQ(b.api.count("POST", kWebhook), 1u);
    auto sent = b.api.last("POST", kWebhook);
    // The header belongs to typed events, and a hook post must not carry it.
    EXPECT_EQ(sent.header("X-Vandu-Event"), "");
    json body = sent.json();
    // The body's time has whole seconds only, unlike the log stamps, which may have a fraction.
    EXPECT_THAT(body.value("timestamp", ""), MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
    body.erase("timestamp");
    if (!c.generatedIdFor.empty()) {
      // A generated id is different each time, so only its shape is checked: "vd-", 13 digits, a
      // dash and six lower-case hex digits. It is then removed, because the expected body can't
      // name it.
      EXPECT_THAT(body.value("message_id", ""), MatchesRegex("vd-[0-9]{13}-[0-9a-f]{6}"));
      body.erase("message_id");
    }
    // Compares the whole object, so an additional key fails as well. Key order does not matter
    // here.
    EXPECT_EQ(body, *c.posted);
  }
}

TEST(ChatRelayHook, GarbageAndUnreadableInputEndWithSuccess) {
  VANDU_REQUIRE_SANDBOX();
  // Text that is no JSON, an object whose type is a number, and an array: all three have to take
  // the same error path.
  for (const std::string input : {"not json at all", R"({"type":5})", "[1,2]"}) {
    SCOPED_TRACE(input);
    RelayBench b;
    RunResult r = b.relay({"--hook-event"}, input);  // no --silent: still exit 0
    EXPECT_EQ(r.exitCode, 0) << r;
    auto log = b.relayLog();
    // Exactly one line, so the event was given up before the "Hook fired" line.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], ::testing::StartsWith("[error] Invalid hook event JSON: "));
    EXPECT_EQ(b.api.count("POST", kWebhook), 0u);
  }
}

TEST(ChatRelayHook, FailedPostIsLoggedAndFailsOnlyWithoutSilent) {
  VANDU_REQUIRE_SANDBOX();
  const std::string event =
      R"({"type":"message","action":"sent","sessionKey":"s1","context":{"content":"a reply","channelId":"telegram","messageId":"m"}})";
  // Both modes must leave the same log lines and events. The flag changes only the exit code and
  // what goes to standard error.
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "loud");
    RelayBench b;
    b.api.on("POST", kWebhook, 500, json{{"error", "boom"}});
    std::vector<std::string> args = {"--hook-event"};
    if (silent) args.push_back("--silent");
    RunResult r = b.relay(args, event);
    if (silent) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_EQ(errText(r), "");
    } else {
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(errText(r), ::testing::StartsWith("relay failed: "));
    }
    auto log = b.relayLog();
    // The first line is "Hook fired" and the second the failure. The size is asserted because
    // log[1] is read next.
    ASSERT_EQ(log.size(), 2u);
    // The middle of the message is left open, but it has to contain the service's own error text
    // and end with the quoted content.
    EXPECT_THAT(log[1], MatchesRegex(R"(\[error\] POST ai failed: .*boom.* \| "a reply")"));
    auto events = b.chatEvents();
    // msg_outbound is recorded before the post is tried, so a failed post adds a second entry and
    // does not replace the first.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["event"], "msg_relay_failed");
    EXPECT_EQ(events[1]["level"], "error");
    EXPECT_EQ(events[1]["session"], "s1");
    EXPECT_THAT(events[1]["data"]["error"].get<std::string>(), HasSubstr("boom"));
    EXPECT_EQ(events[1]["data"]["role"], "ai");
    EXPECT_EQ(events[1]["data"]["channel"], "telegram");
  }
}

TEST(ChatRelayHook, AnswerThatIsNotAnObjectLogsOK) {
  VANDU_REQUIRE_SANDBOX();
  RelayBench b;
  // The answer is plain text, so there is no status to show and the log says "OK" in its place.
  // The HTTP status alone makes the post a success.
  b.api.on("POST", kWebhook, Reply::text(200, "accepted"));
  // The content has 100 characters in spite of the name. The log quotes the first 80 of them,
  // without dots to mark the cut.
  const std::string long80(100, 'x');
  RunResult r = b.relay({"--hook-event", "--silent"},
                        R"({"type":"message","action":"sent","sessionKey":"s","context":{"content":")" + long80 +
                            R"(","channelId":"telegram"}})");
  ASSERT_EQ(r.exitCode, 0) << r;
  auto log = b.relayLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "[info] POST ai → OK | \"" + std::string(80, 'x') + "\"");
}

// ---- Typed events -------------------------------------------------------------------------------

TEST(ChatRelayTyped, EventsTable) {
  VANDU_REQUIRE_SANDBOX();
  // `keys` checks the order in the body and `want` the values. Both are needed, since comparing
  // json objects ignores order.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> keys;  // body keys in order, timestamp included
    json want;                      // the body without timestamp
  };
  // The keys of an event that has a trace id. Cases without --trace-id list their keys in full,
  // because trace_id is then missing from the middle and not sent empty.
  const std::vector<std::string> common = {"action_type", "content", "role", "channel_id", "session_key", "trace_id",
                                           "instance_domain", "timestamp"};
  // Appends to a copy, so `common` stays the same for the next case. The extra keys always follow
  // the timestamp.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> k = common;
    k.insert(k.end(), more.begin(), more.end());
    return k;
  };
  // Giving --delivery-count, even as 0, makes all four counts appear; without it none is sent. The
  // token numbers are both in the content, as "truncated=1:output=3800:max=4000", and in fields of
  // their own. An empty --text adds no "text" key, so the voice event's content just ends after
  // its second colon. The channel is vanduchat unless --channel names another.
  const std::vector<Case> cases = {
      {"dispatch_end without --delivery-count sends no counts",
       {"--event-type", "dispatch_end", "--session", "vanduchat", "--trace-id", "ab12cd34"},
       with({}),
       json{{"action_type", "received"}, {"content", "AGENT_ACTIVITY:DISPATCH_END:ab12cd34"}, {"role", "system"},
            {"channel_id", "vanduchat"}, {"session_key", "vanduchat"}, {"trace_id", "ab12cd34"},
            {"instance_domain", "box.example.test"}}},
      {"dispatch_end with --delivery-count 0 sends four zero counts, had_error only when set",
       {"--event-type", "dispatch_end", "--session", "s", "--trace-id", "t1", "--delivery-count", "0"},
       with({"delivery_count", "skip_count", "error_count", "elapsed_ms"}),
       json{{"action_type", "received"}, {"content", "AGENT_ACTIVITY:DISPATCH_END:t1"}, {"role", "system"},
            {"channel_id", "vanduchat"}, {"session_key", "s"}, {"trace_id", "t1"}, {"instance_domain", "box.example.test"},
            {"delivery_count", 0}, {"skip_count", 0}, {"error_count", 0}, {"elapsed_ms", 0}}},
      {"dispatch_end truncated with every count",
       {"--event-type", "dispatch_end", "--session", "s", "--trace-id", "t2", "--truncated", "--output-tokens", "3800",
        "--max-tokens", "4000", "--delivery-count", "2", "--skip-count", "1", "--error-count", "3", "--elapsed-ms",
        "950", "--had-error", "--channel", "telegram"},
       {"action_type", "content", "role", "channel_id", "session_key", "trace_id", "instance_domain", "timestamp",
        "truncated", "output_tokens", "max_tokens", "delivery_count", "skip_count", "error_count", "elapsed_ms",
        "had_error"},
       json{{"action_type", "received"}, {"content", "AGENT_ACTIVITY:DISPATCH_END:t2:truncated=1:output=3800:max=4000"},
            {"role", "system"}, {"channel_id", "telegram"}, {"session_key", "s"}, {"trace_id", "t2"},
            {"instance_domain", "box.example.test"}, {"truncated", true}, {"output_tokens", 3800},
            {"max_tokens", 4000}, {"delivery_count", 2}, {"skip_count", 1}, {"error_count", 3}, {"elapsed_ms", 950},
            {"had_error", true}}},
      {"stream_delta carries the text twice",
       {"--event-type", "stream_delta", "--session", "s", "--trace-id", "t3", "--text", "Hello wor"},
       with({"text"}),
       json{{"action_type", "received"}, {"content", "STREAM_DELTA:t3:Hello wor"}, {"role", "system"},
            {"channel_id", "vanduchat"}, {"session_key", "s"}, {"trace_id", "t3"}, {"instance_domain", "box.example.test"},
            {"text", "Hello wor"}}},
      {"voice_transcribed names its target message",
       {"--event-type", "voice_transcribed", "--session", "s", "--target-message-id", "uuid-1", "--text", ""},
       {"action_type", "content", "role", "channel_id", "session_key", "instance_domain", "timestamp",
        "target_message_id"},
       json{{"action_type", "received"}, {"content", "VOICE_TRANSCRIBED:uuid-1:"}, {"role", "system"},
            {"channel_id", "vanduchat"}, {"session_key", "s"}, {"instance_domain", "box.example.test"},
            {"target_message_id", "uuid-1"}}},
      {"unknown type foo: passed on with empty content and role system",
       {"--event-type", "foo", "--session", "s", "--label", "Thinking..."},
       {"action_type", "content", "role", "channel_id", "session_key", "instance_domain", "timestamp", "label"},
       json{{"action_type", "received"}, {"content", ""}, {"role", "system"}, {"channel_id", "vanduchat"},
            {"session_key", "s"}, {"instance_domain", "box.example.test"}, {"label", "Thinking..."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    RunResult r = b.relay(c.args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(b.api.count("POST", kWebhook), 1u);
    auto sent = b.api.last("POST", kWebhook);
    // args[1] is the event type, so each case has to begin with --event-type and its value.
    EXPECT_EQ(sent.header("X-Vandu-Event"), c.args[1]);
    // Read from the raw text, because sent.json() below no longer knows the order.
    EXPECT_EQ(keysInOrder(sent.body), c.keys);
    json body = sent.json();
    body.erase("timestamp");
    EXPECT_EQ(body, c.want);
    auto log = b.relayLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], ::testing::StartsWith("[info] Typed event relayed event=" + c.args[1] + " session="));
    EXPECT_THAT(log[0], ::testing::EndsWith(" len=43"));  // {"id":"0123456789abcdef","status":"queued"}
    // The restart logic reads "DISPATCH_END" in the relay log as a finished turn; the relay
    // never writes it (the legacy content with that text goes to the service only).
    EXPECT_THAT(log[0], ::testing::Not(HasSubstr("DISPATCH_END")));
  }
}

TEST(ChatRelayTyped, FailureLoggedWithSilentElseError) {
  VANDU_REQUIRE_SANDBOX();
  {
    // Separate benches in separate blocks, so the second run sees neither the log nor the requests
    // of the first.
    RelayBench b;
    b.api.on("POST", kWebhook, 422, json{{"error", "bad"}});
    RunResult r = b.relay({"--event-type", "stream_reset", "--trace-id", "t", "--silent"});
    EXPECT_EQ(r.exitCode, 0) << r;
    // With --silent the log is the one place where the failure shows. Without it, in the next
    // block, the failure goes to standard error and the log stays empty. Hook events differ: they
    // log a failed post in both modes.
    auto log = b.relayLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], MatchesRegex(R"(\[error\] Typed event relay failed event=stream_reset: .*bad.*)"));
  }
  {
    RelayBench b;
    b.api.on("POST", kWebhook, 422, json{{"error", "bad"}});
    RunResult r = b.relay({"--event-type", "stream_reset", "--trace-id", "t"});
    EXPECT_EQ(r.exitCode, 4) << r;  // 422 keeps its exit code through the wrapping
    EXPECT_THAT(errText(r), ::testing::StartsWith("typed event relay failed (event=stream_reset): "));
    EXPECT_EQ(b.relayLog(), std::vector<std::string>{});
  }
}

// ---- Direct relay -------------------------------------------------------------------------------

TEST(ChatRelayDirect, LinesAndBodies) {
  VANDU_REQUIRE_SANDBOX();
  // `reply` is what the webhook answers, `out` the complete standard output and `content` the text
  // that must arrive there.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    Reply reply;
    std::string out;
    std::string content;  // posted content
  };
  // A long id is shown by its first eight characters, "01234567", and the five characters of
  // "12345" are left out completely. An object without a status still prints the line, with
  // nothing after "status=", while an answer that is no JSON prints no line. Piped text is
  // trimmed, but --content is posted as given, even when it is only blanks; chat-dispatch treats
  // that case differently.
  const std::vector<Case> cases = {
      {"long id", {"--role", "ai", "--content", "Hello!", "--channel", "vanduchat"}, std::nullopt,
       Reply::json(200, {{"status", "queued"}, {"id", "0123456789abcdef"}}),
       "✓ Relayed ai message (id=01234567, status=queued)\n", "Hello!"},
      {"short id", {"--role", "ai", "--content", "x"}, std::nullopt, Reply::json(200, {{"id", "12345"}, {"status", "ok"}}),
       "✓ Relayed ai message (status=ok)\n", "x"},
      {"answer not JSON prints nothing", {"--role", "user", "--content", "x"}, std::nullopt, Reply::text(200, "fine"), "",
       "x"},
      {"piped content is trimmed", {"--role", "ai"}, std::string("  piped text \n\n"), Reply::json(200, json::object()),
       "✓ Relayed ai message (status=)\n", "piped text"},
      {"--content blanks are posted as given", {"--role", "ai", "--content", "   "}, std::nullopt,
       Reply::json(200, json::object()), "✓ Relayed ai message (status=)\n", "   "},
      {"--silent prints nothing on success", {"--role", "ai", "--content", "y", "--silent"}, std::nullopt,
       Reply::json(200, {{"status", "queued"}, {"id", "0123456789"}}), "", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    b.api.on("POST", kWebhook, c.reply);
    RunResult r = b.relay(c.args, c.input);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
    auto sent = b.api.last("POST", kWebhook);
    EXPECT_EQ(sent.json()["content"], c.content);
    // No case passes --message-id, so each post must carry a generated one.
    EXPECT_THAT(sent.json().value("message_id", ""), MatchesRegex("vd-[0-9]{13}-[0-9a-f]{6}"));
    EXPECT_EQ(b.relayLog(), std::vector<std::string>{}) << "the direct relay writes no relay log";
  }
}

TEST(ChatRelayDirect, AllFlagsGoIntoTheBodyInOrder) {
  VANDU_REQUIRE_SANDBOX();
  RelayBench b;
  // Sets the optional fields too, so the order below is the full one for this mode: from and to
  // come after the timestamp, and message_id before trace_id. The given message id is used in
  // place of a generated one.
  RunResult r = b.relay({"--role", "voice", "--content", "c", "--channel", "telegram", "--session", "s", "--message-id",
                         "mid", "--trace-id", "tid", "--from", "f", "--to", "t"});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto sent = b.api.last("POST", kWebhook);
  EXPECT_EQ(keysInOrder(sent.body),
            (std::vector<std::string>{"action_type", "content", "role", "channel_id", "session_key", "message_id",
                                      "trace_id", "instance_domain", "timestamp", "from", "to"}));
  EXPECT_EQ(sent.json()["message_id"], "mid");
  EXPECT_EQ(sent.json()["action_type"], "received");
  EXPECT_EQ(sent.header("authorization"), "Bearer test-key");
}

TEST(ChatRelayDirect, ErrorsAndSilentFailures) {
  VANDU_REQUIRE_SANDBOX();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Registered for the input errors as well, where it plays no part: those cases expect the
    // input's own message and not "relay failed".
    int status;  // the webhook's answer
    int exitCode;
    std::string errPrefix;
  };
  // The exit code depends on the kind of failure: 1 for input errors, 2 for a 401 and 3 for a 404.
  // --silent turns a failed post into exit code 0 but still leaves a line on standard error, now
  // starting with "chat-relay: ". It does not cover wrong usage, so a missing role fails with it
  // too.
  const std::vector<Case> cases = {
      {"no content, nothing piped", {"--role", "ai"}, 200, 1, "content is required (use --content or pipe via stdin)\n"},
      {"no role", {"--content", "x"}, 200, 1, "--role is required (user or ai)\n"},
      {"input errors fail with --silent too", {"--content", "x", "--silent"}, 200, 1, "--role is required (user or ai)\n"},
      {"failed post", {"--role", "ai", "--content", "x"}, 404, 3, "relay failed: "},
      {"failed post, 401", {"--role", "ai", "--content", "x"}, 401, 2, "relay failed: "},
      {"failed post with --silent", {"--role", "ai", "--content", "x", "--silent"}, 500, 0, "chat-relay: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    b.api.on("POST", kWebhook, c.status, json{{"error", "nope"}});
    RunResult r = b.relay(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    // The start is compared only after errText has taken out the plain-HTTP notice, which could
    // otherwise stand before the message.
    EXPECT_THAT(errText(r), ::testing::StartsWith(c.errPrefix));
    EXPECT_EQ(r.out, "");
  }
}

// ---- Typing -------------------------------------------------------------------------------------

TEST(ChatRelayTyping, TypingWinsAndFailsOnlyWithoutSilent) {
  VANDU_REQUIRE_SANDBOX();
  {
    RelayBench b;
    b.api.on("POST", "/api/v1/my/chat_typing", 200, json::object());
    // Asks for both modes and pipes an event. Typing has to win, so the webhook gets no post and
    // the relay log stays empty.
    RunResult r = b.relay({"--typing", "--hook-event", "--channel", "vanduchat", "--session", "s", "--activity",
                           "Writing code", "--trace-id", "t"},
                          std::string("{\"type\":\"message\"}"));
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out + errText(r), "");
    EXPECT_EQ(b.api.count("POST", kWebhook), 0u);
    auto sent = b.api.last("POST", "/api/v1/my/chat_typing");
    // Compared as text, so the key order is fixed as well. The body has no timestamp and no
    // content, and its role is "ai" although no --role was given.
    EXPECT_EQ(sent.body,
              R"({"channel_id":"vanduchat","session_key":"s","trace_id":"t","instance_domain":"box.example.test","role":"ai","activity":"Writing code"})");
    EXPECT_EQ(b.relayLog(), std::vector<std::string>{});
  }
  // --typing alone is enough to send the signal; channel, session and activity may be left out.
  for (bool silent : {true, false}) {
    RelayBench b;
    b.api.on("POST", "/api/v1/my/chat_typing", 500, json{{"error", "x"}});
    std::vector<std::string> args = {"--typing"};
    if (silent) args.push_back("--silent");
    RunResult r = b.relay(args);
    EXPECT_EQ(r.exitCode, silent ? 0 : 1) << r;
    if (silent) EXPECT_EQ(errText(r), "");
    else EXPECT_THAT(errText(r), ::testing::StartsWith("typing signal failed: "));
    // A failed typing signal is not logged in either mode. With --silent it therefore leaves no
    // trace in the relay log, unlike a failed typed event.
    EXPECT_EQ(b.relayLog(), std::vector<std::string>{});
  }
}

TEST(ChatRelay, NoAPIKeyFailsBeforeAnyMode) {
  VANDU_REQUIRE_SANDBOX();
  RelayBench b;
  // Calls the runner directly because relay() can set only the input, and this test also has to
  // take the key out of the environment.
  RunResult r = b.cli.run({"chat-relay", "--hook-event", "--silent"}, [](RunOptions& o) {
    o.unset.push_back("VANDU_API_KEY");
    o.input = "{}";
  });
  // Neither --silent nor hook mode, which ends with success even on garbage, turns this into exit
  // code 0.
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(b.api.count("POST", kWebhook), 0u);
  // The piped "{}" left no line, so the run ended before hook mode began its work.
  EXPECT_EQ(b.relayLog(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vandu::commands
