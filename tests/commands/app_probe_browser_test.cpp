// `vandu app probe browser` with the real Debian Chromium against pages of a TLS fake, inside a
// sandbox (the real `sso mint` logs to /tmp): every kind of finding on one page (exact JSON)
// through the signed-in navigation, whose ticket never reaches the output; --skip-auth and the
// bare-URL fallback keep ignoring certificate errors while the signed-in navigation checks them;
// --ignore; a 404 document; a page that never loads; and nothing left behind.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The findings page; the line of the throw (counted from 0) is looked up in it.
const std::string kFindingsPage =
    "<!doctype html><html><head><title>shop</title></head><body>\n"
    "<p>Total NaN €</p><p>Invalid Dates</p><p>my_undefined</p>\n"
    "<script>\n"
    "console.error('boom');\n"
    "console.warn(\"careful now\");\n"
    "fetch('/missing');\n"
    "const ctl = new AbortController(); fetch('/hang', {signal: ctl.signal}).catch(() => {}); ctl.abort();\n"
    "</script>\n"
    "<script>\n"
    "throw new Error('kaput');\n"
    "</script>\n"
    "</body></html>\n";

int lineOfText(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  return static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

bool probeProcessesUse(const std::string& dir) { return runProgram("pgrep", {"-f", "--", dir}).exitCode == 0; }

// Time-out of the runs that must load their page: far beyond the default, for a loaded machine.
const char* const kLoadedWithin = "90";

bool chromiumPresent() { return ::access("/usr/bin/chromium", X_OK) == 0; }

struct BrowserProbeBench {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  FakeAPI site{FakeAPI::Options{.https = true, .sandbox = &box}};
  CliRunner cli{api};
  TempDir tmp{"probetmp"};
  std::string host;
  BrowserProbeBench() {
    host = "127.0.0.1:" + std::to_string(site.port());
    cli.options().inSandbox = &box;
    cli.home().write(".vandu/domain", host + "\n");
    cli.home().write(".vandu/sso-secret", std::string(48, 'k'), 0600);
    cli.options().env["TMPDIR"] = tmp.path();
    cli.options().env["NO_COLOR"] = "1";
    cli.options().timeout = std::chrono::seconds(150);
    site.on("GET", "/apps/shop/", Reply::text(200, kFindingsPage, "text/html; charset=utf-8"));
    site.on("GET", "/favicon.ico", Reply::text(200, "", "image/x-icon"));
    site.on("GET", "/hang", Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(5)});
    site.on("GET", "/apps/slow/", Reply{.status = 200, .body = "<p>late</p>", .contentType = "text/html",
                                        .delay = std::chrono::seconds(20)});
    // The dashboard's sign-in: the ticket is taken and the browser sent on to the return path.
    site.on("GET", "/_sso/consume", [](const RecordedRequest& req) {
      return Reply{.status = 302, .body = "", .contentType = "text/plain", .headers = {{"Location", req.param("return")}}};
    });
  }
  ~BrowserProbeBench() {
    bench::pollUntil([&] { return !probeProcessesUse(tmp.path()); }, std::chrono::seconds(3), std::chrono::milliseconds(100));
    EXPECT_FALSE(probeProcessesUse(tmp.path())) << "a probe browser was left running";
    EXPECT_EQ(runProgram("ls", {"-A", tmp.path()}).out, "") << "a probe profile was left behind";
    // Nothing of the browser's own lands in the shared /tmp either.
    for (const auto& e : std::filesystem::directory_iterator(box.path("/tmp"))) {
      EXPECT_EQ(e.path().filename().string().rfind("org.chromium", 0), std::string::npos) << e.path();
    }
  }
  std::string url(const std::string& path) const { return "https://" + host + path; }
  // Chromium trusts the site's test CA from now on, through the home's NSS store.
  void trustSiteCA() {
    const std::string dir = cli.home().path(".pki/nssdb");
    std::filesystem::create_directories(dir);
    auto c = runProgram("certutil", {"-d", "sql:" + dir, "-N", "--empty-password"});
    ASSERT_EQ(c.exitCode, 0) << c;
    c = runProgram("certutil", {"-d", "sql:" + dir, "-A", "-t", "C,,", "-n", "vandu-test", "-i", site.caFile()});
    ASSERT_EQ(c.exitCode, 0) << c;
  }
};

