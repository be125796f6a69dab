// The fake API: what it logs of a request, how scripted routes answer, sequences and handlers,
// delays, thread safety and HTTPS.
#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <sstream>

#include "support/bench.hpp"

namespace vandu::bench {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using namespace std::chrono_literals;

// Exercises the fake API over real HTTP requests: each test starts its own server on the stack or
// heap, sends requests with httpRequest, and compares both the answers and the server's log.
// Routes decide what a client gets back, while requests(), count(), last() and waitFor() show what
// arrived, and the two work independently: a request without a route is still logged. Waiting
// limits that must hold on slow machines go through scaled(). The later tests add shutdown during
// a pending answer, parallel clients and HTTPS.
TEST(FakeAPI, LogsMethodPathQueryHeadersAndBody) {
  FakeAPI api;
  HttpResult res = httpRequest("POST", api.url() + "/api/v1/users/a%20b%2Fc/keys?b=2&a=hello+world&a=%26&flag",
                               R"({"name":"k1","n":3})",
                               {.headers = {{"Authorization", "Bearer key-1"},
                                            {"Content-Type", "application/json"},
                                            {"X-Confirmation-Id", "c-9"}}});
  // No route is scripted here, so the answer is 404, yet the request is in the log below.
  EXPECT_EQ(res.status, 404) << res.error;

  // ASSERT ends the test here if the log is empty, before element 0 is read.
  ASSERT_EQ(api.requests().size(), 1u);
  RecordedRequest r = api.requests()[0];
  EXPECT_EQ(r.method, "POST");
  // The raw path keeps %2F, so an escaped slash inside a segment can be told from a separator; the
  // decoded path below loses that difference.
  EXPECT_EQ(r.path, "/api/v1/users/a%20b%2Fc/keys");
  EXPECT_EQ(r.decodedPath, "/api/v1/users/a b/c/keys");
  EXPECT_EQ(r.query, "b=2&a=hello+world&a=%26&flag");
  // Parameters keep their order and their duplicates. The plus sign becomes a space, %26 becomes
  // &, and a name without an equals sign gets an empty value.
  EXPECT_THAT(r.params, ElementsAre(Pair("b", "2"), Pair("a", "hello world"), Pair("a", "&"), Pair("flag", "")));
  // Of several values with one name, param() gives the first; paramAll() gives them in the order
  // sent.
  EXPECT_EQ(r.param("a"), "hello world");
  EXPECT_THAT(r.paramAll("a"), ElementsAre("hello world", "&"));
  EXPECT_TRUE(r.hasParam("flag"));
  EXPECT_FALSE(r.hasParam("c"));
  // Header names are looked up without regard to case: they were sent as Authorization and
  // X-Confirmation-Id.
  EXPECT_EQ(r.header("authorization"), "Bearer key-1");
  EXPECT_EQ(r.header("X-CONFIRMATION-ID"), "c-9");
  EXPECT_FALSE(r.hasHeader("REMOTE_ADDR"));  // the server's own bookkeeping is not a sent header
  EXPECT_EQ(r.body, R"({"name":"k1","n":3})");
  EXPECT_EQ(r.json()["n"], 3);
  EXPECT_EQ(r.line(), "POST /api/v1/users/a%20b%2Fc/keys?b=2&a=hello+world&a=%26&flag");
}

TEST(FakeAPI, AnswersFromScriptedRoutes) {
  FakeAPI api;
  // Several routes overlap. A query in a route needs its parameters to be present but allows
  // others, so ?per_page=100&page=2 gets the page=2 answer while ?page=3 falls back to the route
  // without a query.
  api.on("GET", "/api/v1/instances", 200, nlohmann::json{{"instances", nlohmann::json::array()}})
      .on("GET", "/api/v1/instances?page=2", 200, R"({"page":2})")
      .on("POST", "/api/v1/instances/*/exec", Reply::text(202, "queued"))
      .on("*", "/api/v1/any", 204, "")
      .on("GET", "/api/v1/me", 200, R"({"role":"user"})")
      .on("GET", "/api/v1/me", 500, R"({"error":"later route wins"})");

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/instances", 200, R"({"instances":[]})"},
      {"GET", "/api/v1/instances?per_page=100&page=2", 200, R"({"page":2})"},
      {"GET", "/api/v1/instances?page=3", 200, R"({"instances":[]})"},
      {"POST", "/api/v1/instances/i-1/exec", 202, "queued"},
      {"POST", "/api/v1/instances/i-1/x/exec", 404, R"({"error":"not found"})"},  // * stays in one segment
      {"DELETE", "/api/v1/instances", 404, R"({"error":"not found"})"},
      {"PATCH", "/api/v1/any", 204, ""},
      {"GET", "/api/v1/me", 500, R"({"error":"later route wins"})"},
      {"GET", "/nowhere", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    HttpResult res = httpRequest(c.method, api.url() + c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << res.error;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // The route was given a JSON value and no content type, so application/json is the default;
  // Reply::text brings its own type.
  EXPECT_EQ(httpRequest("GET", api.url() + "/api/v1/instances").header("content-type"), "application/json");
  EXPECT_EQ(httpRequest("POST", api.url() + "/api/v1/instances/i/exec").header("content-type"),
            "text/plain; charset=utf-8");
}

TEST(FakeAPI, SequencesAndHandlers) {
  FakeAPI api;
  // The sequence holds two answers and is asked three times: 403, then 200, then 200 again.
  api.onSequence("POST", "/api/v1/instances/i-1/stop",
                 {Reply::json(403, {{"error", "approval required"}, {"confirmation_id", "c-1"}}),
                  Reply::json(200, {{"ok", true}})});
  const std::string stop = api.url() + "/api/v1/instances/i-1/stop";
  EXPECT_EQ(httpRequest("POST", stop).status, 403);
  EXPECT_EQ(httpRequest("POST", stop).status, 200);
  EXPECT_EQ(httpRequest("POST", stop).status, 200);  // the last answer repeats

  // A handler answers from the request: paging by the page parameter.
  api.on("GET", "/api/v1/users", [](const RecordedRequest& r) {
    int page = std::stoi(r.param("page"));
    // For page=2 this gives has_more true, since 2 < 3.
    Reply reply = Reply::json(200, {{"page", page}, {"has_more", page < 3}});
    reply.headers = {{"X-Total", "250"}};
    return reply;
  });
  HttpResult res = httpRequest("GET", api.url() + "/api/v1/users?page=2");
  EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"page", 2}, {"has_more", true}}));
  EXPECT_EQ(res.header("x-total"), "250");

  // A handler that throws gives a 500 that says why, rather than a silent hang.
  api.on("GET", "/api/v1/boom", [](const RecordedRequest& r) -> Reply { return Reply::json(200, r.json()); });
  // A GET without a body makes r.json() throw inside the handler, and the text of that exception
  // ends up in the 500 answer.
  res = httpRequest("GET", api.url() + "/api/v1/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("not JSON"));

  api.clearRoutes();
  // clearRoutes() drops the sequence too, so the request that was answered 200 above now finds no
  // route.
  EXPECT_EQ(httpRequest("POST", stop).status, 404);
}

