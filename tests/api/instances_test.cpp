// Instances and operator views: the request every operation sends, the decoded answers, the
// paging of the full list, and the texts of decoding failures.
#include "api/instances.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/agent_state.hpp"
#include "api/chat_search.hpp"
#include "api/operator_views.hpp"
#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using bench::Reply;
using sent::Case;
using sent::errorOf;

// A UUID has only hex digits and hyphens, so path escaping leaves it as it is and the tests can
// build expected paths by plain concatenation. Ids that escaping does change are tested apart.
constexpr const char* kInstanceID = "0b7f3c2e-1d4a-4e55-9a0b-6c1f2e3d4a5b";

// GoogleTest builds a new fixture object for each test, so routes and recorded requests of one
// test never reach the next. Within a test they pile up until they are cleared.
class InstancesTest : public ::testing::Test {
 protected:
  // Members are built in declared order and destroyed in reverse. The user environment must stand
  // before the client is made, and the client's initializer calls api.url(), so the service must
  // come before the client.
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

// Table of calls, one row per form of an operation: label, call, method, path, then query, request
// body and the service's answer where the row needs them. The list operations give "[]" as the
// answer because they decode a JSON array and would throw on an object.
TEST_F(InstancesTest, EveryOperationSendsItsRequest) {
  // The lambdas below capture this string by reference. That works because the rows run before the
  // test returns.
  const std::string id = kInstanceID;
  const std::string inst = "/api/v1/instances/" + id;
  const std::vector<Case> cases = {
      {"list plain", [](Client& c) { ListInstances(c, "", 0, false); }, "GET", "/api/v1/instances", "", {}, "[]"},
      {"list page 1 is plain", [](Client& c) { ListInstances(c, "", 1, false); }, "GET", "/api/v1/instances", "", {}, "[]"},
      {"list full", [](Client& c) { ListInstances(c, "running", 2, true); }, "GET", "/api/v1/instances",
       "include_config=true&page=2&status=running", {}, "[]"},
      {"list status escaped", [](Client& c) { ListInstances(c, "a b&c,d", 0, false); }, "GET", "/api/v1/instances",
       "status=a+b%26c%2Cd", {}, "[]"},
      {"search", [](Client& c) { SearchInstances(c, "bob"); }, "GET", "/api/v1/instances", "per_page=25&q=bob", {}, "[]"},
      {"get", [&](Client& c) { GetInstance(c, id); }, "GET", inst},
      {"get with config", [&](Client& c) { GetInstance(c, id, true); }, "GET", inst, "include_config=true"},
      {"create", [](Client& c) { CreateInstance(c, {.Name = "box", .Owner = "", .Description = "", .UserID = "u1", .Server = ""}); },
       "POST", "/api/v1/instances", "", R"({"name":"box","user_id":"u1"})"},
      {"start", [&](Client& c) { StartInstance(c, id); }, "POST", inst + "/start"},
      {"stop", [&](Client& c) { StopInstance(c, id); }, "POST", inst + "/stop"},
      {"restart", [&](Client& c) { RestartInstance(c, id); }, "POST", inst + "/restart"},
      {"force status", [&](Client& c) { ForceInstanceStatus(c, id, "stopped"); }, "POST",
       "/api/v1/admin/instances/" + id + "/force_status", "", R"({"status":"stopped"})"},
      {"restart gateway", [&](Client& c) { RestartGateway(c, id); }, "POST", inst + "/restart_gateway"},
      {"configure empty", [&](Client& c) { ConfigureInstance(c, id, {}); }, "POST", inst + "/configure", "", "{}"},
      {"configure", [&](Client& c) { ConfigureInstance(c, id, {.TelegramBotToken = "t:1"}); }, "POST",
       inst + "/configure", "", R"({"telegram_bot_token":"t:1"})"},
      {"rename", [&](Client& c) { RenameInstance(c, id, {.Name = ""}); }, "POST", inst + "/rename", "", R"({"name":""})"},
      {"exec no timeout", [&](Client& c) { ExecOnInstance(c, id, {.Command = "ls -la", .Timeout = 0}); }, "POST",
       inst + "/exec", "", R"({"command":"ls -la"})"},
      {"exec", [&](Client& c) { ExecOnInstance(c, id, {.Command = "echo <&>", .Timeout = 30}); }, "POST",
       inst + "/exec", "", R"({"command":"echo \u003c\u0026\u003e","timeout":30})"},
      {"logs", [&](Client& c) { GetInstanceLogs(c, id, ""); }, "GET", inst + "/logs"},
      {"logs by type", [&](Client& c) { GetInstanceLogs(c, id, "error log"); }, "GET", inst + "/logs", "log_type=error+log"},
      {"logs by phase", [&](Client& c) { GetInstanceLogsByPhase(c, id, "self_repair"); }, "GET", inst + "/logs",
       "phase=self_repair&per_page=100", {}, "[]"},
      {"logs by empty phase", [&](Client& c) { GetInstanceLogsByPhase(c, id, ""); }, "GET", inst + "/logs",
       "phase=&per_page=100", {}, "[]"},
      {"chat messages limit 0", [&](Client& c) { GetChatMessages(c, id, 0, "", false); }, "GET", inst + "/chat_messages",
       "limit=0"},
      {"chat messages", [&](Client& c) { GetChatMessages(c, id, 20, "user", true); }, "GET", inst + "/chat_messages",
       "limit=20&role=user&include_ai_requests=true"},
      {"chat timeline", [&](Client& c) { GetChatTimeline(c, id, 24, ""); }, "GET", inst + "/chat_events",
       "hours=24&limit=500"},
      {"chat timeline typed", [&](Client& c) { GetChatTimeline(c, id, 2, "dispatch_end"); }, "GET",
       inst + "/chat_events", "hours=2&limit=500&event_type=dispatch_end"},
      {"diagnose", [&](Client& c) { DiagnoseInstance(c, id); }, "GET", inst + "/diagnose"},
      {"diagnose live", [&](Client& c) { DiagnoseInstanceLive(c, id); }, "GET", inst + "/diagnose", "live=true"},
      {"deep diagnose", [&](Client& c) { DeepDiagnoseInstance(c, id); }, "GET", inst + "/deep_diagnose"},
      {"get diagnose", [&](Client& c) { GetDiagnose(c, id); }, "GET", inst + "/diagnose"},
      {"update openclaw", [&](Client& c) { UpdateOpenClaw(c, id); }, "POST", inst + "/update_openclaw"},
      {"fix telegram", [&](Client& c) { FixTelegram(c, id); }, "POST", inst + "/fix_telegram"},
      {"self repair", [&](Client& c) { SelfRepair(c, id); }, "POST", inst + "/self_repair"},
      {"setup telegram", [&](Client& c) { SetupTelegram(c, id, {.BotToken = "123:abc"}); }, "POST",
       inst + "/setup_telegram", "", R"({"bot_token":"123:abc"})"},
      {"disconnect telegram", [&](Client& c) { DisconnectTelegram(c, id); }, "POST", inst + "/disconnect_telegram"},
      {"sync gateway token", [&](Client& c) { SyncGatewayToken(c, id); }, "POST", inst + "/sync_gateway_token"},
      {"regenerate caddy empty", [&](Client& c) { RegenerateCaddy(c, id, {}); }, "POST", inst + "/regenerate_caddy",
       "", "{}"},
      {"regenerate caddy port", [&](Client& c) { RegenerateCaddy(c, id, {{"web_port", 3080}}); }, "POST",
       inst + "/regenerate_caddy", "", R"({"web_port":3080})"},
      {"agent state plain", [&](Client& c) { GetAgentState(c, id, {}, ""); }, "GET", inst + "/agent_state"},
      {"agent state include", [&](Client& c) { GetAgentState(c, id, {"apps", "vm"}, ""); }, "GET",
       inst + "/agent_state", "include=apps%2Cvm"},
      {"agent state since", [&](Client& c) { GetAgentState(c, id, {"events"}, "2026-05-20T10:00:00Z"); }, "GET",
       inst + "/agent_state", "events_since=2026-05-20T10%3A00%3A00Z&include=events"},
      {"overview", [](Client& c) { DiagnosticsOverview(c); }, "GET", "/api/v1/diagnostics/overview"},
      {"overview config", [](Client& c) { DiagnosticsOverview(c, true); }, "GET", "/api/v1/diagnostics/overview",
       "include_config=true"},
      {"chat health", [](Client& c) { ChatHealth(c); }, "GET", "/api/v1/diagnostics/chat_health"},
      {"create gateway check", [](Client& c) { CreateGatewayCheck(c); }, "POST", "/api/v1/admin/gateway_check"},
      {"latest gateway check", [](Client& c) { GetGatewayCheck(c, ""); }, "GET", "/api/v1/admin/gateway_check"},
      {"gateway check", [](Client& c) { GetGatewayCheck(c, "gc 1&x"); }, "GET", "/api/v1/admin/gateway_check",
       "id=gc+1%26x"},
      {"hetzner dry run", [](Client& c) { HetznerSyncNames(c, false); }, "POST", "/api/v1/admin/hetzner/sync_names"},
      {"hetzner apply", [](Client& c) { HetznerSyncNames(c, true); }, "POST", "/api/v1/admin/hetzner/sync_names",
       "apply=true"},
      {"live status", [](Client& c) { GetLiveStatus(c, false); }, "GET", "/api/v1/admin/live_status"},
      {"live status cancelled", [](Client& c) { GetLiveStatus(c, true); }, "GET", "/api/v1/admin/live_status",
       "list_cancelled=true"},
      {"provision", [](Client& c) { CreateProvision(c, {}); }, "POST", "/api/v1/provisions", "", "{}"},
      {"chat search minimal", [](Client& c) { SearchChatMessages(c, {.Query = "hi there"}); }, "GET",
       "/api/v1/my/chat_messages/search", "q=hi+there"},
      {"chat search full", [](Client& c) {
         // With all options set, the query is expected sorted by key: days, instance_id, limit, q,
         // role. The minimal row above shows that options left unset send no key.
         SearchChatMessages(c, {.Query = "x", .Days = 7, .Limit = 5, .InstanceID = "i1", .Role = "ai"});
       }, "GET", "/api/v1/my/chat_messages/search", "days=7&instance_id=i1&limit=5&q=x&role=ai"},
      {"chat tail plain", [](Client& c) { FetchRecentChatMessages(c, {}); }, "GET", "/api/v1/my/chat_messages/recent"},
      {"chat tail full", [](Client& c) { FetchRecentChatMessages(c, {.Limit = 3, .InstanceID = "i1", .Role = "user"}); },
       "GET", "/api/v1/my/chat_messages/recent", "instance_id=i1&limit=3&role=user"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

// An id is caller input that becomes one path segment. Unescaped, "bob/credit" would turn a start
// of one instance into a request for /instances/bob/credit/start, and "?" or "#" would cut the
// path short.
TEST_F(InstancesTest, IdsNeverAddSegmentsOrAQuery) {
  // Raw id and the path expected for it. A space becomes %20 here, not the "+" used in queries.
  // The dots of ".." are escaped because a bare dot segment may be resolved away, taking
  // "instances" with it; in "../x" escaping the slash is enough, since "..%2Fx" is no longer a dot
  // segment.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"bob/credit", "/api/v1/instances/bob%2Fcredit/start"},
      {"a?b", "/api/v1/instances/a%3Fb/start"},
      {"../x", "/api/v1/instances/..%2Fx/start"},
      {"..", "/api/v1/instances/%2E%2E/start"},
      {"a#b c", "/api/v1/instances/a%23b%20c/start"},
  };
  for (const auto& [id, path] : ids) {
    // The id serves as the row's label too. The fixed "/start" after it shows that the id ends
    // where it should.
    sent::expectSent(api, client, {id, [&](Client& c) { StartInstance(c, id); }, "POST", path});
  }
}

// One instance with every field, compact and in declared order.
const char* kInstanceJSON =
    R"({"id":"0b7f3c2e-1d4a-4e55-9a0b-6c1f2e3d4a5b","name":"box","status":"running","owner":"ops",)"
    R"("description":"demo","public_ipv4":"203.0.113.7","ipv6_address":"2001:db8::7","web_port":3080,)"
    R"("domain":"box.example","server_name":"","server":"hel1-3","ssh_command":"ssh u@203.0.113.7",)"
    R"("user_id":"u-9","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-05-01T00:00:00Z",)"
    R"("cpu_cores":4,"memory_mb":8192,"disk_gb":80,"cpu_usage":12.5,"memory_usage":40,"disk_usage":3.25,)"
    R"("usage_checked_at":"2026-05-20T10:00:00Z","lines_of_code":1200,"code_files_count":17,)"
    R"("loc_breakdown":{"go":{"loc":200,"files":2},"python":{"loc":1000,"files":15}},)"
    R"("messages_today":0,"messages_7d":null,"sessions_total":12,"openclaw_version":"2026.5.1",)"
    R"("metrics_pushed_at":"2026-05-20T10:01:00Z","metrics_push_version":"1.4.0",)"
    R"("last_active_at":"2026-05-20T09:00:00Z","last_user_message_at":"2026-05-20T08:00:00Z",)"
    R"("last_openclaw_activity_at":"2026-05-20T08:30:00Z","connected_channels":["vanduchat","telegram"],)"
    R"("openclaw_config":{"gateway":{"port":3000}}})";

// Decodes a full record and prints it again, then does the same with a sparse one, to fix how
// zero, null and missing values differ on the way in and out.
TEST_F(InstancesTest, InstanceDecodesEveryFieldAndPrintsBackInDeclaredOrder) {
  api.on("GET", std::string("/api/v1/instances/") + kInstanceID, 200, kInstanceJSON);
  Instance inst = GetInstance(client, kInstanceID, false);
  EXPECT_EQ(inst.Name, "box");
  EXPECT_EQ(inst.WebPort, 3080);
  EXPECT_DOUBLE_EQ(inst.DiskUsage, 3.25);
  EXPECT_EQ(inst.GetServerName(), "hel1-3");  // server_name empty: the server label
  // The breakdown can be absent, so it is asserted before it is dereferenced; a failed ASSERT
  // leaves the test instead of reading through nothing.
  ASSERT_TRUE(inst.LOCBreakdown);
  EXPECT_EQ(inst.LOCBreakdown->at("python").Files, 15);
  // Zero is a real count and must stay apart from "no value", which is what the null of
  // messages_7d gives on the next line.
  EXPECT_EQ(inst.MessagesToday, std::optional<std::int64_t>(0));
  EXPECT_FALSE(inst.Messages7d.has_value());
  // The config has no declared fields of its own: it is kept as JSON and read by key.
  EXPECT_EQ((*inst.OpenClawConfig)["gateway"]["port"], 3000);
  // Compares the whole text, so a field that is lost, renamed, moved or printed in another number
  // form fails here. For instance, memory_usage must print as 40, not 40.0, and messages_7d as
  // null.
  EXPECT_EQ(base::toJSONText(inst), kInstanceJSON);

  // A missing key and null both give no value; lists and maps that are missing print as null.
  api.on("GET", std::string("/api/v1/instances/") + kInstanceID, 200,
         R"({"name":"b","server_name":"fsn1","server":"x","extra":true})");
  // The answer now carries an unknown key, "extra", which decoding must ignore. It also has both
  // server names, and the non-empty server_name wins over the label "x".
  inst = GetInstance(client, kInstanceID, false);
  EXPECT_FALSE(inst.MessagesToday.has_value());
  EXPECT_EQ(inst.GetServerName(), "fsn1");
  std::string printed = base::toJSONText(inst);
  // The substring spans two neighbouring keys, so it checks their order as well as the two nulls.
  EXPECT_THAT(printed, ::testing::HasSubstr(R"("loc_breakdown":null,"messages_today":null)"));
  // The closing brace is part of the check. In the full record openclaw_config follows
  // connected_channels, so an object that ends here shows that a missing config is left out, not
  // printed as null.
  EXPECT_THAT(printed, ::testing::HasSubstr(R"("connected_channels":null})"));
}

// A page of n instances named i<first>…
std::string page(int n, int first = 0) {
  // Records hold nothing but an id, which is enough because missing keys decode without error.
  // page(100, 100) gives id-100 to id-199.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", "id-" + std::to_string(first + i)}});
  return list.dump();
}

// A page holds up to 100 records and a shorter one ends the listing. Exactly 200 records therefore
// take three requests: the second page is full, so only the empty third one shows that nothing
// follows.
TEST_F(InstancesTest, ListAllInstancesJoinsPagesUntilAShortOne) {
  api.onSequence("GET", "/api/v1/instances",
                 {Reply{200, page(100)}, Reply{200, page(100, 100)}, Reply{200, "[]"}});
  auto all = ListAllInstances(client, "error");
  ASSERT_EQ(all.size(), 200u);
  // Index 150 lies in the second page, 50 records after its first id of 100, so this checks that
  // the pages are joined in order.
  EXPECT_EQ(all[150].ID, "id-150");
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Unlike a single listing of page 1, which sends no page at all, the full listing names page 1
  // and its page size in the query.
  EXPECT_EQ(reqs[0].query, "page=1&per_page=100&status=error");
  EXPECT_EQ(reqs[2].query, "page=3&per_page=100&status=error");

  // Drops the three requests recorded so far; the count of one below depends on it.
  api.clear();
  api.onSequence("GET", "/api/v1/instances", {Reply{200, page(37)}});
  // 37 is fewer than 100, so the first page is also the last and no second request may follow.
  EXPECT_EQ(ListAllInstances(client, "", true).size(), 37u);
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].query, "include_config=true&page=1&per_page=100");

  api.clear();
  api.onSequence("GET", "/api/v1/instances",
                 {Reply{200, page(100)}, Reply::json(500, {{"error", "db down"}})});
  // A failure on page 2 discards the 100 records already read: the caller gets the error, not a
  // partial list. An HTTP error keeps its own text, while the decoding error in the next block is
  // prefixed with the page number.
  EXPECT_EQ(errorOf([&] { ListAllInstances(client, ""); }), "HTTP 500: db down");

  api.onSequence("GET", "/api/v1/instances", {Reply{200, page(100)}, Reply{200, "{}"}});
  EXPECT_THAT(errorOf([&] { ListAllInstances(client, ""); }),
              ::testing::StartsWith("parse instances page 2: json: cannot unmarshal object"));
}

// Pages are fetched ahead of their decoding: every record arrives once, in the order of the
// pages, and a page that fails in the middle ends the listing with its own error.
TEST_F(InstancesTest, ListAllInstancesKeepsEveryRecordOnceInPageOrder) {
  // Three full pages and one of 42 make 342 records. Each page starts its ids where the one before
  // stopped, so a record's position in the joined list equals the number in its id.
  api.onSequence("GET", "/api/v1/instances",
                 {Reply{200, page(100)}, Reply{200, page(100, 100)}, Reply{200, page(100, 200)},
                  Reply{200, page(42, 300)}});
  auto all = ListAllInstances(client, "");
  ASSERT_EQ(all.size(), 342u);
  // ASSERT stops at the first misplaced record; EXPECT would report a single lost page as hundreds
  // of failures.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].ID, "id-" + std::to_string(i));
  auto reqs = api.requests();
  // Fetching runs ahead of decoding, yet page 5 must not be asked for: the short page 4 has to
  // stop the fetching itself.
  ASSERT_EQ(reqs.size(), 4u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].param("page"), std::to_string(i + 1));
  }

  // Page 2 of many full ones holds a record of the wrong kind: the listing fails with page 2's
  // text, and at most the four pages after it are asked for.
  api.clear();
  // The page is spoilt in one record only and still has 100 of them, so by its length it is a full
  // page and does not end the fetching.
  nlohmann::json bad = nlohmann::json::parse(page(100, 100));
  bad[57]["web_port"] = "3080";
  std::vector<Reply> replies = {Reply{200, page(100)}, Reply{200, bad.dump()}};
  // Pages 3 to 9 are full, with ids from (p - 1) * 100: page 3 starts at 200, page 9 at 800. The
  // empty page after them lets a listing that misses the error come to an end, so the test fails
  // instead of running on.
  for (int p = 3; p <= 9; ++p) replies.push_back(Reply{200, page(100, (p - 1) * 100)});
  replies.push_back(Reply{200, "[]"});
  api.onSequence("GET", "/api/v1/instances", replies);
  EXPECT_EQ(errorOf([&] { ListAllInstances(client, ""); }),
            "parse instances page 2: json: cannot unmarshal string into field Instance.web_port of type int64");
  // An upper bound, not an exact count, because how far fetching gets before page 2 is decoded
  // depends on thread timing. Six is pages 1 and 2 plus the four ahead.
  EXPECT_LE(api.requests().size(), 6u);

  // A page of markup (a web page at a wrong API URL) is refused by the client, naming the URL.
  api.clear();
  api.onSequence("GET", "/api/v1/instances", {Reply{200, page(100)}, Reply{200, " \n<html>"}});
  // The text has no "parse instances page 2" prefix, because the answer is refused before it is
  // decoded. The status is 200 and the markup comes after a blank and a line break, so neither the
  // status nor the very first character gives it away.
  EXPECT_EQ(errorOf([&] { ListAllInstances(client, ""); }),
            "the service's answer from " + api.url() +
                "/api/v1/instances?page=2&per_page=100 was not JSON but markup such as a web page (HTTP 200); a "
                "wrong API URL is the usual cause: check --api-url, VANDU_API_URL or the profile's api-url");
  // The count is exact here, unlike the bound above: the request for page 2 itself fails, so
  // fetching cannot have gone past it.
  EXPECT_EQ(api.requests().size(), 2u);
}

