// The instance's own channel: chat relay defaults and the event header, typing, metrics,
// gateway events, the apps registry, workspace updates, the init download with its own header
// set and trace, and the helpers for the instance domain and message ids.
#include "api/chat_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <sstream>

#include "api/instance_sync.hpp"
#include "api/metrics.hpp"
#include "base/time.hpp"
#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"
#include "support/slowdown.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using bench::Reply;
using sent::Case;
using sent::errorOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The client here carries the key "inst-key", which the header checks below expect back as a
// bearer token. api comes before client because the client is built from the server's URL.
class ChannelTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "inst-key"};
};

TEST_F(ChannelTest, EveryOperationSendsItsRequest) {
  // Action type and timestamp are both set, because a relay without them fills them in, the
  // timestamp from the clock, and the body could then not be compared with a fixed text.
  const ChatRelayPayload stamped{.ActionType = "sent", .Content = "hi", .Role = "ai",
                                 .Timestamp = "2026-05-20T10:11:12Z"};
  // Several optional fields are set to 0.0, false or "" on purpose. They must still be sent,
  // because a field that is set differs from one that is not; the "metrics minimal" row shows the
  // unset ones left out.
  MetricsPayload metrics{.InstanceDomain = "box.example", .CLIVersion = "1.4.0", .CPUUsage = 0.0,
                         .GatewayStatus = "active", .GatewayActive = true,
                         .OpenClawGatewayReachable = false, .CaddyAutohealState = "",
                         .LinesOfCode = 1200, .LOCBreakdown = {{"go", {.LOC = 5, .Files = 1}}},
                         .AutoFixes = {"restarted caddy"}, .CustomApps = {{.Slug = "todo", .Name = "Todo",
                         .Icon = "✓", .Color = "#fff", .Order = 1, .VisibleOnHome = true}}};
  // Rows give label, call, method, path, query and body. Typing fills in the role "ai" unless one
  // is given. With no apps set, custom_apps is sent as null, while an empty list is sent as [], so
  // the service can tell the two apart. Lambdas that use stamped or metrics capture them by
  // reference, which works because the rows run before this test returns.
  const std::vector<Case> cases = {
      {"relay with everything set", [&](Client& c) { PostChatRelay(c, stamped); }, "POST",
       "/api/v1/my/chat_webhook", "",
       R"({"action_type":"sent","content":"hi","role":"ai","timestamp":"2026-05-20T10:11:12Z"})"},
      {"relay typed event", [&](Client& c) {
         // Works on a copy, since stamped is const and shared with the row above. The delivery
         // count of 0 must still be sent, and the waveform value 1 prints without a decimal point.
         ChatRelayPayload p = stamped;
         p.ActionType = "received";
         p.Truncated = true;
         p.OutputTokens = 4096;
         p.DeliveryCount = 0;
         p.Waveform = {0.5, 1};
         PostChatRelayWithEvent(c, p, "dispatch_end");
       }, "POST", "/api/v1/my/chat_webhook", "",
       R"({"action_type":"received","content":"hi","role":"ai","timestamp":"2026-05-20T10:11:12Z",)"
       R"("truncated":true,"output_tokens":4096,"delivery_count":0,"waveform":[0.5,1]})"},
      {"typing", [](Client& c) { PostChatTyping(c, {.SessionKey = "s1"}); }, "POST", "/api/v1/my/chat_typing", "",
       R"({"session_key":"s1","role":"ai"})"},
      {"typing keeps a role", [](Client& c) { PostChatTyping(c, {.Role = "user", .Activity = "Writing code"}); },
       "POST", "/api/v1/my/chat_typing", "", R"({"role":"user","activity":"Writing code"})"},
      {"metrics", [&](Client& c) { PostMetrics(c, metrics); }, "POST", "/api/v1/my/metrics", "",
       R"({"instance_domain":"box.example","cli_version":"1.4.0","cpu_usage":0,"gateway_status":"active",)"
       R"("gateway_active":true,"openclaw_gateway_reachable":false,"caddy_autoheal_state":"",)"
       R"("lines_of_code":1200,"loc_breakdown":{"go":{"loc":5,"files":1}},"auto_fixes":["restarted caddy"],)"
       R"("custom_apps":[{"slug":"todo","name":"Todo","icon":"✓","color":"#fff","order":1,"visible_on_home":true}]})"},
      {"metrics minimal", [](Client& c) { PostMetrics(c, {}); }, "POST", "/api/v1/my/metrics", "",
       R"({"instance_domain":"","cli_version":"","gateway_active":false})"},
      {"gateway event", [](Client& c) { PostGatewayEvent(c, {.Event = "started"}); }, "POST",
       "/api/v1/my/gateway_events", "", R"({"event":"started"})"},
      {"custom apps none", [](Client& c) { PutCustomApps(c, {.InstanceDomain = "d"}); }, "PUT",
       "/api/v1/my/custom_apps", "", R"({"instance_domain":"d","custom_apps":null})"},
      {"custom apps empty", [](Client& c) { PutCustomApps(c, {.InstanceDomain = "d", .CustomApps = std::vector<CustomApp>{}}); },
       "PUT", "/api/v1/my/custom_apps", "", R"({"instance_domain":"d","custom_apps":[]})"},
      {"workspace updates", [](Client& c) { GetWorkspaceUpdates(c); }, "GET", "/api/v1/workspace/updates"},
      {"migration report", [](Client& c) {
         // The report is built with b before a, but nlohmann::json keeps object keys sorted, so a
         // comes first in the expected body.
         PostMigrationReport(c, {.InstanceDomain = "d", .CLIVersion = "1", .Report = nlohmann::json{{"b", 1}, {"a", true}}});
       }, "POST", "/api/v1/my/migration_report", "",
       R"({"instance_domain":"d","cli_version":"1","report":{"a":true,"b":1}})"},
      {"openclaw source", [](Client& c) { GetOpenClawSource(c); }, "GET", "/api/v1/my/openclaw_source"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(ChannelTest, RelayFillsActionTypeAndTimestampOnACopy) {
  api.on("POST", "/api/v1/my/chat_webhook", 200, R"({"status":"ok","id":"m1"})");
  // Only the exact role "ai" counts as sent. The empty role and "AI" both give "received", so the
  // comparison is case-sensitive.
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"ai", "sent"}, {"user", "received"}, {"", "received"}, {"AI", "received"}};
  for (const auto& [role, action] : roles) {
    ChatRelayPayload p{.Content = "x", .Role = role};
    EXPECT_EQ(PostChatRelay(client, p), R"({"status":"ok","id":"m1"})");
    // The body is read from the request the server recorded, because the filled-in values are not
    // written back to p.
    auto body = api.last("POST", "/api/v1/my/chat_webhook").json();
    EXPECT_EQ(body["action_type"], action) << role;
    // The caller's record is unchanged.
    EXPECT_EQ(p.ActionType, "");
    EXPECT_EQ(p.Timestamp, "");
    const std::string ts = body["timestamp"];
    // The format is UTC in whole seconds with a closing Z; fractions or a numeric offset would not
    // match.
    EXPECT_TRUE(RE2::FullMatch(ts, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << ts;
    auto sentAt = base::parseRFC3339(ts);
    // Dropping the fraction can put the timestamp up to a second behind the clock, so equality
    // cannot be asked for. The absolute difference is held to five seconds, scaled for slow
    // machines, with both sides counted in nanoseconds.
    EXPECT_LE(std::abs(base::sub(base::now(), sentAt).count()),
              std::chrono::nanoseconds(bench::scaled(std::chrono::seconds(5))).count());
  }
}

TEST_F(ChannelTest, EventHeaderOnlyWithAnEvent) {
  api.on("POST", "/api/v1/my/chat_webhook", 200, "{}");
  // Set once, before the first relay, which is expected to carry it. This shows that a relay
  // without an event takes the client's generic path.
  client.SetConfirmation("appr-1");
  PostChatRelay(client, {.Content = "x", .Role = "ai"});
  auto plain = api.last("POST", "/api/v1/my/chat_webhook");
  EXPECT_FALSE(plain.hasHeader("X-Vandu-Event"));
  EXPECT_EQ(plain.header("X-Confirmation-Id"), "appr-1");  // the generic path spends it

  PostChatRelayWithEvent(client, {.Content = "x", .Role = "ai"}, "dispatch_end");
  // With an event the request must still have the usual content type, accept and authorization
  // headers, not just the event header.
  auto typed = api.last("POST", "/api/v1/my/chat_webhook");
  EXPECT_EQ(typed.header("X-Vandu-Event"), "dispatch_end");
  EXPECT_EQ(typed.header("Content-Type"), "application/json");
  EXPECT_EQ(typed.header("Accept"), "application/json");
  EXPECT_EQ(typed.header("Authorization"), "Bearer inst-key");

  // An empty event name counts as no event: the header is left out, not sent with an empty value.
  PostChatRelayWithEvent(client, {.Content = "x", .Role = "ai"}, "");
  EXPECT_FALSE(api.last("POST", "/api/v1/my/chat_webhook").hasHeader("X-Vandu-Event"));
}

TEST_F(ChannelTest, AnswersDecodeAndFailuresAreWrapped) {
  api.on("POST", "/api/v1/my/metrics", 200,
         R"({"status":"ok","push_interval":300,"include_loc":true,"include_security":true})");
  // An empty payload is enough here, as only the decoding of the answer is checked.
  EXPECT_TRUE(PostMetrics(client, {}).IncludeSecurity);
  api.on("POST", "/api/v1/my/gateway_events", 200, R"({"status":"recorded"})");
  EXPECT_EQ(PostGatewayEvent(client, {.Event = "started"}).Status, "recorded");
  api.on("GET", "/api/v1/workspace/updates", 200,
         R"({"files":[{"name":"AGENTS.md","version":"3","content":"# hi\n","size":5}],"manifest_version":"m7"})");
  auto updates = GetWorkspaceUpdates(client);
  // The file list is optional, so its presence is asserted before the first entry is read through
  // it.
  ASSERT_TRUE(updates.Files);
  EXPECT_EQ((*updates.Files)[0].Content, "# hi\n");
  EXPECT_EQ(updates.ManifestVersion, "m7");
  api.on("GET", "/api/v1/my/openclaw_source", 200,
         R"({"enabled":true,"tarball_url":"https://x/o.tgz","package_version":"2026.5.1"})");
  EXPECT_EQ(GetOpenClawSource(client).TarballURL, "https://x/o.tgz");
  api.on("POST", "/api/v1/my/migration_report", 200, R"({"status":"ok","verdict":"clean","push_interval":60})");
  EXPECT_EQ(PostMigrationReport(client, {}).Verdict, "clean");

  // One failure: the route, the reply it gives, the call to make and the start of the error text
  // expected.
  struct Failing {
    std::string method, path;
    Reply reply;
    std::function<void()> call;
    std::string text;
  };
  // Two kinds of failure per operation: an error status, and a 200 answer that does not decode.
  // The prefixes differ. Most status errors name the operation, and most decoding errors say
  // "parse response", but the openclaw source names itself in both. Workspace updates pass on the
  // decoder's text bare, and chat relay passes on the HTTP error bare.
  const std::vector<Failing> cases = {
      {"POST", "/api/v1/my/metrics", Reply::json(500, {{"error", "down"}}), [&] { PostMetrics(client, {}); },
       "post metrics: HTTP 500: down"},
      {"POST", "/api/v1/my/metrics", Reply{200, "[]"}, [&] { PostMetrics(client, {}); },
       "parse response: json: cannot unmarshal array into value of type MetricsResponse"},
      {"POST", "/api/v1/my/gateway_events", Reply::json(401, {{"error", "bad key"}}),
       [&] { PostGatewayEvent(client, {}); }, "post gateway event: HTTP 401: bad key"},
      {"POST", "/api/v1/my/gateway_events", Reply{200, "oops"}, [&] { PostGatewayEvent(client, {}); },
       "parse response: invalid character 'o' looking for beginning of value"},
      {"PUT", "/api/v1/my/custom_apps", Reply::json(422, {{"error", "bad slug"}}),
       [&] { PutCustomApps(client, {}); }, "put custom_apps: HTTP 422: bad slug"},
      {"GET", "/api/v1/workspace/updates", Reply{200, R"({"files":{}})"}, [&] { GetWorkspaceUpdates(client); },
       "json: cannot unmarshal object into field WorkspaceUpdatesResponse.files of type []WorkspaceFile"},
      {"POST", "/api/v1/my/migration_report", Reply::json(404, {{"error", "nope"}}),
       [&] { PostMigrationReport(client, {}); }, "post migration report: HTTP 404: nope"},
      {"POST", "/api/v1/my/migration_report", Reply{200, ""}, [&] { PostMigrationReport(client, {}); },
       "parse response: unexpected end of JSON input"},
      {"GET", "/api/v1/my/openclaw_source", Reply::json(403, {{"error", "no"}}), [&] { GetOpenClawSource(client); },
       "get openclaw source: HTTP 403: no"},
      {"GET", "/api/v1/my/openclaw_source", Reply{200, R"({"enabled":"yes"})"}, [&] { GetOpenClawSource(client); },
       "parse openclaw source: json: cannot unmarshal string into field OpenClawSource.enabled of type bool"},
      {"POST", "/api/v1/my/chat_webhook", Reply::json(500, {{"error", "relay down"}}),
       [&] { PostChatRelay(client, {}); }, "HTTP 500: relay down"},
  };
  for (const auto& c : cases) {
    // Several rows use the same path with different replies, so the previous route is removed
    // before the next is registered. StartsWith then checks the beginning of the text only.
    api.clearRoutes();
    api.on(c.method, c.path, c.reply);
    EXPECT_THAT(errorOf(c.call), StartsWith(c.text));
  }
  // The wrapping keeps the APIError reachable for the exit code.
  api.on("POST", "/api/v1/my/metrics", Reply::json(404, {{"error", "gone"}}));
  try {
    PostMetrics(client, {});
    FAIL() << "a 404 answer to the metrics post was taken as success";
  } catch (...) {
    // The thrown object may be a wrapper around the APIError, so the handler catches everything
    // and searches the current exception. std::current_exception is null outside a handler, so
    // this has to stay inside the catch block, as does the use of the pointer.
    const APIError* e = findError<APIError>(std::current_exception());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, 404);
  }
}

TEST_F(ChannelTest, DownloadInitBuildsItsOwnRequest) {
  // The client is given only a pointer to this stream, so the stream has to be alive whenever a
  // request is traced.
  std::ostringstream trace;
  client.Debug = true;
  client.DebugOut = &trace;
  // A gzip header, then bytes with a NUL inside: the body must arrive unchanged.
  static const char kArchive[] = "\x1f\x8b\x08\x00" "binary\0data";
  // The length is passed explicitly because construction from a bare pointer would stop at the
  // first NUL, the fourth byte. sizeof counts the closing NUL, so 16 - 1 leaves 15 bytes. The
  // literal is split after \x00 because the b of "binary" would otherwise be read as another hex
  // digit.
  const std::string archive(kArchive, sizeof kArchive - 1);
  api.on("GET", "/api/v1/init", Reply{200, archive, "application/gzip"});
  // Set before the download to show that the download neither sends this id nor uses it up; the
  // request to /api/v1/me further down does.
  client.SetConfirmation("appr-9");

  EXPECT_EQ(DownloadInit(client), archive);
  auto r = api.last("GET", "/api/v1/init");
  EXPECT_EQ(r.header("Authorization"), "Bearer inst-key");
  EXPECT_EQ(r.header("User-Agent"), "vandu-cli");
  EXPECT_EQ(r.header("Accept"), "application/gzip");
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_FALSE(r.hasHeader("X-Confirmation-Id"));
  // The trace is exactly two lines, the request with its full URL and the status. The binary body
  // must not appear in it.
  EXPECT_EQ(trace.str(), "→ GET " + api.url() + "/api/v1/init\n← 200\n");

  // The waiting approval id goes out with the next request of the generic path.
  api.on("GET", "/api/v1/me", 200, "{}");
  client.Get("/api/v1/me");
  EXPECT_EQ(api.last("GET", "/api/v1/me").header("X-Confirmation-Id"), "appr-9");

  client.Debug = false;
  // An empty archive with status 200 is returned as an empty string and is not an error.
  api.on("GET", "/api/v1/init", Reply{200, ""});
  EXPECT_EQ(DownloadInit(client), "");

  // The service's own text, "no archive", is not carried over: Body is empty and Message is fixed.
  // That message already names the status and what() puts it in front once more, so HTTP 404
  // appears twice.
  api.on("GET", "/api/v1/init", Reply::json(404, {{"error", "no archive"}}));
  try {
    DownloadInit(client);
    FAIL() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.StatusCode, 404);
    EXPECT_EQ(e.Body, "");
    EXPECT_EQ(e.Message, "failed to download init archive (HTTP 404)");
    EXPECT_EQ(std::string(e.what()), "HTTP 404: failed to download init archive (HTTP 404)");
  }
}

TEST(MessageIDTest, ShapeAndUniqueness) {
  // Taken before the loop, so no id may hold an earlier time than this.
  const auto before = base::unixMillis(base::now());
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = GenerateMessageID();
    std::int64_t ms = 0;
    std::string hex;
    // RE2 writes the 13 digits into ms as a number and the suffix into hex. ASSERT stops at the
    // first malformed id, before ms is compared.
    ASSERT_TRUE(RE2::FullMatch(id, R"(vd-(\d{13})-([0-9a-f]{6}))", &ms, &hex)) << id;
    EXPECT_GE(ms, before);
    // The set drops repeats. Six hex digits allow 16,777,216 suffixes within one millisecond, so a
    // chance repeat is possible; the check below needs at least 1991 distinct ids out of 2000 and
    // so tolerates nine.
    seen.insert(id);
  }
  // Ids made in quick succession, many within one millisecond, practically never repeat.
  EXPECT_GT(seen.size(), 1990u);
}


}  // namespace
}  // namespace vandu::api