TEST(FakeAPI, FindsCountsWaitsAndClears) {
  FakeAPI api;
  httpRequest("GET", api.url() + "/api/v1/instances?page=1");
  httpRequest("GET", api.url() + "/api/v1/instances?page=2");
  httpRequest("POST", api.url() + "/api/v1/instances", R"({"name":"box"})");
  // A pattern without a query counts requests whatever their query, so both pages match; the next
  // line narrows it to one. With * for the method and the last segment, the POST makes three.
  EXPECT_EQ(api.count("GET", "/api/v1/instances"), 2u);
  EXPECT_EQ(api.count("GET", "/api/v1/instances?page=2"), 1u);
  EXPECT_EQ(api.count("*", "/api/v1/*"), 3u);
  EXPECT_EQ(api.last("GET", "/api/v1/instances").param("page"), "2");
  EXPECT_EQ(api.last("POST", "/api/v1/instances").json()["name"], "box");
  try {
    api.last("DELETE", "/api/v1/instances");
    // Reached only if last() returns normally: FAIL records the failure and leaves the test.
    FAIL() << "last() of a request never sent must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("GET /api/v1/instances?page=1"));  // it lists what did come
  }
  // Nothing has asked for this path yet, so the wait must run out and return false.
  EXPECT_FALSE(api.waitFor("GET", "/api/v1/me", 1, 50ms));
  // The request is sent from a second thread after a pause, so that waitFor can already be waiting
  // when it arrives.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    httpRequest("GET", api.url() + "/api/v1/me");
  });
  // EXPECT and not ASSERT: a failed ASSERT would return before join(), and destroying a joinable
  // std::thread ends the program.
  EXPECT_TRUE(api.waitFor("GET", "/api/v1/me", 1, 5s));
  later.join();

  api.clear();
  EXPECT_TRUE(api.requests().empty());
}

