// `vandu lighthouse` on a private page: a page of the instance's own domain is audited signed in
// (a ticket from the tool's own `sso mint`, handed to the audit script in its environment and never
// shown), other pages are not; and the skill's audit script, run for real against a front that
// sends visitors without a session to its sign-in page, signs in with the URL it is given, or fails
// naming the sign-in page instead of scoring it.
#include <filesystem>
#include <string>

#include "base/url.hpp"
#include "support/bench.hpp"
#include "support/openclaw_install.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RecordedRequest;
using bench::Reply;
using bench::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the fake `node` was handed in VANDU_LIGHTHOUSE_SIGNIN_URL ("unset" when nothing).
const char* const kSignInRecorder =
    "printf '%s' \"${VANDU_LIGHTHOUSE_SIGNIN_URL-unset}\" > \"$HOME/signin-url\"\n"
    "echo '{\"summary\":1}'\n";

TEST(LighthouseSignIn, APageOfThisInstanceIsAuditedSignedIn) {
  VANDU_REQUIRE_SANDBOX();  // the real `sso mint` logs to /tmp
  bench::Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  cli.options().inSandbox = &box;
  cli.home().write(".vandu/domain", "box.example\n");
  cli.home().write(".vandu/sso-secret", std::string(48, 'k'), 0600);
  ASSERT_EQ(cli.run({"skills", "sync", "--from-bundled"}).exitCode, 0);
  cli.bin().addScript("node", kSignInRecorder);
  // A value from the caller's environment never reaches the audit of another page.
  cli.options().env["VANDU_LIGHTHOUSE_SIGNIN_URL"] = "https://elsewhere.example/_sso/consume?t=planted";

  struct Case {
    std::string url;
    std::string returnPath;  // "" when the audit must not be signed in
  } cases[] = {
      {"box.example/apps/shop/", "/apps/shop/"},
      {"https://BOX.example/apps/shop/?tab=2", "/apps/shop/?tab=2"},
      {"HTTPS://box.example", "/"},
      {"http://box.example/apps/shop/", ""},
      {"example.com/apps/shop/", ""},
      {"https://box.example.evil.test/apps/shop/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RunResult r = cli.run({"lighthouse", c.url});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "{\"summary\":1}\n");
    EXPECT_EQ(r.err, "") << r;
    // The script gets the URL exactly as given.
    EXPECT_EQ(cli.bin().calls("node").back().at(1), c.url);
    const std::string signIn = cli.home().read("signin-url");
    if (c.returnPath.empty()) {
      EXPECT_EQ(signIn, "unset");
      continue;
    }
    ASSERT_THAT(signIn, StartsWith("https://box.example/_sso/consume?t="));
    const auto at = signIn.find("&return=");
    ASSERT_NE(at, std::string::npos) << signIn;
    EXPECT_EQ(base::queryUnescape(signIn.substr(at + 8)), c.returnPath);
    const std::string ticket = signIn.substr(signIn.find("?t=") + 3, at - signIn.find("?t=") - 3);
    EXPECT_GT(ticket.size(), 20u);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(ticket)));
    EXPECT_THAT(cli.bin().calls("node").back(), Not(::testing::Contains(HasSubstr(ticket))));
  }

  // Without the sign-on secret no ticket can be minted: a warning, and the audit runs unsigned.
  std::filesystem::remove(cli.home().path(".vandu/sso-secret"));
  RunResult r = cli.run({"lighthouse", "box.example/apps/shop/"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\"summary\":1}\n");
  EXPECT_THAT(r.err, StartsWith("! sso mint failed: ")) << r;
  EXPECT_THAT(r.err, HasSubstr(" — auditing without signing in\n")) << r;
  EXPECT_EQ(cli.home().read("signin-url"), "unset");
}

