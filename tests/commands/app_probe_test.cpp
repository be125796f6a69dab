// `vandu app probe`: the group's children, and `internal` and `external` against local servers
// (the app's port from its unit, the domain from ~/.vandu/domain, HTTPS with a test CA).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "support/app_fixture.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using bench::RunResult;
using ::testing::EndsWith;

// Milliseconds vary from run to run: "  12ms  " and "\"time_ms\": 12" read as N.
std::string probeTimesAsN(std::string s) {
  // The text form has its digits before the marker and the JSON form has them after it, so the
  // scan for digits runs backwards for one and forwards for the other. The leading quote of the
  // marker tells the two apart.
  for (const std::string& marker : {std::string("ms  "), std::string("\"time_ms\": ")}) {
    bool json = marker[0] == '"';
    for (size_t at = 0; (at = s.find(marker, at)) != std::string::npos;) {
      size_t digitsEnd = json ? at + marker.size() : at;
      size_t digitsStart = digitsEnd;
      if (json) {
        while (digitsEnd < s.size() && isdigit(static_cast<unsigned char>(s[digitsEnd]))) ++digitsEnd;
      } else {
        while (digitsStart > 0 && isdigit(static_cast<unsigned char>(s[digitsStart - 1]))) --digitsStart;
      }
      // A marker with no digits beside it is left as it stands, so ordinary text ending in "ms  "
      // is not changed.
      if (digitsEnd > digitsStart) s.replace(digitsStart, digitsEnd - digitsStart, "N");
      // In "12ms  " the N replaces "12", so digitsStart + 1 is the "m" and adding the marker's
      // four characters lands just behind it. In JSON the same sum lands beyond the number. The
      // position grows on each round, and once it passes the end of the string find() returns npos
      // and the loop stops.
      at = digitsStart + 1 + marker.size();
    }
  }
  return s;
}

TEST(AppProbe, ChildrenInOrder) {
  auto probe = newAppProbeCmd();
  std::vector<std::string> names;
  for (const auto& c : probe->children()) names.push_back(c->name());
  // Comparing the whole vector fixes both the set of children and their order, so a new child has
  // to be added here at its place.
  EXPECT_EQ(names, (std::vector<std::string>{"internal", "external", "assets", "browser", "mobile", "e2e"}));
}

