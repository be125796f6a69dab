/*
 * Runs the HTTP client against servers on the loopback interface and checks both ends of an
 * exchange: the requests the server recorded, and the text or exception the caller gets. A test
 * usually registers routes, makes calls, then reads the recorded requests back. The environment,
 * the profile override and the approval id live on between calls, so the order of steps inside a
 * test matters. The last tests bring their own servers for TLS and for connection reuse.
 */
#include "api/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "api/confirmation.hpp"
#include "auth/config.hpp"
#include "support/ports.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"
#include "support/slowdown.hpp"
#include "support/temp_home.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using bench::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* kProfileLine =
    "\nActive profile: \"{}\" — check permissions with 'vandu auth status' or switch with "
    "'vandu auth switch <profile>'";

std::string profileLine(const std::string& name) {
  // kProfileLine is an ordinary pointer, not a compile-time constant, so fmt cannot check it while
  // compiling and accepts it only through fmt::runtime.
  return fmt::format(fmt::runtime(kProfileLine), name);
}

// The error text of a call that must throw.
template <class F>
std::string clientErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // ADD_FAILURE marks the test as failed but does not leave it, so the caller still compares the
  // empty string returned here.
  ADD_FAILURE() << "no error";
  return "";
}

class ClientTest : public ::testing::Test {
 protected:
  // The override lives outside the fixture and would carry over between tests.
  // ProfileLineNamesTheActiveProfile leaves it at "support", which would change the error texts
  // other tests expect.
  void SetUp() override { auth::SetOverrideProfile(""); }
  void TearDown() override { auth::SetOverrideProfile(""); }

  // Members are built in this order, so the test environment is in place before the server and the
  // client exist, and api can hand its URL to client.
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-123"};
};

TEST_F(ClientTest, JSONPathSendsItsHeaderSetOnEveryMethod) {
  api.on("*", "/api/v1/x", 200, R"({"ok":true})");
  // The plus sign has to arrive as written: reqs[0].query below is a=b+c, neither decoded to a
  // space nor turned into %2B.
  EXPECT_EQ(client.Get("/api/v1/x?a=b+c"), R"({"ok":true})");
  client.Post("/api/v1/x", nlohmann::json{{"name", "a<b>&c"}, {"n", 3}});
  client.Put("/api/v1/x", nlohmann::json::array({1, 2}));
  client.Patch("/api/v1/x", nlohmann::json{{"z", nullptr}});
  client.Delete("/api/v1/x");
  client.Post("/api/v1/x");

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 6u);
  const char* methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "POST"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    EXPECT_EQ(r.method, methods[i]);
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.line();
    EXPECT_EQ(r.header("Authorization"), "Bearer k-123");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "vandu-cli");
    EXPECT_FALSE(r.hasHeader("X-Confirmation-Id"));
    EXPECT_FALSE(r.hasHeader("Expect"));
  }
  EXPECT_EQ(reqs[0].query, "a=b+c");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].body, R"({"n":3,"name":"a\u003cb\u003e\u0026c"})");
  EXPECT_EQ(reqs[2].body, "[1,2]");
  EXPECT_EQ(reqs[3].body, R"({"z":null})");
  EXPECT_EQ(reqs[4].body, "");
  EXPECT_EQ(reqs[5].body, "");
}

TEST_F(ClientTest, ApprovalIdGoesOutOnExactlyOneRequest) {
  api.on("*", "/*", 200, "{}");
  client.SetConfirmation("first");
  client.SetConfirmation("c1");  // a second set replaces the first
  // Sending a request uses up the id, so /a carries c1 and /b has none. Multipart calls take it
  // from the same place: /c carries c2 and /d is bare again.
  client.Get("/a");
  client.Get("/b");
  client.SetConfirmation("c2");
  client.PostMultipart("/c", {{"k", "v"}}, {});
  client.Get("/d");
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("X-Confirmation-Id"), "c1");
  EXPECT_FALSE(reqs[1].hasHeader("X-Confirmation-Id"));
  EXPECT_EQ(reqs[2].header("X-Confirmation-Id"), "c2");
  EXPECT_FALSE(reqs[3].hasHeader("X-Confirmation-Id"));
}