// A front like the instance's: /apps/shop/ for a browser with the session cookie, else a redirect
// to /login; /_sso/consume sets the cookie and sends the browser on to its return path.
void servePrivateFront(FakeAPI& site) {
  site.on("GET", "/apps/shop/", [](const RecordedRequest& req) {
    if (req.header("Cookie").find("front_session=ok") != std::string::npos) {
      return Reply::text(200,
                         "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                         "<meta name=\"viewport\" content=\"width=device-width\"><title>Shop</title>"
                         "<meta name=\"description\" content=\"The shop\"></head>"
                         "<body><h1>Shop</h1><p>Signed in.</p></body></html>",
                         "text/html; charset=utf-8");
    }
    return Reply{.status = 302, .body = "", .contentType = "text/plain",
                 .headers = {{"Location", "/login?next=%2Fapps%2Fshop%2F"}}};
  });
  site.on("GET", "/login", Reply::text(200,
                                       "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                                       "<title>Sign in</title></head><body><h1>Sign in</h1></body></html>",
                                       "text/html; charset=utf-8"));
  site.on("GET", "/_sso/consume", [](const RecordedRequest& req) {
    return Reply{.status = 302, .body = "", .contentType = "text/plain",
                 .headers = {{"Set-Cookie", "front_session=ok; Path=/; HttpOnly"}, {"Location", req.param("return")}}};
  });
  site.on("GET", "/favicon.ico", Reply::text(200, "", "image/x-icon"));
}

TEST(LighthouseSignIn, TheAuditScriptSignsInOrNamesTheSignInPage) {
  if (!bench::fileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  VANDU_REQUIRE_OPENCLAW(oc);
  const bench::NpmPackages& pkgs =
      bench::npmPackagesOnce("lighthouse", std::string(VANDU_SOURCE_DIR) + "/tests/commands/lighthouse_packages");
  if (!pkgs.available()) GTEST_SKIP() << pkgs.skipReason;

  FakeAPI site;
  servePrivateFront(site);
  CliRunner cli{site};
  ASSERT_EQ(cli.run({"skills", "sync", "--from-bundled"}).exitCode, 0);
  const std::string skill = cli.home().path(".openclaw/skills/vandu-lighthouse");
  std::filesystem::create_symlink(pkgs.nodeModules(), skill + "/node_modules");
  bench::RunOptions opts = cli.options();
  opts.env["VANDU_BIN"] = VANDU_BIN;  // the script asks this executable for the browser
  opts.timeout = std::chrono::minutes(4);
  bench::TempDir out("lhsignin");
  const std::string page = site.url() + "/apps/shop/";

  // Not signed in: the front sends the audit to its sign-in page, and no report is written for it.
  RunResult unsigned_ = bench::runProgram(oc.node, {skill + "/scripts/audit.js", page, "--out", out.path("a")}, opts);
  EXPECT_EQ(unsigned_.exitCode, 1) << unsigned_;
  EXPECT_EQ(unsigned_.out, "") << unsigned_;
  EXPECT_THAT(unsigned_.err, StartsWith("[vandu-lighthouse] Error: the audit ended on the sign-in page " + site.url() +
                                        "/login?next=%2Fapps%2Fshop%2F, not " + page + " (the page is private)\n"))
      << unsigned_;
  EXPECT_EQ(bench::runProgram("ls", {"-A", out.path("a")}).out, "");

  // Signed in with the URL it is handed: the app's own page is audited, and the ticket never shows.
  const std::string ticket = "ticket-" + std::string(40, 't');
  opts.env["VANDU_LIGHTHOUSE_SIGNIN_URL"] = site.url() + "/_sso/consume?t=" + ticket + "&return=%2Fapps%2Fshop%2F";
  RunResult r = bench::runProgram(oc.node, {skill + "/scripts/audit.js", page, "--out", out.path("b")}, opts);
  ASSERT_EQ(r.exitCode, 0) << r;
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["url"], page);
  EXPECT_EQ(site.count("GET", "/_sso/consume"), 1u);
  EXPECT_EQ(site.last("GET", "/_sso/consume").param("t"), ticket);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(ticket)));
  EXPECT_THAT(bench::readFile(summary["files"]["json"].get<std::string>()), Not(HasSubstr(ticket)));
  EXPECT_TRUE(bench::fileExists(summary["files"]["pdf"].get<std::string>()));
}

}  // namespace
}  // namespace vandu::commands
