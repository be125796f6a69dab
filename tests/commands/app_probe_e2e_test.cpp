// `vandu app probe e2e`: a plan run with the real Debian Chromium against a fixture app served on
// the port its unit names (forms, labels, placeholders, buttons, a page that throws, a page that
// fails only on its first load, a 502 under the app, a fixed banner), the checks that come before
// any browser starts, a browser that cannot start, a wait cut at the run's deadline, and the text
// report rendered in-process from a record.
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "commands/app/app_probe_e2e.hpp"
#include "support/app_fixture.hpp"
#include "support/bench.hpp"
#include "run_fixture.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using bench::RunResult;
using ::testing::HasSubstr;

bool e2eHaveChromium() { return ::access("/usr/bin/chromium", X_OK) == 0; }

Reply e2eHTML(const std::string& body) {
  return Reply::text(200, "<!doctype html><html><head><meta charset=\"utf-8\"><base href=\"/apps/shop/\"></head><body>" +
                              body + "</body></html>",
                     "text/html; charset=utf-8");
}

// The shop app on the port of its unit file, with the pages the scenarios visit.
struct E2EShop {
  FakeAPI app;     // the app's own process (and the service API the tool starts with)
  FakeAPI other;   // another origin
  CliRunner cli{app};
  E2EShop() {
    cli.options().env["NO_COLOR"] = "1";
    cli.options().timeout = std::chrono::seconds(240);
    bench::layDownApp(cli.home(), "shop", app.port());
    other.on("GET", "/boom.png", Reply::text(500, "down", "text/plain"));
    const std::string mirror =
        "<pre id=\"out\"></pre><script>"
        "const out = document.getElementById('out');"
        "document.addEventListener('change', (e) => {"
        " const v = e.target.value;"
        " out.textContent = e.target.dataset.test === 'note'"
        "   ? (v === 'say \"hi\" \\\\ back\\nslash' ? 'note ok' : 'note bad')"
        "   : e.target.dataset.test + '=' + v; });"
        "</script>";
    app.on("GET", "/apps/shop/",
           e2eHTML("<h1>Shop</h1>"
                   "<label for=\"nope\">Email</label>"
                   "<label>Your email <input data-test=\"email2\"></label>"
                   "<label for=\"gone\">Phone</label>"
                   "<input data-test=\"phone\" placeholder=\"Phone number\">"
                   "<textarea data-test=\"note\"></textarea>"
                   "<button onclick=\"document.getElementById('out').textContent='added'\">Add To CART now</button>"
                   "<form onsubmit=\"event.preventDefault();document.getElementById('out').textContent='ordered'\">"
                   "<input type=\"submit\" value=\"Place Order\"></form>"
                   "<div data-test=\"cart\">Cart (0)</div>"
                   "<div data-test=\"banner\" style=\"position:fixed;top:0;left:0\">Sale!</div>"
                   "<div data-test=\"flat\" style=\"height:0;overflow:hidden\">flat text</div>" +
                   mirror));
    app.on("GET", "/apps/shop/late",
           e2eHTML("<p>waiting</p><script>setTimeout(() => { const p = document.createElement('p');"
                   " p.textContent = 'Late ARRIVAL'; document.body.append(p); }, 1000);</script>"));
    app.on("GET", "/apps/shop/warn", e2eHTML("<p>warned</p><script>console.warn('careful', 42)</script>"));
    app.on("GET", "/apps/shop/logs", e2eHTML("<p>logged</p><script>console.error('bad thing')</script>"));
    app.on("GET", "/apps/shop/throws", e2eHTML("<p>thrown page</p><script>throw new Error('boom at load')</script>"));
    app.onSequence("GET", "/apps/shop/flaky", {e2eHTML("<p>warming up</p>"), e2eHTML("<p>Ready</p>")});
    app.on("GET", "/apps/shop/bad-api",
           e2eHTML("<p>api page</p><img src=\"/apps/shop/api/broken\"><img src=\"/apps/shop/api/missing\">"
                   "<img src=\"" + other.url() + "/boom.png\">"));
    app.on("GET", "/apps/shop/api/broken", Reply::text(502, "bad gateway", "text/plain"));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(app.port()) + "/apps/shop"; }
  std::string writePlan(const std::string& yaml) {
    cli.home().write("apps/shop/e2e/plan.yaml", yaml);
    return cli.home().path("apps/shop/e2e/plan.yaml");
  }
};

