// `vandu app probe assets`: an index page's scripts and stylesheets checked over TLS inside a
// sandbox (the real `sso mint` logs to /tmp) (three patterns, each asset once,
// query/fragment/upper-case extensions, 301/304, the content-type reason, an unresolvable href),
// a private app checked signed in, an index that ends on the sign-in page, and the exit codes
// after the printed report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using bench::RunResult;
using ::testing::EndsWith;

// A private app's answers: the page and its script with the session cookie the sign-in sets, a
// redirect to the sign-in page without it.
bench::Handler membersOnly(Reply reply) {
  // The reply is captured by value because the fake keeps the handler and calls it long after this
  // function has returned.
  return [reply](const bench::RecordedRequest& req) {
    // A substring search, so the session cookie is found even when the request carries other
    // cookies beside it.
    if (req.header("Cookie").find("vandu_session=ok") != std::string::npos) return reply;
    return Reply{.status = 302, .body = "", .contentType = "text/html", .headers = {{"Location", "/login/?return=x"}}};
  };
}

TEST(AppProbeAssets, IndexAndAssetsOverTLS) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  // The front plays the public TLS site and holds a pointer to the sandbox, so the box is declared
  // first and destroyed last.
  FakeAPI front({.https = true, .sandbox = &box});
  auto js = [](int status = 200) { return Reply::text(status, "console.log(1)", "application/javascript; charset=utf-8"); };
  // A port nobody listens on gives an asset that gets no HTTP answer at all, as opposed to one
  // that answers with an error status.
  std::string closed = "https://127.0.0.1:" + std::to_string(bench::freeLoopbackPort()) + "/gone.js";
  // Ten tags give nine distinct hrefs, since app.js?v=3 stands twice. Five of them pass (app.js,
  // widget, style.CSS, cached.css, theme.css) and four fail (Vendor.JS, missing.js, the closed
  // port, the broken host). The two attribute orders of a stylesheet link are both present, and
  // they decide the order of the report.
  front.on("GET", "/apps/shop/", Reply::text(200,
                                             "<html><head>\n"
                                             "<script src=\"app.js?v=3\"></script>\n"
                                             "<SCRIPT SRC='/shared/Vendor.JS#x'></SCRIPT>\n"
                                             "<link rel=\"stylesheet\" href=\"style.CSS?x=1\">\n"
                                             "<link href=\"theme.css\" media=\"all\" rel=\"stylesheet\">\n"
                                             "<script src=\"app.js?v=3\"></script>\n"
                                             "<link rel=\"stylesheet\" href=\"http://[::1/broken.css\">\n"
                                             "<script src=\"widget\"></script>\n"
                                             "<script src=\"missing.js\"></script>\n"
                                             "<script src=\"" + closed + "\"></script>\n"
                                             "<link rel='stylesheet' href='cached.css'>\n"
                                             "</head></html>\n",
                                             "text/html; charset=utf-8"));
  // Handlers are registered by path alone: the request for app.js?v=3 lands here and is counted
  // under this path.
  front.on("GET", "/apps/shop/app.js", js());
  // A 200 whose body is HTML, so only the content type can make this script fail. Its href starts
  // with a slash and resolves against the host, not against /apps/shop/.
  front.on("GET", "/shared/Vendor.JS", Reply::text(200, "<!doctype html>", "text/html; charset=utf-8"));
  front.on("GET", "/apps/shop/style.CSS", Reply{.status = 301, .body = "", .contentType = "text/css",
                                                .headers = {{"Location", "/elsewhere.css"}}});
  front.on("GET", "/apps/shop/theme.css", Reply::text(200, "body{}", "text/css"));
  front.on("GET", "/apps/shop/cached.css", Reply::text(304, "", "text/css"));
  // The same HTML type that fails Vendor.JS passes here: without a .js extension in the href no
  // script type is expected, although a script tag loads it.
  front.on("GET", "/apps/shop/widget", Reply::text(200, "<div></div>", "text/html"));
  // Status and content type are both wrong for a script; the reason reported is the status, HTTP
  // 404.
  front.on("GET", "/apps/shop/missing.js", Reply::text(404, "not here", "text/plain"));
  front.on("GET", "/apps/plain/", Reply::text(200, "<p>no assets</p>", "text/html"));
  front.on("GET", "/apps/good/", Reply::text(200, "<script src=\"ok.mjs\"></script>", "text/html"));
  front.on("GET", "/apps/good/ok.mjs", js());
  front.on("GET", "/apps/broken/", Reply::text(502, "bad gateway", "text/plain"));
  // A private app whose index still ends on the sign-in page (whose own assets would pass), and
  // one that the sign-in opens: the dashboard's sign-in sets the session cookie and sends the
  // browser on to the return path.
  front.on("GET", "/apps/gated/", Reply{.status = 302, .body = "", .contentType = "text/html",
                                        .headers = {{"Location", "/login/"}}});
  front.on("GET", "/login/", Reply::text(200, "<script src=\"login.js\"></script>", "text/html"));
  // The sign-in page's script is served under both directories it could resolve against, so a
  // probe that took that page for the app would find nothing wrong with its assets and the test
  // would notice.
  front.on("GET", "/apps/gated/login.js", js());
  front.on("GET", "/login/login.js", js());
  // The ticket is not examined here; what the test needs is the cookie and the redirect to the
  // return path.
  front.on("GET", "/_sso/consume", [](const bench::RecordedRequest& req) {
    return Reply{.status = 302, .body = "", .contentType = "text/plain",
                 .headers = {{"Set-Cookie", "vandu_session=ok; Path=/; HttpOnly; Secure"},
                             {"Location", req.param("return")}}};
  });
  front.on("GET", "/apps/members/", membersOnly(Reply::text(200, "<script src=\"member.js\"></script>", "text/html")));
  // The script wants the cookie too, so the session won while fetching the index has to be carried
  // into the asset requests.
  front.on("GET", "/apps/members/member.js", membersOnly(js()));

  FakeAPI api({.sandbox = &box});
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  cli.home().write(".vandu/sso-secret", std::string(48, 'k'), 0600);
  // The front's certificate comes from a test CA, which the command has to be told about before it
  // can verify the connection.
  cli.options().env["SSL_CERT_FILE"] = front.caFile();
  std::string host = "127.0.0.1:" + std::to_string(front.port());
  // The domain carries the port, and its trailing newline must not end up in the URLs expected
  // below.
  cli.home().write(".vandu/domain", host + "\n");
  std::string index = "https://" + host + "/apps/shop/";

  RunResult text = cli.run({"app", "probe", "assets", "shop"});
  EXPECT_EQ(text.exitCode, 1) << text;
  // Passing assets go to standard output and failures to standard error, so the two streams are
  // compared apart. Neither follows the order of the page.
  EXPECT_EQ(text.out, "✓ Index " + index + " → 200\n"
                      "  app.js?v=3 → 200 application/javascript; charset=utf-8\n"
                      "  widget → 200 text/html\n"
                      "  style.CSS?x=1 → 301 text/css\n"
                      "  cached.css → 304 text/css\n"
                      "  theme.css → 200 text/css\n");
  // Only the end of standard error is compared, which leaves room for lines before it. The total
  // of 4 includes the unresolvable stylesheet. The double space after the closed port's 0 is its
  // missing content type.
  EXPECT_THAT(text.err, EndsWith("✗   /shared/Vendor.JS#x → 200 text/html; charset=utf-8 — expected javascript, got "
                                 "Content-Type=\"text/html; charset=utf-8\"\n"
                                 "✗   missing.js → 404 text/plain — HTTP 404\n"
                                 "✗   " + closed + " → 0  — HTTP 0\n"
                                 "✗ 4 asset(s) failed MIME/status check\n"));
  // Each distinct asset once; the 301 not followed.
  EXPECT_EQ(front.count("GET", "/apps/shop/app.js"), 1u);
  EXPECT_EQ(front.count("GET", "/elsewhere.css"), 0u);

  // This run fetches every asset again, so the request counts above have to be read before it.
  RunResult json = cli.run({"app", "probe", "assets", "shop", "-o", "json"});
  EXPECT_EQ(json.exitCode, 1) << json;
  EXPECT_THAT(json.err, ::testing::Not(::testing::HasSubstr("failed")));
  auto doc = json.json();
  for (auto* list : {&doc["assets"], &doc["failures"]}) {
    for (auto& rec : *list) {
      // Timings differ from run to run and are zeroed in both lists, so that records can be
      // compared whole. The check matters: the unresolvable href has no time_ms, and assigning
      // through operator[] would add one and break its comparison below.
      if (rec.contains("time_ms")) rec["time_ms"] = 0;
    }
  }
  EXPECT_EQ(doc["index_url"], index);
  EXPECT_EQ(doc["index_status"], 200);
  EXPECT_FALSE(doc.contains("error"));
  // Nine distinct hrefs less the one that does not resolve.
  ASSERT_EQ(doc["assets"].size(), 8u);
  EXPECT_EQ(doc["assets"][0], nlohmann::json::parse(R"({"content_type": "application/javascript; charset=utf-8",
      "href": "app.js?v=3", "status": 200, "time_ms": 0, "url": ")" + index + R"(app.js?v=3"})"));
  EXPECT_EQ(doc["assets"][1]["url"], "https://" + host + "/shared/Vendor.JS#x");
  EXPECT_EQ(doc["assets"][1]["fail_reason"], "expected javascript, got Content-Type=\"text/html; charset=utf-8\"");
  // Where the text report prints 0 and a blank, JSON has null for status and content type.
  EXPECT_EQ(doc["assets"][4], nlohmann::json::parse(R"({"content_type": null, "fail_reason": "HTTP 0", "href": ")" +
                                                    closed + R"(", "status": null, "time_ms": 0, "url": ")" + closed +
                                                    R"("})"));
  EXPECT_EQ(doc["assets"][5]["url"], index + "style.CSS?x=1");
  // cached.css comes before theme.css although the page has them the other way round: links with
  // rel before href are listed ahead of those with href first.
  EXPECT_EQ(doc["assets"][6]["href"], "cached.css");
  EXPECT_EQ(doc["assets"][7]["href"], "theme.css");
  // Scripts come first, then the stylesheets; the unresolvable href stands in the failures only.
  ASSERT_EQ(doc["failures"].size(), 4u);
  // A failure repeats the asset's whole record, fail_reason included, and keeps the order of the
  // assets list.
  EXPECT_EQ(doc["failures"][0], doc["assets"][1]);
  EXPECT_EQ(doc["failures"][1], doc["assets"][3]);
  EXPECT_EQ(doc["failures"][2], doc["assets"][4]);
  EXPECT_EQ(doc["failures"][3], nlohmann::json::parse(R"({"error": "parse \"http://[::1/broken.css\": missing ']' in host",
      "href": "http://[::1/broken.css"})"));
  // Keys in alphabetical order.
  EXPECT_EQ(json.out.substr(0, 15), "{\n  \"assets\": [");

  // Standard output is compared whole, standard error by its ending.
  struct AssetsCase {
    std::string app;
    int exit;
    std::string out, err;
  };
  // A page without assets is a warning and exits 0. When the index itself fails, standard output
  // stays empty, without even the index line.
  const AssetsCase cases[] = {
      {"good", 0,
       "✓ Index https://" + host + "/apps/good/ → 200\n  ok.mjs → 200 application/javascript; charset=utf-8\n"
       "✓ All 1 asset(s) served correctly\n", ""},
      {"plain", 0, "✓ Index https://" + host + "/apps/plain/ → 200\n! No <script src> or <link rel=stylesheet> found in index.html\n",
       ""},
      {"members", 0,
       "✓ Index https://" + host + "/apps/members/ → 200\n  member.js → 200 application/javascript; charset=utf-8\n"
       "✓ All 1 asset(s) served correctly\n", ""},
      {"gated", 1, "",
       "✗ https://" + host + "/apps/gated/ — index ended on the sign-in page https://" + host + "/login/, not the app\n"},
      {"broken", 1, "", "✗ https://" + host + "/apps/broken/ — index returned HTTP 502\n"},
  };
  for (const auto& c : cases) {
    RunResult r = cli.run({"app", "probe", "assets", c.app});
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.out, c.out) << c.app;
    EXPECT_THAT(r.err, EndsWith(c.err)) << c.app;
  }
  RunResult brokenJSON = cli.run({"app", "probe", "assets", "broken", "-o", "json"});
  EXPECT_EQ(brokenJSON.exitCode, 1);
  // Comparing the whole text pins the key order and the indentation, and shows that both lists are
  // present, though empty, when the index fails.
  EXPECT_EQ(brokenJSON.out, "{\n  \"assets\": [],\n  \"error\": \"index returned HTTP 502\",\n  \"failures\": [],\n"
                            "  \"index_status\": 502,\n  \"index_url\": \"https://" + host + "/apps/broken/\"\n}\n");

  // No answer from the index is the command's error.
  cli.home().write(".vandu/domain", "127.0.0.1:" + std::to_string(bench::freeLoopbackPort()) + "\n");
  // Unlike the 502 above, there is no status to report here. This run comes last because the
  // domain file now points at a closed port.
  RunResult refused = cli.run({"app", "probe", "assets", "shop"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("fetch index https://127.0.0.1:"));
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace vandu::commands