TEST(FakeAPI, RecordsMultipartParts) {
  FakeAPI api;
  // The line break before a boundary belongs to the boundary, so the parts' contents are hello and
  // OGGDATA without a trailing \r\n. The closing boundary carries two more dashes.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ogg\"\r\n"
      "Content-Type: audio/ogg\r\n\r\nOGGDATA\r\n--XyZ--\r\n";
  httpRequest("POST", api.url() + "/api/v1/upload", body,
              {.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}}});
  RecordedRequest r = api.last("POST", "/api/v1/upload");
  ASSERT_EQ(r.parts.size(), 2u);
  // part() returns a pointer, so it is checked for null before the lines below follow it.
  ASSERT_NE(r.part("file"), nullptr);
  EXPECT_EQ(r.part("file")->filename, "a.ogg");
  EXPECT_EQ(r.part("file")->contentType, "audio/ogg");
  EXPECT_EQ(r.part("file")->content, "OGGDATA");
  EXPECT_EQ(r.part("note")->content, "hello");
}

TEST(FakeAPI, DelayedAnswerTimesOutAClientAndDoesNotHoldUpShutdown) {
  // Held by pointer so that the server can be destroyed, and that step timed, in the middle of the
  // test.
  auto api = std::make_unique<FakeAPI>();
  // The answer is held back far longer than the client's limit and the bound on shutdown below
  // (all three grow alike on a slow machine): the limit is what ends the request, and a server
  // that waited for its answer on shutdown fails the bound.
  Reply slow = Reply::json(200, {{"ok", true}});
  slow.delay = scaled(60s);
  api->on("GET", "/api/v1/slow", slow);
  HttpResult res = httpRequest("GET", api->url() + "/api/v1/slow", "", {.timeout = 300ms});
  // Status 0 together with an error text means that no HTTP answer came at all.
  EXPECT_EQ(res.status, 0);
  EXPECT_FALSE(res.error.empty());
  // The request is logged without waiting for the delayed answer, so it is found although the
  // client has already given up.
  EXPECT_TRUE(api->waitFor("GET", "/api/v1/slow", 1, 5s));
  EXPECT_EQ(api->count("GET", "/api/v1/slow"), 1u);

  auto start = std::chrono::steady_clock::now();
  // The destructor runs here with most of the 60-second delay still ahead, so finishing within 5
  // seconds shows that the delay was cut short. Both figures pass through scaled() and keep their
  // ratio.
  api.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(5s));
}

TEST(FakeAPI, IsSafeUnderConcurrentRequests) {
  FakeAPI api;
  // The handler echoes the body. As t and i differ for each request, an answer handed to the wrong
  // client would not match what that client sent.
  api.on("POST", "/api/v1/n", [](const RecordedRequest& r) { return Reply::json(200, r.json()); });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string body = nlohmann::json{{"t", t}, {"i", i}}.dump();
        // The comparison is on text, so it relies on the reply being serialized in the same
        // compact form and key order as dump() gives here.
        if (httpRequest("POST", api.url() + "/api/v1/n", body).body == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 20 requests each make 160, and the log must hold the same number.
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(api.count("POST", "/api/v1/n"), 160u);

  // Connections arriving together queue instead of being dropped: the listen backlog (ss shows
  // it as Send-Q of the listening socket) is wider than the client threads above.
  RunResult ss = runProgram("ss", {"-Hltn", "sport = :" + api.url().substr(api.url().rfind(':') + 1)});
  ASSERT_EQ(ss.exitCode, 0) << ss;
  std::istringstream row(ss.out);
  std::string state, recvQ, sendQ;
  row >> state >> recvQ >> sendQ;
  // atoi turns an empty string into 0, so a missing row fails this check too.
  EXPECT_GE(std::atoi(sendQ.c_str()), 64) << ss.out;
}

TEST(FakeAPI, ServesHttpsWithATestCa) {
  FakeAPI api({.https = true});
  api.on("GET", "/api/v1/version", 200, R"({"version":"1.2.3"})");
  // The port differs from run to run, so only the front of the URL is compared; rfind with
  // position 0 is a prefix test.
  ASSERT_EQ(api.url().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_FALSE(api.caFile().empty());

  HttpResult trusted = httpRequest("GET", api.url() + "/api/v1/version", "", {.caFile = api.caFile()});
  EXPECT_EQ(trusted.status, 200) << trusted.error;
  EXPECT_EQ(trusted.body, R"({"version":"1.2.3"})");

  // Without the test CA the certificate is not trusted (and the fake never sees a request).
  TempDir other;
  // A second call makes a CA with the same name but a new key, so the server's signature does not
  // verify against it.
  writeFile(other.path("ca.pem"), makeTestCertificates().caPem);
  HttpResult untrusted = httpRequest("GET", api.url() + "/api/v1/version", "", {.caFile = other.path("ca.pem")});
  EXPECT_EQ(untrusted.status, 0);
  // The one request counted is the trusted one above: the client breaks off during the TLS
  // handshake, before it sends any HTTP.
  EXPECT_EQ(api.count("GET", "/api/v1/version"), 1u);
}

}  // namespace
}  // namespace vandu::bench