TEST(AppProbeBrowser, SignedInRunReportsEveryFindingOfOnePage) {
  VANDU_REQUIRE_SANDBOX();
  if (!chromiumPresent()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  if (runProgram("sh", {"-c", "command -v certutil"}).exitCode != 0) GTEST_SKIP() << "certutil (libnss3-tools) is missing";
  BrowserProbeBench b;

  // The signed-in navigation checks the certificate: with the test CA not yet trusted, the ticket
  // never reaches the site, and the error does not show it.
  auto r = b.cli.run({"app", "probe", "browser", "shop", "-o", "json", "--timeout", kLoadedWithin});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(b.site.count("GET", "/_sso/consume"), 0u);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.value("error", ""), "page load error net::ERR_CERT_AUTHORITY_INVALID") << r.out;
  EXPECT_EQ(doc["url"], b.url("/apps/shop/"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("_sso")));

  b.trustSiteCA();
  r = b.cli.run({"app", "probe", "browser", "shop", "-o", "json", "--timeout", kLoadedWithin});
  EXPECT_EQ(r.exitCode, 1) << r;
  ASSERT_EQ(b.site.count("GET", "/_sso/consume"), 1u);
  auto consume = b.site.last("GET", "/_sso/consume");
  EXPECT_EQ(consume.param("return"), "/apps/shop/");
  const std::string ticket = consume.param("t");
  EXPECT_GT(ticket.size(), 20u);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(ticket)));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("_sso")));

  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["url"], b.url("/apps/shop/"));
  EXPECT_FALSE(doc.contains("error")) << r.out;
  EXPECT_EQ(doc["console_errors"], nlohmann::json::parse(R"([{"level":"error","text":"boom"},
                                                             {"level":"warning","text":"careful now"}])"));
  ASSERT_EQ(doc["page_errors"].size(), 1u) << r.out;
  EXPECT_THAT(doc["page_errors"][0]["text"].get<std::string>(), StartsWith("Error: kaput"));
  EXPECT_EQ(doc["page_errors"][0]["line"], lineOfText(kFindingsPage, "throw new Error"));
  EXPECT_EQ(doc["page_errors"][0]["url"], b.url("/apps/shop/"));
  // The 404 fetch; the aborted request is not reported.
  EXPECT_EQ(doc["network_failures"],
            nlohmann::json::parse(R"([{"status":404,"type":"Fetch","url":")" + b.url("/missing") + "\"}]"));
  EXPECT_EQ(doc["smell_tokens"], nlohmann::json::parse(R"([
      {"token":"Invalid Date","snippet":"…Total NaN €  Invalid Dates  my_undefined…"},
      {"token":"NaN","snippet":"…Total NaN €  Invalid Dates  my_undefi…"}])"));
  EXPECT_GE(doc["duration_ms"].get<int>(), 1500);
  // The top-level keys in byte order.
  std::vector<size_t> at;
  for (const char* k : {"console_errors", "duration_ms", "network_failures", "page_errors", "smell_tokens", "url"}) {
    at.push_back(r.out.find(std::string("\n  \"") + k + "\""));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << r.out;
}

// The sign-in step itself fails: it answers 500, or its page throws. The findings name the bare
// URL; neither the ticket nor the sign-in path reaches any output.
TEST(AppProbeBrowser, AFailingSignInNeverShowsTheTicket) {
  VANDU_REQUIRE_SANDBOX();
  if (!chromiumPresent()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  if (runProgram("sh", {"-c", "command -v certutil"}).exitCode != 0) GTEST_SKIP() << "certutil (libnss3-tools) is missing";
  BrowserProbeBench b;
  b.trustSiteCA();
  b.site.on("GET", "/_sso/consume", [](const RecordedRequest& req) {
    if (req.param("return") == "/apps/down/") return Reply::text(500, "session error", "text/plain");
    return Reply::text(200, "<p>signing in</p><script>throw new Error('sign-in broke')</script>", "text/html");
  });
  for (const std::string app : {"down", "throws"}) {
    auto r = b.cli.run({"app", "probe", "browser", app, "-o", "json", "--timeout", kLoadedWithin});
    EXPECT_EQ(r.exitCode, 1) << r;
    ASSERT_GE(b.site.count("GET", "/_sso/consume"), 1u) << app;
    const std::string ticket = b.site.last("GET", "/_sso/consume").param("t");
    ASSERT_GT(ticket.size(), 20u);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(ticket))) << r;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("t=")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("_sso")));
    auto doc = nlohmann::json::parse(r.out);
    const std::string bare = b.url("/apps/" + app + "/");
    if (app == "down") {
      EXPECT_EQ(doc["network_failures"],
                nlohmann::json::parse(R"([{"status":500,"type":"Document","url":")" + bare + "\"}]")) << r.out;
    } else {
      ASSERT_EQ(doc["page_errors"].size(), 1u) << r.out;
      EXPECT_EQ(doc["page_errors"][0]["url"], bare) << r.out;
    }
  }
}