// The caller must receive the client's own exception type with its status code, not a new error
// that holds only the text.
TEST_F(InstancesTest, ClientErrorsComeBackUnwrapped) {
  api.on("POST", "/api/v1/instances/*/stop", Reply::json(404, {{"error", "instance not found"}}));
  // A plain try block is used because errorOf yields only the message, and the status code has to
  // be checked as well. An exception of another type is not caught here and GoogleTest reports it
  // as a failure.
  try {
    StopInstance(client, "x");
    // Reached only if the call returns normally. Without it, a stop that threw nothing would pass
    // the test.
    FAIL() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.StatusCode, 404);
    EXPECT_EQ(std::string(e.what()), "HTTP 404: instance not found");
  }
}

// Runs each decoding operation against an answer of the wrong shape and compares the full error
// text, including the record, field and type it names.
TEST_F(InstancesTest, MalformedAnswersGiveTheirParseTexts) {
  // The path picks the bad body in the loop below and is also the route that serves it, so it must
  // be the path that the call requests.
  struct Failing {
    std::string path;
    std::function<void()> call;
    std::string text;
  };
  const std::string inst = std::string("/api/v1/instances/") + kInstanceID;
  // The prefixes differ by operation and are part of what is checked: "parse ...", "decoding
  // agent_state response" or "decode response". GetDiagnose adds none and passes on the JSON
  // parser's own text.
  const std::vector<Failing> cases = {
      {"/api/v1/instances", [&] { ListInstances(client, "", 0, false); },
       "parse instances: json: cannot unmarshal object into value of type []Instance"},
      {"/api/v1/instances", [&] { SearchInstances(client, "q"); },
       "parse instances: json: cannot unmarshal object into value of type []Instance"},
      {inst, [&] { GetInstance(client, kInstanceID); },
       "parse instance: json: cannot unmarshal string into field Instance.web_port of type int64"},
      {inst + "/logs", [&] { GetInstanceLogsByPhase(client, kInstanceID, "p"); },
       "parse logs: json: cannot unmarshal object into value of type []InstanceLog"},
      {inst + "/setup_telegram", [&] { SetupTelegram(client, kInstanceID, {}); },
       "parse setup_telegram response: json: cannot unmarshal string into field "
       "SetupTelegramResponse.success of type bool"},
      {"/api/v1/admin/live_status", [&] { GetLiveStatus(client, false); },
       "parse live status: json: cannot unmarshal string into field "
       "LiveStatusResponse.total_subscribers of type int64"},
      {inst + "/agent_state", [&] { GetAgentState(client, kInstanceID, {}, ""); },
       "decoding agent_state response: json: cannot unmarshal string into field "
       "AgentStateChat.chat.count of type int64"},
      {"/api/v1/my/chat_messages/search", [&] { SearchChatMessages(client, {.Query = "q"}); },
       "decode response: json: cannot unmarshal string into field ChatSearchResponse.count of type int64"},
      {"/api/v1/my/chat_messages/recent", [&] { FetchRecentChatMessages(client, {}); },
       "decode response: json: cannot unmarshal string into field ChatTailResponse.count of type int64"},
      {inst + "/diagnose", [&] { GetDiagnose(client, kInstanceID); },
       "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Two rows share the path /api/v1/instances; clearing first leaves each row with just the
    // route it sets up.
    api.clearRoutes();
    // A body that fits none of the records: wrong kinds for the fields the records name.
    std::string body = R"({"web_port":"x","success":"no","total_subscribers":"3","chat":{"count":"1"},"count":"2"})";
    // These operations expect a list, so even an empty object is the wrong kind, and the error
    // names the whole list type instead of a field.
    if (c.path == "/api/v1/instances" || c.path == inst + "/logs") body = "{}";
    // "nope" begins like "null": the parser accepts the n, then meets o where u has to follow,
    // which gives the expected text.
    if (c.path == inst + "/diagnose") body = "nope";
    // The method is a wildcard because the rows mix GET and POST operations.
    api.on("*", c.path, 200, body);
    EXPECT_EQ(errorOf(c.call), c.text);
  }
}

TEST_F(InstancesTest, ChecksBeforeAnyRequest) {
  // With an empty id the path would hold an empty segment, so the call is refused up front.
  EXPECT_EQ(errorOf([&] { GetAgentState(client, "", {"vm"}, ""); }), "instance id required");
  EXPECT_EQ(errorOf([&] { SearchChatMessages(client, {.Query = "", .Days = 3}); }), "query is required");
  // The two texts alone would not show when the checks ran; an empty request log proves that they
  // came before sending.
  EXPECT_TRUE(api.requests().empty());
}

// Numbers of open-ended parts must keep the digits the service sent. 1.50, 0.10 and 12.50 end in
// zeros that would be lost by a trip through a double, which prints 1.5, 0.1 and 12.5.
TEST_F(InstancesTest, AgentStateKeepsNumberTextAndHandsBackTheRawBody) {
  const std::string body =
      R"({"instance":{"id":"i","name":"box","domain":"box.example","env":"prod","checked_at":"t"},)"
      R"("agent":{"thinking_since":null,"pending_dispatch_count":2,"current_dispatch":{"elapsed_ms":1.50,"tid":"t1"}},)"
      R"("approvals":{"pending":[],"allowlist_summary":{"ls":3},"device_pairing":{}},)"
      R"("chat":{"count":1,"recent":[{"role":"user","score":0.10}]},)"
      R"("vm":{"available":false,"openclaw_version":"v","gateway_service":"active","gateway_sub_state":"running",)"
      R"("gateway_started_at":"","gateway_health":"ok","cpu_pct":12.50,"sessions":0,"ports_listening":[3000,3080]},)"
      R"("apps":[{"name":"todo","files":{"index.js":40},"dashboard_tile":{"count":1,"icon":"x","color":"",)"
      R"("description":"","href":"/apps/todo"},"caddy_route_present":true}]})";
  api.on("GET", "/api/v1/instances/i/agent_state", 200, body);
  std::string raw;
  // The last argument is an optional output for the body exactly as received, so a caller can show
  // it unchanged beside the decoded state.
  AgentState st = GetAgentState(client, "i", {}, "", &raw);
  EXPECT_EQ(raw, body);
  EXPECT_FALSE(st.Agent.ThinkingSince.has_value());
  EXPECT_EQ(st.Agent.PendingDispatchCount, 2);
  ASSERT_TRUE(st.VM);
  // A plain bool could not tell a reported false from a missing value, so the optional must be
  // present and hold false.
  EXPECT_EQ(st.VM->Available, std::optional<bool>(false));
  EXPECT_EQ(st.VM->CPUPct.text, "12.50");
  EXPECT_EQ(st.VM->Sessions, std::optional<std::int64_t>(0));
  // The answer has no "events" key, which gives no value rather than an empty list.
  EXPECT_FALSE(st.Events.has_value());
  ASSERT_TRUE(st.Apps.has_value());
  ASSERT_EQ(st.Apps->size(), 1u);
  EXPECT_TRUE((*st.Apps)[0].CaddyRoutePresent);
  std::string printed = base::toJSONText(st);
  EXPECT_THAT(printed, ::testing::HasSubstr(R"("current_dispatch":{"elapsed_ms":1.50,"tid":"t1"})"));
  EXPECT_THAT(printed, ::testing::HasSubstr(R"("recent":[{"role":"user","score":0.10}])"));
  // Spans three neighbours: the number keeps its last zero, and a sessions count of 0 is printed,
  // not dropped as empty.
  EXPECT_THAT(printed, ::testing::HasSubstr(R"("cpu_pct":12.50,"sessions":0,"ports_listening":[3000,3080])"));
  // Missing events leave no key at all when printed, whereas the missing lists of an Instance
  // print as null.
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("\"events\"")));

  // The raw body comes back also when decoding fails.
  api.on("GET", "/api/v1/instances/i/agent_state", 200, R"({"chat":[]})");
  // Empties the string so that the body of the first call cannot satisfy the check below.
  raw.clear();
  EXPECT_THAT(errorOf([&] { GetAgentState(client, "i", {}, "", &raw); }),
              ::testing::StartsWith("decoding agent_state response: "));
  // This holds only if the raw body is stored before decoding starts, since decoding throws: chat
  // is a list here where an object is expected.
  EXPECT_EQ(raw, R"({"chat":[]})");
}