TEST_F(ClientTest, ExtraHeadersAreCanonicalSkipEmptyAndOverride) {
  api.on("POST", "/ev", 200, "{}");
  client.PostWithHeaders("/ev", nlohmann::json{{"a", 1}},
                         {{"x-vandu-event", "chat.reply"}, {"X-Empty", ""},
                          {"authorization", "Bearer other"}});
  auto r = api.last("POST", "/ev");
  EXPECT_EQ(r.header("X-Vandu-Event"), "chat.reply");
  EXPECT_FALSE(r.hasHeader("X-Empty"));
  EXPECT_EQ(r.header("Authorization"), "Bearer other");
  int authCount = 0;
  // Adding the bool counts matching names whatever their case. An override sent next to the
  // client's own header, instead of replacing it, would give 2.
  for (const auto& [k, v] : r.headers) authCount += strcasecmp(k.c_str(), "authorization") == 0;
  EXPECT_EQ(authCount, 1);
}

struct StatusCase {
  int status;
  std::string body;
  std::string wantText;
  std::string wantMessage;
};

TEST_F(ClientTest, AnswersOutsideTwoHundredsBecomeAPIError) {
  // 49 characters of opening markup, 300 of filler and 14 of closing tags make 363. The exception
  // text keeps the first 200 and adds "...", while e.Body must still hold all 363.
  const std::string html = "<html><head><title>Not Found</title></head><body>" +
                           std::string(300, 'x') + "</body></html>";
  // The 403 row and the first 404 row share a body, so the status alone decides whether the
  // profile line is added. In the 422 row error is an object, not a string, so Message stays empty
  // and the raw body is shown.
  const std::vector<StatusCase> cases = {
      {401, R"({"error":"invalid api key"})", "HTTP 401: invalid api key" + profileLine("default"),
       "invalid api key"},
      {403, R"({"error":"forbidden"})", "HTTP 403: forbidden" + profileLine("default"), "forbidden"},
      {404, R"({"error":"forbidden"})", "HTTP 404: forbidden", "forbidden"},
      {404, html, "HTTP 404: " + html.substr(0, 200) + "...", ""},
      {422, R"({"error":{"name":["taken"]}})", R"(HTTP 422: {"error":{"name":["taken"]}})", ""},
      {500, "oops", "HTTP 500: oops", ""},
  };
  for (const auto& c : cases) {
    api.on("GET", "/e", Reply::text(c.status, c.body));
    try {
      client.Get("/e");
      ADD_FAILURE() << c.status;
    } catch (const APIError& e) {
      EXPECT_EQ(e.StatusCode, c.status);
      EXPECT_EQ(e.Body, c.body);
      EXPECT_EQ(e.Message, c.wantMessage);
      EXPECT_EQ(std::string(e.what()), c.wantText);
    }
  }
}

TEST_F(ClientTest, ProfileLineNamesTheActiveProfile) {
  // The fixture built client before this file was written, yet the error names main, so the
  // profile is looked up after construction. The override set further down wins over the file.
  bench::writeFile(u.home.configDir() + "/vandu/config.yaml", "current-profile: main\n");
  api.on("GET", "/e", 403, R"({"error":"nope"})");
  EXPECT_EQ(clientErrorOf([&] { client.Get("/e"); }), "HTTP 403: nope" + profileLine("main"));
  auth::SetOverrideProfile("support");
  EXPECT_EQ(clientErrorOf([&] { client.Get("/e"); }), "HTTP 403: nope" + profileLine("support"));
}

TEST_F(ClientTest, EmptySuccessAndJSONDecoding) {
  api.on("DELETE", "/gone", Reply::text(204, ""));
  EXPECT_EQ(client.Delete("/gone"), "");
  api.on("GET", "/gone", Reply::text(204, ""));
  nlohmann::json j;
  EXPECT_EQ(clientErrorOf([&] { client.GetJSON("/gone", j); }), "unexpected end of JSON input");

  api.on("GET", "/api/v1/me", 200,
         R"({"user":{"role":"support","id":"u1","username":"ann","is_admin":false,"x":1},)"
         R"("api_key":{"permission":"read","scopes":["instances"]}})");
  MeResponse me = client.GetMe();
  EXPECT_EQ(me.User.Role, "support");
  EXPECT_EQ(me.User.Username, "ann");
  EXPECT_EQ(me.APIKey.Permission, "read");
  EXPECT_EQ(me.APIKey.Scopes, std::vector<std::string>{"instances"});

  api.on("GET", "/api/v1/version", 200, R"({"revision":"abc","cli_version":"2.1.8"})");
  EXPECT_EQ(client.GetVersion().CLIVersion, "2.1.8");
}