TEST(AppProbe, InternalAndExternal) {
  // One server is the app's process (its port in the units) and the service API; another one,
  // over HTTPS, is the instance's web front.
  FakeAPI app;
  // The Location is relative on purpose: the expected output shows it resolved against the
  // requested URL, as base + "/login".
  app.on("GET", "/x", Reply{.status = 302, .body = "", .contentType = "text/html", .headers = {{"Location", "/login"}}});
  app.on("GET", "/body", Reply::text(200, "abcdef"));
  app.on("GET", "/", Reply::text(200, "home"));
  app.on("GET", "/health", Reply::text(200, "ok"));
  app.on("GET", "/deep/path", Reply::text(500, "boom\n", "text/plain"));
  FakeAPI front({.https = true});
  front.on("GET", "/apps/shop/", Reply{.status = 302, .body = "", .contentType = "text/html",
                                       .headers = {{"Location", "/login/?return=/apps/shop/"}}});
  CliRunner cli(app);
  // The front's certificate comes from a test CA, so the command has to be pointed at that CA
  // before the HTTPS request can succeed.
  cli.options().env["SSL_CERT_FILE"] = front.caFile();
  bench::layDownApp(cli.home(), "shop", app.port());
  std::string p = std::to_string(app.port());
  // The blanks after the port must be dropped when the unit is read; the "trail" case then reaches
  // the same server as "shop".
  cli.home().write(".config/systemd/user/trail.service", "[Service]\nEnvironment=PORT=" + p + "   \n");
  // With two PORT lines the first one wins. If the last one won, the request would go to port 1
  // and miss the fake server.
  cli.home().write(".config/systemd/user/two.service", "Environment=PORT=" + p + "\nEnvironment=PORT=1\n");
  // This unit and the quoted one mark the limits of the parser: an indented line and a quoted
  // assignment both count as no PORT directive.
  cli.home().write(".config/systemd/user/indent.service", "  Environment=PORT=" + p + "\n");
  cli.home().write(".config/systemd/user/quoted.service", "Environment=\"PORT=" + p + "\"\n");
  cli.home().write(".config/systemd/user/down.service",
                   "Environment=PORT=" + std::to_string(bench::freeLoopbackPort()) + "\n");
  std::string base = "http://127.0.0.1:" + p;
  std::string frontURL = "https://127.0.0.1:" + std::to_string(front.port());
  // The domain carries the front's port because the URL is built from this text as it stands; the
  // line end is trimmed.
  cli.home().write(".vandu/domain", "127.0.0.1:" + std::to_string(front.port()) + "\n");
  auto unit = [&](const std::string& name) { return cli.home().path(".config/systemd/user/" + name + ".service"); };

  struct ProbeCase {
    std::vector<std::string> args;
    int exit;
    std::string out;  // with milliseconds as N
    std::string err;  // the end of standard error
  };
  // The rows cover how arguments become a URL: "x" gains its leading slash, an empty or absent
  // path becomes "/", blanks around the app name are dropped, and a query string is kept. An HTTP
  // 500 still exits with 0, since the probe got its answer. A --body-max of 3 cuts "abcdef" to
  // "abc", and 0 prints no body at all.
  const ProbeCase cases[] = {
      {{"internal", "shop", "x"}, 0, "✓ HTTP 302  Nms  " + base + "/x\n→ " + base + "/login\n", ""},
      {{"internal", " shop ", "health"}, 0, "✓ HTTP 200  Nms  " + base + "/health\nok\n", ""},
      {{"internal", "shop", ""}, 0, "✓ HTTP 200  Nms  " + base + "/\nhome\n", ""},
      {{"internal", "trail"}, 0, "✓ HTTP 200  Nms  " + base + "/\nhome\n", ""},
      {{"internal", "two", "/deep/path?q=1"}, 0, "! HTTP 500  Nms  " + base + "/deep/path?q=1\nboom\n\n", ""},
      {{"internal", "shop", "body", "--body-max", "3", "-o", "json"}, 0,
       "{\n  \"body\": \"abc\",\n  \"content_type\": \"text/plain; charset=utf-8\",\n  \"location\": \"\",\n"
       "  \"status\": 200,\n  \"time_ms\": N,\n  \"url\": \"" + base + "/body\"\n}\n", ""},
      {{"internal", "shop", "body", "--body-max", "0"}, 0, "✓ HTTP 200  Nms  " + base + "/body\n", ""},
      {{"internal", "indent"}, 1, "", "no PORT directive found in " + unit("indent") + "\n"},
      {{"internal", "quoted"}, 1, "", "no PORT directive found in " + unit("quoted") + "\n"},
      {{"internal", "gone"}, 1, "",
       "read unit " + unit("gone") + ": open " + unit("gone") + ": no such file or directory\n"},
      {{"internal", "Shop"}, 1, "",
       "invalid app name \"Shop\" (lowercase letters, digits, hyphens; must start with a letter)\n"},
      {{"internal", "shop", "a", "b"}, 1, "", "accepts between 1 and 2 arg(s), received 3\n"},
      {{"external", "shop"}, 0,
       "✓ HTTP 302  Nms  " + frontURL + "/apps/shop/\n→ " + frontURL + "/login/?return=/apps/shop/\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"app", "probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(probeTimesAsN(r.out), c.out);
    // An empty expected text matches any ending, so the rows that succeed make no claim about
    // standard error.
    EXPECT_THAT(r.err, EndsWith(c.err));
  }
  // Redirects are reported, never followed.
  EXPECT_EQ(app.count("GET", "/login"), 0u);
  EXPECT_EQ(front.count("GET", "/login/"), 0u);
  // One run sends one request: the "x" row is the single place that asks for this path.
  EXPECT_EQ(app.count("GET", "/x"), 1u);

  // No answer: only error, time_ms and url, and still exit 0.
  RunResult down = cli.run({"app", "probe", "internal", "down", "-o", "json"});
  ASSERT_EQ(down.exitCode, 0) << down;
  auto doc = down.json();
  // The count rules out further keys such as status or body, which a request without a response
  // cannot fill.
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_THAT(doc["error"].get<std::string>(), ::testing::StartsWith("Get \"http://127.0.0.1:"));
  EXPECT_TRUE(doc["time_ms"].is_number_integer());
  EXPECT_THAT(doc["url"].get<std::string>(), ::testing::StartsWith("http://127.0.0.1:"));
  RunResult downText = cli.run({"app", "probe", "internal", "down"});
  EXPECT_EQ(downText.exitCode, 0);
  EXPECT_EQ(downText.out, "");
  // The unit has not changed between the two runs, so the URL taken from the JSON result also fits
  // the text form. There the failure goes to standard error and standard output stays empty.
  EXPECT_THAT(downText.err, ::testing::HasSubstr("✗ " + doc["url"].get<std::string>() + ": Get "));

  // The domain file: empty gives a URL without host, which fails inside the result; missing is
  // the command's error.
  cli.home().write(".vandu/domain", "\n");
  RunResult empty = cli.run({"app", "probe", "external", "shop", "-o", "json"});
  EXPECT_EQ(empty.exitCode, 0) << empty;
  EXPECT_EQ(probeTimesAsN(empty.out),
            "{\n  \"error\": \"Get \\\"https:///apps/shop/\\\": http: no Host in request URL\",\n  \"time_ms\": N,\n"
            "  \"url\": \"https:///apps/shop/\"\n}\n");
  std::filesystem::remove(cli.home().path(".vandu/domain"));
  RunResult missing = cli.run({"app", "probe", "external", "shop"});
  // Without the file no URL can be formed, so this is a failure of the command with exit 1, unlike
  // the empty domain above, which is reported as a probe result with exit 0.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, EndsWith("read ~/.vandu/domain: open " + cli.home().path(".vandu/domain") +
                                    ": no such file or directory\n"));
}

}  // namespace
}  // namespace vandu::commands