// Decodes one well-formed answer per operation. The routes are set by path alone, so they also
// answer calls that add a query, such as the list_cancelled flag sent next.
TEST_F(InstancesTest, LiveStatusSearchAndTailDecode) {
  api.on("GET", "/api/v1/admin/live_status", 200,
         R"({"generated_at":"t","total_subscribers":10,"active_subscribers":8,"cancelled_subscribers":2,)"
         R"("running_instances":{"total":9,"free":1,"prepaid":6,"trial":2},)"
         R"("ai_budget":{"total_eur":12.5,"free_eur":0.5,"paid_eur":12},)"
         R"("cancelled_subscribers_list":[{"username":"ann","ends_at":"2026-06-01"}]})");
  LiveStatusResponse live = GetLiveStatus(client, true);
  EXPECT_EQ(live.RunningInstances.Prepaid, 6);
  EXPECT_DOUBLE_EQ(live.AIBudget.TotalEUR, 12.5);
  ASSERT_EQ(live.CancelledSubscribersList.size(), 1u);
  EXPECT_EQ(live.CancelledSubscribersList[0].Username, "ann");

  const std::string searchBody =
      R"({"query":"hi","days":7,"count":1,"truncated":true,"results":[{"id":"m1","instance_name":"box",)"
      R"("role":"user","created_at":"t","snippet":"…hi…","content":"oh hi"}]})";
  api.on("GET", "/api/v1/my/chat_messages/search", 200, searchBody);
  std::string raw;
  ChatSearchResponse found = SearchChatMessages(client, {.Query = "hi"}, &raw);
  // Compared byte for byte, so the non-ASCII ellipses in the snippet must come through untouched.
  EXPECT_EQ(raw, searchBody);
  EXPECT_TRUE(found.Truncated);
  ASSERT_TRUE(found.Results);
  EXPECT_EQ((*found.Results)[0].Content, "oh hi");

  api.on("GET", "/api/v1/my/chat_messages/recent", 200, R"({"count":0})");
  ChatTailResponse tail = FetchRecentChatMessages(client, {});
  EXPECT_EQ(tail.Count, 0);
  // A count of 0 without a results key leaves the list absent, not empty, so callers must test it
  // before reading it.
  EXPECT_FALSE(tail.Results.has_value());

  api.on("GET", "/api/v1/instances/i/logs", 200,
         R"([{"id":"l1","log_type":"error","message":"boom","phase":"self_repair","created_at":"t"}])");
  auto logs = GetInstanceLogsByPhase(client, "i", "self_repair");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].LogType, "error");

  api.on("POST", "/api/v1/instances/i/setup_telegram", 200, R"({"success":true,"bot_username":"box_bot"})");
  EXPECT_EQ(SetupTelegram(client, "i", {.BotToken = "1:a"}).BotUsername, "box_bot");

  api.on("GET", "/api/v1/instances/i/diagnose", 200,
         R"({"instance":{"id":"i","name":"box","status":"running","domain":"d"},"connectivity":{"has_gateway_token":true}})");
  // The answer gives only a few keys of each section; the call must still succeed and fill in
  // those that are there.
  DiagnoseResponse diag = GetDiagnose(client, "i");
  EXPECT_EQ(diag.Instance.Status, "running");
  EXPECT_TRUE(diag.Connectivity.HasGatewayToken);

  // Raw operations hand back a body that is not JSON as it came.
  api.on("POST", "/api/v1/instances/i/exec", 200, "not json <>");
  EXPECT_EQ(ExecOnInstance(client, "i", {.Command = "true", .Timeout = 0}), "not json <>");
}

}  // namespace
}  // namespace vandu::api