TEST_F(ClientTest, ConfirmationOperationsEscapeTheIdAsOneSegment) {
  api.on("*", "/api/v1/confirmations/*", 200, "{}");
  api.on("*", "/api/v1/instances/*/confirmations", 200, "{}");
  // A raw slash would split the id into two segments and a raw question mark would start a query,
  // so they become %2F and %3F, and the space becomes %20.
  client.GetConfirmation("a/b c?d");
  EXPECT_EQ(api.requests().back().path, "/api/v1/confirmations/a%2Fb%20c%3Fd");

  CreateConfirmationParams p;
  p.Title = "Restart";
  p.CallbackURL = "https://cb";
  // callback_token goes out even when empty, while preview and expires_in are left out until set.
  // The keys keep a set order here instead of being sorted.
  client.CreateConfirmation("i-1", p);
  auto r = api.requests().back();
  EXPECT_EQ(r.path, "/api/v1/instances/i-1/confirmations");
  EXPECT_EQ(r.body, R"({"title":"Restart","callback_url":"https://cb","callback_token":""})");
  p.Preview = nlohmann::json{{"k", "v"}};
  p.ExpiresIn = 600;
  client.CreateConfirmation("i-1", p);
  EXPECT_EQ(api.requests().back().body,
            R"({"title":"Restart","preview":{"k":"v"},"callback_url":"https://cb",)"
            R"("callback_token":"","expires_in":600})");
}

TEST_F(ClientTest, ConnectionRefusedAndTimeOut) {
  int port = bench::freeLoopbackPort();
  Client dead(fmt::format("http://127.0.0.1:{}", port), "k");
  EXPECT_THAT(clientErrorOf([&] { dead.Get("/api/v1/me"); }),
              StartsWith(fmt::format("request failed: Get \"http://127.0.0.1:{}/api/v1/me\": ", port)));

  Reply slow = Reply::json(200, {{"ok", true}});
  // The reply takes 3 seconds and the bound below is 2, both passed through scaled(). Finishing
  // under the bound shows that the client gave up by its own Timeout and did not wait for the
  // answer.
  slow.delay = bench::scaled(std::chrono::seconds(3));
  api.on("GET", "/slow", slow);
  client.Timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  std::string err = clientErrorOf([&] { client.Get("/slow"); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(err, StartsWith("request failed: "));
  EXPECT_THAT(err, HasSubstr("timed out"));
  EXPECT_LT(took, bench::scaled(std::chrono::milliseconds(2000)));
}

TEST_F(ClientTest, UnusableBaseURLs) {
  // The open bracket makes the URL impossible to parse, so the error comes while the request is
  // built. The ftp URL parses and fails only on sending, hence the other prefix. Neither
  // constructor throws.
  Client broken("http://[::1", "k");
  EXPECT_THAT(clientErrorOf([&] { broken.Get("/x"); }), StartsWith("create request: "));
  Client ftp("ftp://127.0.0.1", "k");
  EXPECT_EQ(clientErrorOf([&] { ftp.Get("/x"); }),
            "request failed: Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(ClientTest, DebugTraceLines) {
  std::ostringstream trace;
  client.Debug = true;
  client.DebugOut = &trace;
  api.on("GET", "/t", 404, R"({"error":"x"})");
  api.on("POST", "/m", 200, "ok");
  EXPECT_THROW(client.Get("/t"), APIError);
  client.PostMultipart("/m", {{"k", "v"}}, {});
  // The body {"error":"x"} is 13 bytes and ok is 2. The answer line is written for the 404 too,
  // although that call ends in an exception.
  EXPECT_EQ(trace.str(), fmt::format("→ GET {0}/t\n← 404 (13 bytes)\n→ POST (multipart) {0}/m\n← 200 (2 bytes)\n",
                                     api.url()));

  std::ostringstream trace2;
  Client dead(fmt::format("http://127.0.0.1:{}", bench::freeLoopbackPort()), "k");
  dead.Debug = true;
  dead.DebugOut = &trace2;
  EXPECT_THROW(dead.Get("/x"), Error);
  EXPECT_EQ(trace2.str(), fmt::format("→ GET {}/x\n", dead.BaseURL));
}

TEST_F(ClientTest, HeaderValuesWithLineBreaksAreNeverSent) {
  // Three sources can bring text into a header: the key, the approval id and the extra headers. CR
  // LF, a lone LF and a lone CR are refused alike, and the error names the header.
  Client bad(api.url(), "key\r\nX-Injected: 1");
  EXPECT_THAT(clientErrorOf([&] { bad.Get("/x"); }),
              HasSubstr("header \"Authorization\" contains a line break"));
  client.SetConfirmation("c1\nX-Evil: yes");
  EXPECT_THAT(clientErrorOf([&] { client.Get("/x"); }), HasSubstr("\"X-Confirmation-Id\""));
  EXPECT_THAT(clientErrorOf([&] { client.PostWithHeaders("/x", std::nullopt, {{"X-A", "a\rb"}}); }),
              HasSubstr("\"X-A\""));
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(ClientTest, MultipartCarriesFieldsAndFiles) {
  bench::TempDir dir;
  bench::writeFile(dir.path("report.pdf"), "%PDF-1.4 binary\x01\x02");
  api.on("*", "/api/v1/feedback", 201, "{}");
  api.on("GET", "/after", 200, "{}");
  client.PostMultipart("/api/v1/feedback", {{"title", "Broken"}, {"body", "line1\nline2"}},
                       {dir.path("report.pdf")});
  auto r = api.last("POST", "/api/v1/feedback");
  EXPECT_THAT(r.header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(r.parts.size(), 3u);
  ASSERT_NE(r.part("title"), nullptr);
  EXPECT_EQ(r.part("title")->content, "Broken");
  EXPECT_EQ(r.part("title")->contentType, "");
  EXPECT_EQ(r.part("body")->content, "line1\nline2");
  const auto* f = r.part("attachments[]");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "report.pdf");
  EXPECT_EQ(f->contentType, "application/octet-stream");
  EXPECT_EQ(f->content, "%PDF-1.4 binary\x01\x02");

  client.SetConfirmation("kept");
  // The route answers PATCH as well, so the error comes from the missing file and not from a 404.
  // Files are opened before the approval id is used up.
  const std::string missing = dir.path("nope.txt");
  EXPECT_EQ(clientErrorOf([&] { client.PatchMultipart("/api/v1/feedback", {}, {missing}); }),
            fmt::format("open file {0}: open {0}: no such file or directory", missing));
  EXPECT_EQ(api.requests().size(), 1u) << "nothing is sent for a missing file";
  client.Get("/after");
  EXPECT_EQ(api.requests().back().header("X-Confirmation-Id"), "kept")
      << "a request that was never built does not use up the approval id";
}

TEST(MultipartWriterTest, NamesCannotForgeParts) {
  MultipartWriter w;
  // The file name tries to close its quotes, end the header line and open a part with the real
  // boundary. Quotes and backslashes get a backslash in front, and CR LF becomes %0D%0A.
  w.writeFile("attachments[]", "evil\"; name=\"x\r\n\r\n--" + w.boundary() + "\r\nX: y\\", "text/plain",
              "data");
  std::string body = w.close();
  std::string disposition = body.substr(body.find("Content-Disposition"));
  disposition = disposition.substr(0, disposition.find("\r\n"));
  EXPECT_EQ(disposition,
            "Content-Disposition: form-data; name=\"attachments[]\"; filename=\"evil\\\"; "
            "name=\\\"x%0D%0A%0D%0A--" + w.boundary() + "%0D%0AX: y\\\\\"");
  // Exactly one part: the boundary opens it once and closes the body once.
  size_t n = 0;
  // The opening boundary has no CR LF before it and is checked by starts_with below, so the one
  // match is the closing boundary. A forged part would make it 2. ++pos moves the search past a
  // match.
  for (size_t pos = 0; (pos = body.find("\r\n--" + w.boundary(), pos)) != std::string::npos; ++pos) ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(body.starts_with("--" + w.boundary() + "\r\n"));

  MultipartWriter other;
  EXPECT_NE(w.boundary(), other.boundary()) << "boundaries are random";
  EXPECT_EQ(w.boundary().size(), 60u);
}

TEST_F(ClientTest, RedirectsKeepTheKeyOnlyOnTheSameHost) {
  FakeAPI other;  // another port: another origin
  other.on("*", "/*", 200, R"({"at":"other"})");
  api.on("*", "/same", 200, R"({"at":"same"})");
  api.on("GET", "/to-same", Reply{302, "", "text/plain", {{"Location", "/same"}}});
  api.on("GET", "/to-other",
         Reply{302, "", "text/plain", {{"Location", other.url() + "/landing"}}});
  api.on("POST", "/post-303", Reply{303, "", "text/plain", {{"Location", "/same"}}});
  api.on("POST", "/post-307", Reply{307, "", "text/plain", {{"Location", "/same"}}});
  api.on("GET", "/loop", Reply{302, "", "text/plain", {{"Location", "/loop"}}});

  EXPECT_EQ(client.Get("/to-same"), R"({"at":"same"})");
  EXPECT_EQ(api.last("GET", "/same").header("Authorization"), "Bearer k-123");

  EXPECT_EQ(client.Get("/to-other"), R"({"at":"other"})");
  auto landed = other.last("GET", "/landing");
  EXPECT_FALSE(landed.hasHeader("Authorization"));
  EXPECT_EQ(landed.header("User-Agent"), "vandu-cli");

  // This drops the recorded requests but keeps the routes: /post-303 and /same still answer.
  api.clear();
  // A 303 turns the POST into a GET without a body. A 307 repeats the method, so the body must
  // still be at hand to be sent again.
  client.Post("/post-303", nlohmann::json{{"a", 1}});
  EXPECT_EQ(api.requests().back().method, "GET");
  EXPECT_EQ(api.requests().back().body, "");
  client.Post("/post-307", nlohmann::json{{"a", 1}});
  EXPECT_EQ(api.requests().back().method, "POST");
  EXPECT_EQ(api.requests().back().body, R"({"a":1})");

  EXPECT_THAT(clientErrorOf([&] { client.Get("/loop"); }), HasSubstr("stopped after 10 redirects"));
}

TEST_F(ClientTest, ProxiesComeFromTheEnvironmentButNeverForLoopback) {
  FakeAPI proxy;
  u.env.set("http_proxy", proxy.url());
  // Names under .invalid do not resolve, so the request can only arrive through the proxy. A
  // proxied request carries the full URL in its first line, which is why only the end of the path
  // is compared.
  Client remote("http://api.vandu.invalid", "k");
  EXPECT_THROW(remote.Get("/api/v1/me"), APIError);  // the proxy's own 404
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_THAT(proxy.requests()[0].path, ::testing::EndsWith("/api/v1/me"));

  api.on("GET", "/direct", 200, "{}");
  EXPECT_EQ(client.Get("/direct"), "{}");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ClientTLSTest, TrustsTheCAFromTheEnvironmentAndRefusesWithout) {
  bench::UserEnv u;
  FakeAPI tls(FakeAPI::Options{.https = true});
  tls.on("GET", "/api/v1/me", 200, R"({"user":{"role":"admin"}})");
  Client c(tls.url(), "k");
  EXPECT_THAT(clientErrorOf([&] { c.Get("/api/v1/me"); }), StartsWith("request failed: "));
  EXPECT_TRUE(tls.requests().empty());

  u.env.set("SSL_CERT_FILE", tls.caFile());
  // The Client that just failed now succeeds, so the CA setting is read after construction.
  EXPECT_EQ(c.GetMe().User.Role, "admin");
  u.env.unset("SSL_CERT_FILE");
  u.env.set("CURL_CA_BUNDLE", tls.caFile());
  EXPECT_EQ(c.GetMe().User.Role, "admin");
  EXPECT_EQ(tls.last("GET", "/api/v1/me").header("Authorization"), "Bearer k");
}

TEST(ClientConnectionTest, RequestsOfAllClientsShareOneConnection) {
  bench::UserEnv u;
  httplib::Server server;
  std::mutex mu;
  std::vector<int> ports;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The remote port identifies the client's end of a TCP connection, so equal entries mean one
    // connection. Handlers run on the server's threads, hence the lock.
    ports.push_back(req.remote_port);
    res.set_content("{}", "application/json");
  });
  // The kept connection sits idle after the last call and holds a server thread until this time
  // runs out, so one second keeps the shutdown short.
  server.set_keep_alive_timeout(1);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  Client first(url, "k");
  first.Get("/api/v1/me");
  first.Get("/api/v1/instances");
  Client second(url, "k");
  second.Get("/api/v1/instances");
  server.stop();
  // After the join no handler can run, so ports is read without the lock. The join must also
  // precede ASSERT_EQ, which returns on failure: destroying a thread that is still joinable ends
  // the program.
  t.join();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

}  // namespace
}  // namespace vandu::api