TEST(AppProbeBrowser, SkipAuthFallbackIgnoreAndAPageThatNeverLoads) {
  VANDU_REQUIRE_SANDBOX();
  if (!chromiumPresent()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  BrowserProbeBench b;

  // --skip-auth loads the bare URL of a site whose CA is not trusted: certificate errors are
  // ignored there. --ignore is split at commas and drops the console entry it matches only.
  auto r = b.cli.run({"app", "probe", "browser", "shop", "/", "--skip-auth", "--ignore", "nothing-like-it,boom",
                      "--timeout", kLoadedWithin});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(b.site.count("GET", "/_sso/consume"), 0u);
  EXPECT_THAT(r.out, MatchesRegex("Loaded " + b.url("/apps/shop/") + " in [0-9]+ms\n(.|\n)*"));
  EXPECT_THAT(r.out, HasSubstr("\n  [warning] careful now\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("boom")));
  EXPECT_THAT(r.out, HasSubstr("\n  404 " + b.url("/missing") + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  \"NaN\" at …Total NaN €  Invalid Dates  my_undefi…\n"));
  EXPECT_THAT(r.err, HasSubstr("✗ 1 uncaught exception(s):\n✗ 1 console error/warning(s):\n✗ 1 network failure(s):\n"
                               "✗ 2 rendering bug(s) in visible page text:\n"));

  // A return path the mint refuses: the warning, then the bare URL, loaded with certificate
  // errors ignored; its document answers 404 and is reported as type Document.
  r = b.cli.run({"app", "probe", "browser", "shop", "a\\b", "-o", "json", "--timeout", kLoadedWithin});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(b.site.count("GET", "/_sso/consume"), 0u);
  const std::string warning =
      "! sso mint failed: --return must start with / and not contain // or backslashes (got \"/apps/shop/a\\\\b\") — "
      "falling back to bare URL (probe may only see login redirect)\n";
  ASSERT_THAT(r.out, StartsWith(warning)) << r;
  auto doc = nlohmann::json::parse(r.out.substr(warning.size()));
  EXPECT_EQ(doc["url"], b.url("/apps/shop/a\\b"));
  EXPECT_FALSE(doc.contains("error")) << r.out;
  // The browser reads the backslash as a slash.
  EXPECT_EQ(doc["network_failures"],
            nlohmann::json::parse(R"([{"status":404,"type":"Document","url":")" + b.url("/apps/shop/a/b") + "\"}]"));

  // The time-out is not an error of the page: nothing recorded, nothing found, exit 0.
  r = b.cli.run({"app", "probe", "browser", "slow", "--skip-auth", "--timeout", "3"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, MatchesRegex("Loaded " + b.url("/apps/slow/") + " in [0-9]+ms\n✓ No browser-side errors detected\n"));

  // A browser that cannot start is an error of the run, and no browser was needed to say so.
  r = b.cli.run({"app", "probe", "browser", "shop", "--skip-auth", "--chromium", "/nonexistent/chromium", "-o", "json"});
  EXPECT_EQ(r.exitCode, 1) << r;
  doc = nlohmann::json::parse(r.out);
  EXPECT_THAT(doc.value("error", ""), HasSubstr("/nonexistent/chromium"));
  EXPECT_TRUE(doc["smell_tokens"].is_null());
  EXPECT_EQ(doc["console_errors"], nlohmann::json::array());
}

}  // namespace
}  // namespace vandu::commands