const nlohmann::json* e2eScenarioNamed(const nlohmann::json& rec, const std::string& name) {
  for (const auto& s : rec["scenarios"]) {
    if (s["name"] == name) return &s;
  }
  return nullptr;
}
const nlohmann::json* e2eFailureNamed(const nlohmann::json& rec, const std::string& name) {
  for (const auto& f : rec["failures"]) {
    if (f["scenario"] == name) return &f;
  }
  return nullptr;
}

TEST(AppProbeE2E, RunsThePlanAgainstTheAppAndReportsEveryScenario) {
  if (!e2eHaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  E2EShop shop;
  shop.writePlan(
      "version: 1\n"
      "scenarios:\n"
      "  - name: forms\n"
      "    steps:\n"
      "      - fill_label: {label: EMAIL, value: ann@example.com}\n"
      "      - expect_text: email2=ann@example.com\n"
      "      - fill_label: {label: phone, value: '555'}\n"
      "      - expect_text: phone=555\n"
      "      - fill: {test: note, value: \"say \\\"hi\\\" \\\\ back\\nslash\"}\n"
      "      - expect_text: note ok\n"
      "      - click_text: add to cart\n"
      "      - expect_text: added\n"
      "      - click_text: place order\n"
      "      - expect_text: ordered\n"
      "      - expect_visible: cart\n"
      "  - name: late text\n"
      "    steps:\n"
      "      - visit: late\n"
      "      - expect_text: late arrival\n"
      "  - name: fixed banner\n"
      "    steps:\n"
      "      - expect_text: sale!\n"
      "      - expect_visible: banner\n"
      "  - name: warnings only\n"
      "    steps:\n"
      "      - visit: /warn\n"
      "      - expect_text: warned\n"
      "  - name: throws\n"
      "    steps:\n"
      "      - visit: /throws\n"
      "      - expect_text: thrown page\n"
      "  - name: flaky\n"
      "    steps:\n"
      "      - visit: /flaky\n"
      "      - expect_text: ready\n"
      "  - name: console error\n"
      "    steps:\n"
      "      - visit: /logs\n"
      "      - expect_text: logged\n"
      "  - name: zero height\n"
      "    steps:\n"
      "      - expect_visible: flat\n"
      "  - name: bad api\n"
      "    steps:\n"
      "      - visit: /bad-api\n"
      "      - expect_text: api page\n"
      "      - wait_ms: 300\n");
  // A step that must pass gets its time however busy the machine is; the steps that must fail
  // wait out the same limit, so it grows with the machine rather than making a pass a retry.
  const std::string stepTimeout = std::to_string(bench::scaled(std::chrono::seconds(3)).count());
  RunResult r = shop.cli.run({"app", "probe", "e2e", "shop", "--step-timeout", stepTimeout, "-o", "json"});
  ASSERT_EQ(r.exitCode, 1) << r;
  nlohmann::json rec = r.json();
  const std::string base = shop.base();
  EXPECT_EQ(rec["url"], base + "/");
  EXPECT_EQ(rec["app"], "shop");
  EXPECT_EQ(rec["plan"], 9);
  ASSERT_EQ(rec["scenarios"].size(), 9u) << rec.dump(2);

  auto sc = [&](const std::string& name) {
    const nlohmann::json* s = e2eScenarioNamed(rec, name);
    EXPECT_NE(s, nullptr) << name;
    return s ? *s : nlohmann::json::object();
  };
  // Forms: labels past a missing `for`, placeholders, a value with quote, backslash and newline,
  // buttons and a submit input found by their text in any case, a visible element.
  EXPECT_TRUE(sc("forms")["passed"]) << sc("forms").dump(2);
  EXPECT_FALSE(sc("forms")["retried"]);
  EXPECT_EQ(sc("forms")["steps"].size(), 11u);
  EXPECT_EQ(sc("forms")["steps"][4]["value"], "note=\"say \\\"hi\\\" \\\\ back\\nslash\"");
  EXPECT_FALSE(sc("forms")["steps"][0].contains("error"));
  // Text that appears a second after the step began.
  EXPECT_TRUE(sc("late text")["passed"]) << sc("late text").dump(2);
  EXPECT_FALSE(sc("late text")["retried"]);
  // Warnings alone pass and are listed.
  EXPECT_TRUE(sc("warnings only")["passed"]) << sc("warnings only").dump(2);
  EXPECT_EQ(sc("warnings only")["console_errors"],
            nlohmann::json::parse(R"([{"level":"warning","text":"careful 42"}])"));
  // Fails on its first load only: passes on the retry, no failure record.
  EXPECT_TRUE(sc("flaky")["passed"]) << sc("flaky").dump(2);
  EXPECT_TRUE(sc("flaky")["retried"]);
  EXPECT_EQ(shop.app.count("GET", "/apps/shop/flaky"), 2u);
  EXPECT_EQ(e2eFailureNamed(rec, "flaky"), nullptr);

  ASSERT_EQ(rec["failures"].size(), 5u) << rec["failures"].dump(2);
  // One console error alone fails a scenario whose steps passed.
  const nlohmann::json* logged = e2eFailureNamed(rec, "console error");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ((*logged)["error"], "assertions passed but 1 console error(s) fired during the run");
  EXPECT_EQ((*logged)["console_errors"], nlohmann::json::parse(R"([{"level":"error","text":"bad thing"}])"));
  // An element of no height is not visible.
  const nlohmann::json* flat = e2eFailureNamed(rec, "zero height");
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ((*flat)["error"], "expected element [data-test=\"flat\"] not visible");
  // A fixed-position element has no offset parent: not visible.
  const nlohmann::json* fixed = e2eFailureNamed(rec, "fixed banner");
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ((*fixed)["step_index"], 1);
  EXPECT_EQ((*fixed)["action"], "expect_visible");
  EXPECT_EQ((*fixed)["value"], "banner");
  EXPECT_EQ((*fixed)["error"], "expected element [data-test=\"banner\"] not visible");
  EXPECT_EQ((*fixed)["page_url"], base + "/");
  EXPECT_THAT((*fixed)["page_text"].get<std::string>(), HasSubstr("Shop"));
  EXPECT_TRUE(sc("fixed banner")["retried"]);
  EXPECT_EQ(sc("fixed banner")["steps"][1]["error"], (*fixed)["error"]);
  // Steps pass while the page throws: a runtime failure.
  const nlohmann::json* thrown = e2eFailureNamed(rec, "throws");
  ASSERT_NE(thrown, nullptr);
  EXPECT_EQ((*thrown)["step_index"], -1);
  EXPECT_EQ((*thrown)["action"], "runtime");
  EXPECT_EQ((*thrown)["value"], "");
  EXPECT_EQ((*thrown)["error"], "assertions passed but 1 uncaught exception(s) fired during the run");
  ASSERT_EQ((*thrown)["page_errors"].size(), 1u);
  EXPECT_THAT((*thrown)["page_errors"][0]["text"].get<std::string>(), HasSubstr("boom at load"));
  EXPECT_EQ((*thrown)["page_text"], "");
  // A 502 under the base URL counts; the 404 and the other origin's 500 do not.
  const nlohmann::json* bad = e2eFailureNamed(rec, "bad api");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ((*bad)["error"], "assertions passed but 1 5xx response(s) fired during the run");
  EXPECT_EQ((*bad)["network_failures"],
            (nlohmann::json::array({{{"status", 502}, {"url", base + "/api/broken"}}})));
  EXPECT_GE(shop.other.count("GET", "/boom.png"), 1u);
}

TEST(AppProbeE2E, RefusesABadPlanBeforeAnyBrowserStarts) {
  E2EShop shop;
  // A "browser" that only notes that it was started.
  shop.cli.bin().addScript("fake-chromium", "touch \"$HOME/browser-started\"; exit 1");
  const std::string plan = shop.writePlan("scenarios:\n  - name: a\n    steps:\n      - {visit: /, click: go}\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"shop"}, "plan " + plan + ": scenario \"a\" step 1 has multiple actions [visit click] — only one verb per step"},
      {{" shop ", "--plan", shop.cli.home().path("none.yaml")},
       "read plan " + shop.cli.home().path("none.yaml") + ": open " + shop.cli.home().path("none.yaml") +
           ": no such file or directory"},
      {{"Bad Name"}, "invalid"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"app", "probe", "e2e"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--chromium", shop.cli.bin().dir() + "/fake-chromium"});
    RunResult r = shop.cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << r;
    EXPECT_EQ(r.out, "") << r;
  }
  // A good plan but no unit for the app: the port's error, still before any browser.
  shop.writePlan("scenarios:\n  - name: a\n    steps:\n      - visit: /\n");
  ::unlink(shop.cli.home().path(".config/systemd/user/shop.service").c_str());
  RunResult r = shop.cli.run({"app", "probe", "e2e", "shop", "--chromium", shop.cli.bin().dir() + "/fake-chromium"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("read unit ")) << r;
  EXPECT_FALSE(shop.cli.home().exists("browser-started"));
}

TEST(AppProbeE2E, ABrowserThatCannotStartGivesOnlyTheErrorRecord) {
  E2EShop shop;
  shop.writePlan("scenarios:\n  - name: a\n    steps:\n      - visit: /\n");
  RunResult r = shop.cli.run({"app", "probe", "e2e", "shop", "--chromium", "/nonexistent/chromium", "-o", "json"});
  EXPECT_EQ(r.exitCode, 1) << r;
  nlohmann::json rec = r.json();
  EXPECT_EQ(rec.size(), 3u) << rec.dump(2);
  EXPECT_EQ(rec["url"], shop.base() + "/");
  EXPECT_EQ(rec["app"], "shop");
  EXPECT_THAT(rec["error"].get<std::string>(), ::testing::StartsWith("browser launch failed: "));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("browser launch failed"))) << r;
  // The text report: the error line alone, on standard error.
  r = shop.cli.run({"app", "probe", "e2e", "shop", "--chromium", "/nonexistent/chromium"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("✗ " + shop.base() + "/ — browser launch failed: ")) << r;
  const std::string warning = "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  std::string report = r.err.rfind(warning, 0) == 0 ? r.err.substr(warning.size()) : r.err;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << r;
}

TEST(AppProbeE2E, ALongWaitEndsAtTheRunsTimeout) {
  if (!e2eHaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  E2EShop shop;
  shop.writePlan(
      "scenarios:\n"
      "  - name: sleepy\n"
      "    steps:\n"
      "      - wait_ms: 3600000\n"
      "  - name: after\n"
      "    steps:\n"
      "      - expect_text: shop\n");
  auto start = std::chrono::steady_clock::now();
  // Long enough for a browser to start on a loaded machine (starts of over 10 s were seen).
  RunResult r = shop.cli.run({"app", "probe", "e2e", "shop", "--timeout", "30"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1) << r;
  // The wait held the run until its deadline, not an hour; every later browser command then
  // failed at once, the retries included.
  EXPECT_GE(took, std::chrono::milliseconds(29500));
  EXPECT_LT(took, bench::scaled(std::chrono::seconds(75)));
  EXPECT_THAT(r.out, HasSubstr("  ✗ sleepy — ")) << r;
  EXPECT_THAT(r.out, HasSubstr("  ✗ after — ")) << r;
  const std::string initFailed =
      "failed: scenario_init \"\"\n    error:  initial navigation failed: deadline exceeded\n";
  size_t first = r.out.find(initFailed);
  ASSERT_NE(first, std::string::npos) << r;
  EXPECT_NE(r.out.find(initFailed, first + 1), std::string::npos) << r;
  EXPECT_THAT(r.err, HasSubstr("✗ 2 scenario(s) failed:")) << r;
}

// Each scenario's outcome reaches standard error as the scenario ends: the first scenario's line
// is there before the browser asks for the second scenario's page. Standard output keeps the
// report alone.
TEST(AppProbeE2E, EachScenarioIsNamedOnStandardErrorAsItEnds) {
  if (!e2eHaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  E2EShop shop;
  shop.writePlan(
      "scenarios:\n"
      "  - name: first\n"
      "    steps:\n"
      "      - expect_text: shop\n"
      "  - name: second\n"
      "    steps:\n"
      "      - visit: /second\n"
      "      - expect_text: never shown\n");
  bench::TempDir dir("e2eprogress");
  const std::string errFile = dir.path("stderr");
  std::mutex mu;
  std::vector<std::string> errWhenSecondLoads;
  shop.app.on("GET", "/apps/shop/second", [&](const bench::RecordedRequest&) {
    std::lock_guard hold(mu);
    errWhenSecondLoads.push_back(bench::fileExists(errFile) ? bench::readFile(errFile) : "");
    return e2eHTML("<p>second page</p>");
  });
  // Standard error into a file the page's server reads while the run goes on.
  shop.cli.setProgram("/bin/sh");
  // A step time-out the first scenario meets on a loaded machine too (the second waits it out).
  const std::string stepTimeout = std::to_string(bench::scaled(std::chrono::seconds(3)).count());
  RunResult r = shop.cli.run({"-c", "exec \"$0\" \"$@\" 2>\"$E2E_ERR\"", VANDU_BIN, "app", "probe", "e2e", "shop",
                              "--step-timeout", stepTimeout},
                             [&](bench::RunOptions& o) { o.env["E2E_ERR"] = errFile; });
  EXPECT_EQ(r.exitCode, 1) << r;
  const std::string err = bench::readFile(errFile);
  {
    std::lock_guard hold(mu);
    ASSERT_EQ(errWhenSecondLoads.size(), 2u) << err;  // the scenario and its retry
    EXPECT_THAT(errWhenSecondLoads[0], ::testing::ContainsRegex("\n\\[1/2\\] ✓ first — [0-9]+ms\n$"));
  }
  // (After the warning about the fake service's plain HTTP.)
  EXPECT_THAT(err, ::testing::ContainsRegex("\n\\[1/2\\] ✓ first — [0-9]+ms\n\\[2/2\\] ✗ second — [0-9]+ms \\(retried\\)\n"))
      << err;
  EXPECT_THAT(err, HasSubstr("✗ 1 scenario(s) failed:"));
  // The report on standard output, without the progress lines.
  EXPECT_EQ(r.out.rfind("E2E run: " + shop.base() + "/ (", 0), 0u) << r.out;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\n  ✓ first — [0-9]+ms\n  ✗ second — [0-9]+ms \\(retried\\)\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("[1/2]")));
}

// A freshly scaffolded app, its files from the writers `app create` uses, served as the app's own
// port serves them: its page, scripts and icon, and its page again for every other path (the AI
// library's path included, which only the public front sends to the dashboard). The testing
// skill's example plan, on the scaffold's own elements: the library is answered as the front
// answers it, and the visit of a fragment (a same-document navigation) completes.
TEST(AppProbeE2E, AFreshScaffoldPassesTheSkillsExamplePlan) {
  VANDU_REQUIRE_SANDBOX();
  if (!e2eHaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  bench::Sandbox box;  // no network: the page's CDN links fail at once
  FakeAPI app({.sandbox = &box});
  CliRunner cli(app);
  cli.options().inSandbox = &box;
  cli.options().env["NO_COLOR"] = "1";
  cli.options().timeout = std::chrono::seconds(240);
  bench::layDownApp(cli.home(), "shop", app.port());
  auto file = [&](const std::string& name, const std::string& type) {
    return Reply::text(200, bench::readFile(cli.home().path("apps/shop/public/" + name)), type);
  };
  const Reply page = file("index.html", "text/html; charset=utf-8");
  for (const char* path : {"/apps/shop/", "/apps/shop/index.html", "/_/lib/vandu-ai.js", "/apps/shop/_/lib/vandu-ai.js"}) {
    app.on("GET", path, page);
  }
  app.on("GET", "/apps/shop/app.js", file("app.js", "application/javascript; charset=utf-8"));
  app.on("GET", "/apps/shop/router.js", file("router.js", "application/javascript; charset=utf-8"));
  app.on("GET", "/apps/shop/favicon.svg", file("favicon.svg", "image/svg+xml"));
  cli.home().write("apps/shop/e2e/plan.yaml",
                   "version: 1\n"
                   "scenarios:\n"
                   "  - name: open the app\n"
                   "    steps:\n"
                   "      - visit: /\n"
                   "      - expect_text: Shop\n"
                   "      - click: nav-add\n"
                   "      - visit: /#/items\n"
                   "      - expect_visible: menu-button\n");
  // Step times for a loaded machine.
  RunResult r = cli.run({"app", "probe", "e2e", "shop", "-o", "json", "--step-timeout", "20000", "--timeout", "200"});
  EXPECT_EQ(r.exitCode, 0) << r;
  nlohmann::json rec = r.json();
  ASSERT_EQ(rec["scenarios"].size(), 1u) << rec.dump(2);
  EXPECT_TRUE(rec["scenarios"][0]["passed"]) << rec.dump(2);
  EXPECT_FALSE(rec["scenarios"][0]["retried"]) << rec.dump(2);
  EXPECT_EQ(rec["scenarios"][0]["page_errors"], nlohmann::json::array()) << rec.dump(2);
  // The library never reached the app's port: the run answered it.
  EXPECT_EQ(app.count("GET", "/_/lib/vandu-ai.js"), 0u);
}

TEST(AppProbeE2E, TextReportOfARecord) {
  FakeAPI api;
  testfix::TestRun run(api);
  std::string longText = "line one\n" + std::string(400, 'x');
  nlohmann::json consoleFive = nlohmann::json::array();
  for (int i = 1; i <= 5; ++i) consoleFive.push_back({{"level", "error"}, {"text", "e" + std::to_string(i)}});
  nlohmann::json rec = {
      {"url", "http://127.0.0.1:3085/apps/shop/"},
      {"app", "shop"},
      {"plan", 2},
      {"duration_ms", 1234},
      {"scenarios",
       {{{"name", "home"}, {"passed", true}, {"retried", true}, {"duration_ms", 40}, {"steps", nlohmann::json::array()}},
        {{"name", "checkout"},
         {"passed", false},
         {"retried", true},
         {"duration_ms", 900},
         {"steps",
          {{{"action", "visit"}, {"value", "/cart"}, {"passed", true}, {"duration_ms", 5}},
           {{"action", "fill"}, {"value", "email=\"a\\\"b\""}, {"passed", false}, {"duration_ms", 7},
            {"error", "input not found: [data-test=\"email\"]"}}}}}}},
      {"failures",
       {{{"scenario", "checkout"},
         {"step_index", 1},
         {"action", "fill"},
         {"value", "email=\"a\\\"b\""},
         {"error", "input not found: [data-test=\"email\"]"},
         {"page_text", "  " + longText + "\n"},
         {"page_url", "http://127.0.0.1:3085/apps/shop/cart"},
         {"console_errors", consoleFive},
         {"page_errors", {{{"text", "TypeError: x is undefined"}, {"url", ""}}}},
         {"network_failures", {{{"url", "http://127.0.0.1:3085/apps/shop/api"}, {"status", 502}}}}}}},
  };
  renderE2E(run.ctx, rec);
  std::string page = "line one | " + std::string(400, 'x');
  page = page.substr(0, 300) + "…";
  EXPECT_EQ(run.out(),
            "E2E run: http://127.0.0.1:3085/apps/shop/ (1234ms, 2 scenarios)\n"
            "  ✓ home — 40ms (retried)\n"
            "  ✗ checkout — 900ms (retried)\n"
            "      ✓ visit /cart\n"
            "      ✗ fill email=\"a\\\"b\" — input not found: [data-test=\"email\"]\n"
            "\n"
            "\n"
            "  ▸ checkout\n"
            "    failed: fill \"email=\\\"a\\\\\\\"b\\\"\"\n"
            "    error:  input not found: [data-test=\"email\"]\n"
            "    url:    http://127.0.0.1:3085/apps/shop/cart\n"
            "    page:   " + page + "\n"
            "    page:    ! TypeError: x is undefined\n"
            "    console: [error] e1; [error] e2; [error] e3; …and 2 more\n"
            "    network: 502 http://127.0.0.1:3085/apps/shop/api\n");
  EXPECT_EQ(run.err(), "✗ 1 scenario(s) failed:\n");

  // All passed.
  testfix::TestRun ok(api);
  renderE2E(ok.ctx, {{"url", "http://x/apps/a/"},
                     {"duration_ms", 7},
                     {"scenarios", {{{"name", "one"}, {"passed", true}, {"retried", false}, {"duration_ms", 3}}}},
                     {"failures", nlohmann::json::array()}});
  EXPECT_EQ(ok.out(), "E2E run: http://x/apps/a/ (7ms, 1 scenarios)\n  ✓ one — 3ms\n✓ All 1 scenario(s) passed\n");
  EXPECT_EQ(ok.err(), "");
}

}  // namespace
}  // namespace vandu::commands
