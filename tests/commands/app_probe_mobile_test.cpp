// `vandu app probe mobile` with the real Debian Chromium against pages of a TLS fake, inside a
// sandbox whose /tmp is checked afterwards: the exact report of a page with every kind of finding
// at two widths, the 1-pixel overflow tolerance, the app-name form and a URL with a path argument,
// a width whose page never loads. The bench's $TMPDIR is long enough that the browser's singleton
// socket would not fit under a profile there: the page runs must start all the same.
#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

std::string tinyPNG() {
  std::string out;
  std::vector<unsigned char> px(4 * 4 * 3, 90);
  stbi_write_png_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &out, 4, 4, 3, px.data(), 4 * 3);
  return out;
}

const char* kMobileHead = "<!doctype html><html><head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                          "<style>body{margin:0}</style></head><body>";

bool mobileProcessesUse(const std::string& dir) { return runProgram("pgrep", {"-f", "--", dir}).exitCode == 0; }

struct MobileBench {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  FakeAPI site{FakeAPI::Options{.https = true, .sandbox = &box}};
  CliRunner cli{api};
  TempDir tmp{"mobile-probe-temporary-files"};
  std::string host;
  MobileBench() {
    cli.options().inSandbox = &box;
    host = "127.0.0.1:" + std::to_string(site.port());
    cli.home().write(".vandu/domain", host + "\n");
    cli.options().env["TMPDIR"] = tmp.path();
    cli.options().env["NO_COLOR"] = "1";
    cli.options().timeout = std::chrono::seconds(240);
    site.on("GET", "/img/real.png", Reply::text(200, tinyPNG(), "image/png"));
    site.on("GET", "/m/style.css", Reply{.status = 302, .body = "", .contentType = "text/plain",
                                         .headers = {{"Location", "/login?next=/m/style.css"}}});
    site.on("GET", "/login", Reply::text(200, "<p>sign in</p>", "text/html"));
    site.on("GET", "/m/pic.png", Reply{.status = 302, .body = "", .contentType = "text/plain",
                                       .headers = {{"Location", "/img/real.png"}}});
    site.on("GET", "/m/bad",
            Reply::text(200,
                        "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/m/style.css\">"
                        "<style>body{margin:0}</style></head><body>"
                        "<div style=\"width:100px;height:50px\"><img src=\"/img/real.png\" "
                        "style=\"width:150px;height:20px;display:block\"></div>"
                        "<div style=\"width:100px;height:50px;overflow:hidden\"><img src=\"/img/real.png\" "
                        "style=\"width:300px;height:20px;display:block\"></div>"
                        "<img src=\"/m/pic.png\" width=\"10\" height=\"10\">"
                        "<img src=\"/m/missing.png\" width=\"20\" height=\"20\" alt=\"\">"
                        "<img src=\"/m/missing.png\" width=\"20\" height=\"20\" alt=\"\">"
                        "<button id=\"tiny\" style=\"width:10px;height:10px;padding:0;border:0\">x</button>"
                        // A link inside running text: no tap target of its own, however small.
                        "<p style=\"font-size:6px\">see <a href=\"/m/more\">more</a></p>"
                        "</body></html>",
                        "text/html"));
    site.on("GET", "/m/hang", Reply{.status = 200, .body = "<p>late</p>", .contentType = "text/html",
                                    .delay = std::chrono::seconds(20)});
    site.on("GET", "/apps/shop/",
            Reply::text(200, std::string(kMobileHead) + "<div style=\"width:321px;height:10px\"></div></body></html>",
                        "text/html"));
    site.on("GET", "/m/plus2",
            Reply::text(200,
                        std::string(kMobileHead) +
                            "<div id=\"wide\" class=\"a b c\" style=\"width:322px;height:10px\"></div></body></html>",
                        "text/html"));
  }
  ~MobileBench() {
    bench::pollUntil([&] { return !mobileProcessesUse(tmp.path()); }, std::chrono::seconds(3), std::chrono::milliseconds(100));
    EXPECT_FALSE(mobileProcessesUse(tmp.path())) << "a probe browser was left running";
    EXPECT_EQ(runProgram("ls", {"-A", tmp.path()}).out, "") << "a probe profile was left behind";
    for (const auto& e : std::filesystem::directory_iterator(box.path("/tmp"))) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name.rfind("org.chromium", 0) != 0 && name.rfind("vandu-tmp-", 0) != 0) << e.path();
    }
  }
  std::string url(const std::string& path) const { return "https://" + host + path; }
};

