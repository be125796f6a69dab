// `vandu lighthouse`: the command with a fake `node` (its exact arguments, no standard input, the
// output passed through, a failing child, the missing script and the missing `node`), and the
// skill's own audit script run for real by the command: Node 22 from the bench, Lighthouse and the
// browser-automation package from the lockfile under lighthouse_packages/ (installed without
// scripts, so no browser is downloaded), auditing a local page in the browser that
// `vandu browser ensure -q` reports (Debian's Chromium).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/bench.hpp"
#include "support/openclaw_install.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using bench::RunResult;
using ::testing::HasSubstr;

const std::string kAuditSource = std::string(VANDU_SOURCE_DIR) + "/src/embedded/files/skills/vandu-lighthouse";

struct LighthouseBench {
  FakeAPI api;
  CliRunner cli{api};
  std::string skillDir() { return cli.home().path(".openclaw/skills/vandu-lighthouse"); }
  std::string script() { return skillDir() + "/scripts/audit.js"; }
  // The skill as the skill sync lays it down.
  void installSkill() {
    RunResult r = cli.run({"skills", "sync", "--from-bundled"});
    ASSERT_EQ(r.exitCode, 0) << r;
    ASSERT_TRUE(bench::fileExists(script()));
  }
};

TEST(Lighthouse, RunsTheAuditScriptWithNodeAndNoInput) {
  LighthouseBench b;
  b.installSkill();
  b.cli.bin()
      .addScript("node",
                 "cat > \"$HOME/node-stdin\"\n"
                 "echo '{\"summary\":1}'\necho 'audit note' >&2\nexit 0");
  bench::TempDir tmp("lhtmp");
  b.cli.options().env["TMPDIR"] = tmp.path();
  RunResult r = b.cli.runWithInput({"lighthouse", "example.com"}, "typed by someone\n");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\"summary\":1}\n");
  EXPECT_EQ(r.err, "audit note\n");
  EXPECT_EQ(b.cli.home().read("node-stdin"), "");
  r = b.cli.run({"lighthouse", "https://x.test/a?b=1", "--out", tmp.path("audits"), "--preset", "tablet", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r;
  r = b.cli.run({"lighthouse", "example.com"});
  EXPECT_EQ(r.exitCode, 0) << r;
  const auto calls = b.cli.bin().calls("node");
  ASSERT_EQ(calls.size(), 3u);
  // Without --out: a new folder of this user only for each run.
  const std::string made = tmp.path("vandu-lighthouse-");
  ASSERT_EQ(calls[0].size(), 6u);
  EXPECT_EQ(calls[0][3].rfind(made, 0), 0u) << calls[0][3];
  EXPECT_EQ(calls[0][3].size(), made.size() + 6) << calls[0][3];
  EXPECT_EQ(calls[0], (std::vector<std::string>{b.script(), "example.com", "--out", calls[0][3], "--preset", "mobile"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{b.script(), "https://x.test/a?b=1", "--out", tmp.path("audits"),
                                                "--preset", "tablet", "--json"}));
  ASSERT_EQ(calls[2].size(), 6u);
  EXPECT_NE(calls[2][3], calls[0][3]);
  EXPECT_EQ(calls[2][3].rfind(made, 0), 0u) << calls[2][3];
  for (const auto& call : {calls[0], calls[2]}) {
    struct stat st {};
    ASSERT_EQ(::lstat(call[3].c_str(), &st), 0) << call[3];
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << call[3];
    EXPECT_EQ(st.st_uid, ::geteuid());
  }

  // A failing audit: its own output still comes through, then the exit status as the error.
  b.cli.bin().addScript("node", "echo '[vandu-lighthouse] Error: no page' >&2\nexit 3");
  r = b.cli.run({"lighthouse", "example.com"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("[vandu-lighthouse] Error: no page\n")) << r;
  EXPECT_THAT(r.err, HasSubstr("exit status 3")) << r;
}

// An output folder that another user could have made first (or planted a link for) is refused
// before the audit starts: the folder, a link to it, or a link of its own; a file is no folder.
// The tests run as root; "another user" is nobody (65534).
TEST(Lighthouse, RefusesAnOutputFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  LighthouseBench b;
  b.installSkill();
  b.cli.bin().add("node", {.out = "should not run\n"});
  bench::TempDir tmp("lhowner");
  const std::string theirs = tmp.path("theirs");
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string mine = tmp.path("mine");
  std::filesystem::create_directories(mine);
  std::filesystem::create_symlink(theirs, tmp.path("link-to-theirs"));
  std::filesystem::create_symlink(mine, tmp.path("their-link"));
  ASSERT_EQ(::lchown(tmp.path("their-link").c_str(), 65534, 65534), 0);
  bench::writeFile(tmp.path("a-file"), "x");

  struct Case {
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {theirs, "output folder " + theirs + " belongs to another user (uid 65534): choose a folder of your own with --out"},
      {tmp.path("link-to-theirs"), "output folder " + tmp.path("link-to-theirs") + " belongs to another user (uid 65534)"},
      {tmp.path("their-link"), "output folder " + tmp.path("their-link") + " belongs to another user (uid 65534)"},
      {tmp.path("a-file"), "output folder " + tmp.path("a-file") + " is not a folder"},
  };
  for (const Case& c : cases) {
    RunResult r = b.cli.run({"lighthouse", "example.com", "--out", c.out});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << r;
  }
  EXPECT_TRUE(b.cli.bin().calls("node").empty());

  // This user's own folder, and one still to be made, are used as given.
  b.cli.bin().add("node", {.out = "{}\n"});
  for (const std::string& out : {mine, tmp.path("new/reports")}) {
    RunResult r = b.cli.run({"lighthouse", "example.com", "--out", out});
    EXPECT_EQ(r.exitCode, 0) << r;
  }
  ASSERT_EQ(b.cli.bin().calls("node").size(), 2u);
  EXPECT_EQ(b.cli.bin().calls("node")[1][3], tmp.path("new/reports"));
}

// The audit script's own guards, run by Node: the output folder (made 0700, another user's
// refused, a new private one without --out) and the report files, written only as new files, never
// through a link planted under a coming report's name and never over a file that is there.
TEST(Lighthouse, AuditScriptWritesOnlyNewFilesInAFolderOfItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  VANDU_REQUIRE_OPENCLAW(oc);
  bench::TempDir tmp("lhscript");
  const std::string secret = tmp.path("secret");
  bench::writeFile(secret, "root only\n", 0600);
  const std::string reports = tmp.path("reports");
  std::filesystem::create_directories(reports);
  std::filesystem::create_symlink(secret, reports + "/report-a.json");
  bench::writeFile(reports + "/report-b.json", "an earlier report\n");
  const std::string theirs = tmp.path("theirs");
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

  const std::string script =
      "const a = require(process.argv[1]);\n"
      "const [reports, theirs, fresh] = process.argv.slice(2);\n"
      "const tryIt = (f) => { try { return 'ok ' + f(); } catch (e) { return 'error ' + (e.code || e.message); } };\n"
      "console.log(tryIt(() => a.writeNewFile(reports + '/report-a.json', 'planted?')));\n"
      "console.log(tryIt(() => a.writeNewFile(reports + '/report-b.json', 'overwrite?')));\n"
      "console.log(tryIt(() => a.writeNewFile(reports + '/report-c.json', 'new report')));\n"
      "console.log(tryIt(() => a.prepareOutDir(theirs)));\n"
      "console.log(tryIt(() => a.prepareOutDir(fresh) === fresh));\n"
      "console.log(tryIt(() => a.prepareOutDir('')));\n";
  bench::RunOptions opts;
  opts.env["TMPDIR"] = tmp.path();
  RunResult r = bench::runProgram(oc.node, {"-e", script, kAuditSource + "/scripts/audit.js", reports, theirs,
                                            tmp.path("fresh/out")},
                                  opts);
  ASSERT_EQ(r.exitCode, 0) << r;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << r;
  EXPECT_EQ(lines[0], "error EEXIST");
  EXPECT_EQ(lines[1], "error EEXIST");
  EXPECT_EQ(lines[2], "ok undefined");
  EXPECT_EQ(lines[3], "error output folder " + theirs +
                          " belongs to another user (uid 65534): choose a folder of your own with --out");
  EXPECT_EQ(lines[4], "ok true");
  EXPECT_EQ(lines[5].rfind("ok " + tmp.path("vandu-lighthouse-"), 0), 0u) << lines[5];
  EXPECT_EQ(bench::readFile(secret), "root only\n");
  EXPECT_EQ(bench::fileMode(secret), 0600u);
  EXPECT_EQ(bench::readFile(reports + "/report-b.json"), "an earlier report\n");
  EXPECT_EQ(bench::readFile(reports + "/report-c.json"), "new report");
  EXPECT_EQ(bench::fileMode(tmp.path("fresh/out")), 0700u);
  EXPECT_EQ(bench::fileMode(lines[5].substr(3)), 0700u);
}

TEST(Lighthouse, RefusesWithoutTheSkillOrNode) {
  LighthouseBench b;
  b.cli.bin().add("node", {.out = "should not run\n"});
  RunResult r = b.cli.run({"lighthouse", "example.com"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("lighthouse skill not installed: " + b.script() +
                               " not found.\nRun `vandu update` to install bundled skills, then `cd " + b.skillDir() +
                               " && npm install`"))
      << r;
  EXPECT_TRUE(b.cli.bin().calls("node").empty());

  // With the script but no `node` anywhere on the search path.
  b.installSkill();
  r = b.cli.run({"lighthouse", "example.com"}, [&](bench::RunOptions& o) {
    o.pathFirst.clear();
    o.systemPath = b.cli.home().path("empty-bin");
  });
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("node not found on PATH — the lighthouse audit needs Node.js: exec: \"node\": "
                               "executable file not found in $PATH"))
      << r;
}

TEST(Lighthouse, AuditScriptWritesTheThreeReportsAndOneSummaryLine) {
  if (!bench::fileExists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  VANDU_REQUIRE_OPENCLAW(oc);
  const bench::NpmPackages& pkgs =
      bench::npmPackagesOnce("lighthouse", std::string(VANDU_SOURCE_DIR) + "/tests/commands/lighthouse_packages");
  if (!pkgs.available()) GTEST_SKIP() << pkgs.skipReason;

  LighthouseBench b;
  b.api.on("GET", "/page", Reply::text(200,
                                       "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                                       "<meta name=\"viewport\" content=\"width=device-width\"><title>Audit me</title>"
                                       "<meta name=\"description\" content=\"A small page\"></head>"
                                       "<body><h1>Hello</h1><p>A page to audit.</p></body></html>",
                                       "text/html; charset=utf-8"));
  b.installSkill();
  std::filesystem::create_symlink(pkgs.nodeModules(), b.skillDir() + "/node_modules");
  b.cli.options().pathFirst.insert(b.cli.options().pathFirst.begin(),
                                   std::filesystem::path(oc.node).parent_path().string());
  // The script asks this executable for the browser; nothing else names one.
  b.cli.options().env["VANDU_BIN"] = VANDU_BIN;
  b.cli.options().timeout = std::chrono::minutes(4);
  bench::TempDir out("lhout");

  // No URL: the script's usage line and exit code 64.
  RunResult usage = bench::runProgram(oc.node, {b.script()}, b.cli.options());
  EXPECT_EQ(usage.exitCode, 64) << usage;
  EXPECT_EQ(usage.err, "usage: node audit.js <url> [--out <dir>] [--json] [--preset desktop|mobile]\n");

  const std::string url = b.api.url() + "/page";
  RunResult r = b.cli.run({"lighthouse", url, "--out", out.path("reports"), "--preset", "tablet"});
  ASSERT_EQ(r.exitCode, 0) << r;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r;
  nlohmann::ordered_json sum = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = sum.begin(); it != sum.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "fetchedAt", "formFactor", "scores", "metrics", "files"}));
  keys.clear();
  for (auto it = sum["scores"].begin(); it != sum["scores"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"performance", "accessibility", "bestPractices", "seo"}));
  keys.clear();
  for (auto it = sum["metrics"].begin(); it != sum["metrics"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"firstContentfulPaint", "largestContentfulPaint", "totalBlockingTime",
                                            "cumulativeLayoutShift", "speedIndex"}));
  EXPECT_EQ(sum["url"], url);
  EXPECT_EQ(sum["formFactor"], "mobile");
  for (const auto& [name, v] : sum["scores"].items()) {
    ASSERT_TRUE(v.is_number_integer()) << name << " " << v;
    EXPECT_GE(v.get<int>(), 0);
    EXPECT_LE(v.get<int>(), 100);
  }

  // report-127.0.0.1_<port>-YYYY-MM-DD_HH-MM-SS.{json,html,pdf} in the output folder.
  const std::string stem = out.path("reports") + "/report-127.0.0.1_" + std::to_string(b.api.port()) + "-";
  for (const char* ext : {"json", "html", "pdf"}) {
    std::string path = sum["files"][ext].get<std::string>();
    EXPECT_EQ(path.rfind(stem, 0), 0u) << path;
    EXPECT_EQ(path.size(), stem.size() + 19 + 1 + std::string(ext).size()) << path;
    EXPECT_TRUE(bench::fileExists(path)) << path;
  }
  const std::string stamp = sum["files"]["json"].get<std::string>().substr(stem.size(), 19);
  const std::string shape = "dddd-dd-dd_dd-dd-dd";
  ASSERT_EQ(stamp.size(), shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == shape[i]) << stamp;
  }
  EXPECT_EQ(bench::readFile(sum["files"]["pdf"]).substr(0, 4), "%PDF");
  nlohmann::json lhr = nlohmann::json::parse(bench::readFile(sum["files"]["json"]));
  EXPECT_EQ(lhr["configSettings"]["formFactor"], "mobile");
  std::vector<std::string> categories;
  for (const auto& [id, c] : lhr["categories"].items()) categories.push_back(id);
  std::sort(categories.begin(), categories.end());
  EXPECT_EQ(categories, (std::vector<std::string>{"accessibility", "best-practices", "performance", "seo"}));
  EXPECT_THAT(bench::readFile(sum["files"]["html"]), HasSubstr("<html"));
}

}  // namespace
}  // namespace vandu::commands