// The lines of a report between its heading and its closing empty line.
std::vector<std::string> reportLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < out.size()) {
    size_t nl = out.find('\n', from);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

bool chromiumForMobile() { return ::access("/usr/bin/chromium", X_OK) == 0; }

TEST(AppProbeMobile, EveryFindingAtTwoWidths) {
  VANDU_REQUIRE_SANDBOX();
  if (!chromiumForMobile()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  MobileBench b;
  const std::string url = b.url("/m/bad");
  auto r = b.cli.run({"app", "probe", "mobile", url, "--viewports", "320,,375px", "--tap-min", "12", "--timeout", "90"});
  EXPECT_EQ(r.exitCode, 1) << r;
  auto lines = reportLines(r.out);
  ASSERT_EQ(lines.size(), 18u) << r.out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "  MOBILE AUDIT — " + url);
  EXPECT_EQ(lines[2], "  ❌ FAIL (12 errors, 2 warnings)");
  for (int w : {320, 375}) {
    const std::string p = "[" + std::to_string(w) + "px] ";
    const size_t at = w == 320 ? 3 : 9;
    EXPECT_EQ(lines[at], "   ✗ " + p + "<img> spills 50px out of div (…" + b.url("/img/real.png") + ")");
    EXPECT_EQ(lines[at + 1], "   ✗ " + p + "broken image (naturalWidth=0): …" + b.url("/m/missing.png"));
    EXPECT_EQ(lines[at + 2], "   ✗ " + p + "broken image (naturalWidth=0): …" + b.url("/m/missing.png"));
    // What the asset listener caught, each failed asset once per width; the image redirected
    // elsewhere than a login page is not among them.
    EXPECT_THAT((std::vector<std::string>{lines[at + 3], lines[at + 4]}),
                UnorderedElementsAre("   ✗ " + p + "Stylesheet 302 →/login?next=/m/style.css: …" + b.url("/m/style.css"),
                                     "   ✗ " + p + "Image 404: …" + b.url("/m/missing.png")));
    EXPECT_EQ(lines[at + 5], "   ✗ " + p + "missing/!mobile <meta viewport> (content=\"\")");
    EXPECT_EQ(lines[w == 320 ? 15 : 16], "   ! " + p + "1 tap target(s) < 12px (e.g. button#tiny[10x10])");
  }
  EXPECT_EQ(lines[17], "");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(AppProbeMobile, OverflowToleranceNameAndURLForms) {
  VANDU_REQUIRE_SANDBOX();
  if (!chromiumForMobile()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  MobileBench b;
  // One pixel wider than the viewport passes (the app-name form).
  auto r = b.cli.run({"app", "probe", "mobile", " shop ", "--viewports", "320", "--timeout", "90"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "\n  MOBILE AUDIT — " + b.url("/apps/shop/") + "\n✓ PASS (0 errors, 0 warnings)\n\n");

  // Two pixels fail, naming the widest element; a path after a URL is ignored.
  r = b.cli.run({"app", "probe", "mobile", b.url("/m/plus2"), "ignored/path", "--viewports", "320", "--timeout", "90"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "\n  MOBILE AUDIT — " + b.url("/m/plus2") +
                       "\n  ❌ FAIL (1 errors, 0 warnings)\n"
                       "   ✗ [320px] horizontal overflow +2px (page wider than viewport 320) — widest: div#wide.a.b "
                       "(right 322)\n\n");
  EXPECT_EQ(b.site.count("GET", "/m/plus2"), 1u);

  // A width whose page never loads gives one error line for that width.
  r = b.cli.run({"app", "probe", "mobile", b.url("/m/hang"), "--viewports", "320", "--timeout", "2"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "\n  MOBILE AUDIT — " + b.url("/m/hang") +
                       "\n  ❌ FAIL (1 errors, 0 warnings)\n   ✗ [320px] probe failed to load: deadline exceeded\n\n");

  // Bad names are refused before any browser starts.
  r = b.cli.run({"app", "probe", "mobile", "Shop"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("invalid app name"));
}

// A private app: its page (400 pixels wide) with the session cookie the sign-in sets, else a
// redirect to the sign-in page (which itself would pass). Signed in, every width audits the app
// with a ticket of its own; when signing in fails, every width says it reached the sign-in page.
TEST(AppProbeMobile, APrivateAppIsAuditedSignedInOrTheSignInPageIsNamed) {
  VANDU_REQUIRE_SANDBOX();
  if (!chromiumForMobile()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  if (runProgram("sh", {"-c", "command -v certutil"}).exitCode != 0) GTEST_SKIP() << "certutil (libnss3-tools) is missing";
  MobileBench b;
  b.site.on("GET", "/apps/priv/", [](const RecordedRequest& req) {
    if (req.header("Cookie").find("vandu_session=ok") != std::string::npos) {
      return Reply::text(200, std::string(kMobileHead) + "<div style=\"width:400px;height:10px\"></div></body></html>",
                         "text/html");
    }
    return Reply{.status = 302, .body = "", .contentType = "text/html",
                 .headers = {{"Location", "/login/?return=%2Fapps%2Fpriv%2F"}}};
  });
  b.site.on("GET", "/login/", Reply::text(200, std::string(kMobileHead) + "<p>sign in</p></body></html>", "text/html"));
  b.site.on("GET", "/_sso/consume", [](const RecordedRequest& req) {
    return Reply{.status = 302, .body = "", .contentType = "text/plain",
                 .headers = {{"Set-Cookie", "vandu_session=ok; Path=/; HttpOnly; Secure"},
                             {"Location", req.param("return")}}};
  });
  const std::string app = b.url("/apps/priv/");

  // No sign-in secret: the ticket cannot be minted, and the audit names the sign-in page.
  auto r = b.cli.run({"app", "probe", "mobile", "priv", "--viewports", "320,375", "--timeout", "90"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "\n  MOBILE AUDIT — " + app + "\n  ❌ FAIL (2 errors, 0 warnings)\n" +
                       "   ✗ [320px] the page is the sign-in page " + b.url("/login/?return=%2Fapps%2Fpriv%2F") +
                       ", not the app\n" +
                       "   ✗ [375px] the page is the sign-in page " + b.url("/login/?return=%2Fapps%2Fpriv%2F") +
                       ", not the app\n\n");
  EXPECT_THAT(r.err, HasSubstr("! sso mint failed: "));

  // Signed in (the browser trusts the site's CA through the home's NSS store): the app itself.
  b.cli.home().write(".vandu/sso-secret", std::string(48, 'k'), 0600);
  const std::string nss = b.cli.home().path(".pki/nssdb");
  std::filesystem::create_directories(nss);
  ASSERT_EQ(runProgram("certutil", {"-d", "sql:" + nss, "-N", "--empty-password"}).exitCode, 0);
  ASSERT_EQ(runProgram("certutil", {"-d", "sql:" + nss, "-A", "-t", "C,,", "-n", "t", "-i", b.site.caFile()}).exitCode, 0);
  r = b.cli.run({"app", "probe", "mobile", "priv", "--viewports", "320,375", "--timeout", "90"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "\n  MOBILE AUDIT — " + app + "\n  ❌ FAIL (2 errors, 0 warnings)\n" +
                       "   ✗ [320px] horizontal overflow +80px (page wider than viewport 320) — widest: div (right 400)\n" +
                       "   ✗ [375px] horizontal overflow +25px (page wider than viewport 375) — widest: div (right 400)\n\n");
  EXPECT_EQ(b.site.count("GET", "/_sso/consume"), 2u);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("_sso")));
}

}  // namespace
}  // namespace vandu::commands
