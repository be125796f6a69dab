// The built-in skills as the agent receives them: the folders and files a sync writes, their
// front matter, tree hashes recomputed independently, the vandu commands and flags they name,
// every example command line run as written against an instance in a sandbox, and their scripts
// (syntax, shellcheck beside, and the AI-request scripts' handling of the command's output forms).
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include <re2/re2.h>

#include "support/bench.hpp"

namespace vandu::bench {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kBundleSrc = std::string(VANDU_SOURCE_DIR) + "/src/embedded/files/skills";

// The 45 skill folders of the bundle.
const std::set<std::string> kSkillFolders = {
    "vandu-discover", "vandu-builder", "vandu-iterate", "vandu-test", "vandu-debug", "vandu-styling", "vandu-auth",
    "vandu-ai", "vandu-share", "vandu-add-webfonts", "vandu-build-map", "vandu-mobile-audit", "vandu-website",
    "copy-website", "vandu-site-imagery", "vandu-lighthouse", "vandu-llms-txt", "vandu-add-domain",
    "vandu-read-document", "vandu-send-file", "vandu-send-pdf", "vandu-build-presentation", "vandu-generate-image",
    "vandu-send-voice-message", "vandu-zip", "vandu-deep-research", "vandu-gmaps-search", "vandu-web-scraper",
    "vandu-recall-chat-history", "vandu-ai-requests", "vandu-refer", "vandu-team", "vandu-save-prompt",
    "vandu-submit-feedback", "bundle-catalog", "vandu-maintenance", "vandu-update-skills", "vandu-enable-bundles",
    "vandu-enable-projects", "vandu-enable-sso", "vandu-connect-telegram", "vandu-request-approval",
    "vandu-claude-code", "vandu-write-openclaw-skill", "vandu-suggest-skill"};

// Files beside the SKILL.md of every folder.
std::set<std::string> expectedFiles() {
  std::set<std::string> files;
  for (const auto& f : kSkillFolders) files.insert(f + "/SKILL.md");
  for (const char* f : {"vandu-ai-requests/package.json", "vandu-ai-requests/scripts/list.sh",
                        "vandu-ai-requests/scripts/summary.sh", "vandu-gmaps-search/package.json",
                        "vandu-gmaps-search/scripts/search.js", "vandu-gmaps-search/scripts/crawler.js",
                        "vandu-web-scraper/package.json", "vandu-web-scraper/scripts/scrape.js",
                        "vandu-build-presentation/template.html", "vandu-website/LICENSE", "vandu-website/NOTICE",
                        "vandu-write-openclaw-skill/LICENSE", "vandu-write-openclaw-skill/NOTICE"}) {
    files.insert(f);
  }
  for (const char* f : {"cl", "cl-lib.sh", "cl-clear", "cl-watchdog", "cl-watchdog.service", "cl-watchdog.timer",
                        "transcribe", "telegram-clear-hook.sh", "telegram-goal-hook.sh", "telegram-loop-hook.sh",
                        "telegram-effort-hook.sh", "telegram-model-hook.sh", "install-hooks.py", "CLAUDE.md"}) {
    files.insert(std::string("vandu-claude-code/files/") + f);
  }
  // The audit script of vandu-lighthouse and its package file come with the lighthouse command;
  // with them the bundle holds 74 files.
  for (const char* f : {"vandu-lighthouse/package.json", "vandu-lighthouse/scripts/audit.js"}) {
    if (fs::exists(kBundleSrc + "/" + f)) files.insert(f);
  }
  return files;
}

// Relative paths of the regular files below `root`, and whether any is executable.
std::set<std::string> filesBelow(const std::string& root, std::vector<std::string>* executable) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out.insert(fs::relative(e.path(), root).string());
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    if (executable && (st.st_mode & 0111)) executable->push_back(e.path().string());
  }
  return out;
}

struct SkillContent : ::testing::Test {
  static inline CliRunner* cli = nullptr;
  static inline std::string skills;

  static void SetUpTestSuite() {
    cli = new CliRunner();
    RunResult r = cli->run({"skills", "sync", "--from-bundled"});
    ASSERT_EQ(r.exitCode, 0) << r;
    skills = cli->home().path(".openclaw/skills");
  }
  static void TearDownTestSuite() {
    delete cli;
    cli = nullptr;
  }

  // Every synced file (plus the shared workspace library) with one of the extensions.
  static std::vector<std::string> withExtension(std::initializer_list<std::string> exts) {
    std::vector<std::string> out;
    for (const std::string& root :
         {skills, std::string(VANDU_SOURCE_DIR) + "/src/embedded/files/workspace-skills/_lib"}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        for (const auto& x : exts) {
          if (e.path().extension() == x) out.push_back(e.path().string());
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SkillContent, TheBundleHoldsItsFoldersAndFilesWithFrontMatter) {
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(skills)) folders.insert(e.path().filename().string());
  EXPECT_EQ(folders, kSkillFolders);
  EXPECT_EQ(kSkillFolders.size(), 45u);

  std::vector<std::string> executable;
  const auto files = filesBelow(skills, &executable);
  EXPECT_EQ(files, expectedFiles());
  EXPECT_EQ(files.size(), fs::exists(kBundleSrc + "/vandu-lighthouse/scripts/audit.js") ? 74u : 72u);
  EXPECT_EQ(executable, std::vector<std::string>{});  // run as `bash x.sh`, `node x.js`
  EXPECT_EQ(readFile(kBundleSrc + "/VERSION"), "1.20.0\n");

  for (const auto& name : kSkillFolders) {
    const std::string md = readFile(skills + "/" + name + "/SKILL.md");
    const auto end = md.find("\n---\n", 4);
    ASSERT_TRUE(md.rfind("---\n", 0) == 0 && end != std::string::npos) << name;
    const std::string front = md.substr(4, end - 4);
    EXPECT_THAT(front, HasSubstr("name: " + name + "\n")) << name;
    EXPECT_THAT(front + "\n", ::testing::ContainsRegex("(^|\n)description: [^\n]{20,}\n")) << name;
    EXPECT_GT(md.size() - end, 300u) << name << ": instructions too thin to teach anything";
  }
  for (const char* pair : {"vandu-website", "vandu-write-openclaw-skill"}) {
    EXPECT_THAT(readFile(skills + "/" + pair + "/NOTICE"), HasSubstr("vandu authors")) << pair;
    EXPECT_THAT(readFile(skills + "/" + pair + "/LICENSE"), HasSubstr("Copyright (c) the vandu authors")) << pair;
  }
}

TEST_F(SkillContent, AnIndependentRehashMatchesTheRecordedVersions) {
  // The tree hash written out in a few lines of Python: per file, sorted by relative path,
  // path NUL decimal-length NUL bytes, all into one SHA-256.
  const char* script = R"PY(
import hashlib, json, os, sys
root, versions = sys.argv[1], json.load(open(sys.argv[2]))["skills"]
bad = 0
for name in sorted(os.listdir(root)):
    files = []
    for d, _, fs in os.walk(os.path.join(root, name)):
        for f in fs:
            p = os.path.join(d, f)
            files.append((os.path.relpath(p, os.path.join(root, name)).encode(), open(p, "rb").read()))
    h = hashlib.sha256()
    for rel, data in sorted(files):
        h.update(rel + b"\0" + str(len(data)).encode() + b"\0" + data)
    if versions.get(name) != h.hexdigest():
        print(name, versions.get(name), h.hexdigest()); bad += 1
print(len(versions), "recorded")
sys.exit(1 if bad or len(versions) != len(os.listdir(root)) else 0)
)PY";
  TempDir work;
  writeFile(work.path("rehash.py"), script);
  RunResult r = runProgram("python3", {work.path("rehash.py"), skills, cli->home().path(".vandu/skill-versions.json")});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "45 recorded\n");
}

TEST_F(SkillContent, EveryNamedCommandExistsAndTakesTheNamedFlags) {
  TempDir work;
  RunResult help = cli->run({"help-json"});
  ASSERT_EQ(help.exitCode, 0) << help;
  RunResult root = cli->run({"--help"});
  ASSERT_EQ(root.exitCode, 0) << root;
  writeFile(work.path("help.json"), help.out);
  writeFile(work.path("root.txt"), root.out);
  std::vector<std::string> args{std::string(VANDU_SOURCE_DIR) + "/tests/commands/skills/check_skill_commands.py",
                                work.path("help.json"), work.path("root.txt")};
  for (const auto& f : withExtension({".md", ".sh"})) args.push_back(f);
  RunResult r = runProgram("python3", args);
  EXPECT_EQ(r.exitCode, 0) << r;

  // The checker itself finds a wrong command, a wrong flag and a flag of a built command.
  writeFile(work.path("bad.md"), "Run `vandu app restrat x` and `vandu sso mint --audence d`.\n"
                                 "```\nvandu nosuchcommand\nvandu app create x --port 1 | cat\n```\n");
  RunResult bad = runProgram("python3", {args[0], args[1], args[2], work.path("bad.md")});
  EXPECT_EQ(bad.exitCode, 1) << bad;
  EXPECT_THAT(bad.out, HasSubstr("unknown command `vandu app restrat`"));
  EXPECT_THAT(bad.out, HasSubstr("`vandu sso mint` has no flag --audence"));
  EXPECT_THAT(bad.out, HasSubstr("unknown command `vandu nosuchcommand`"));
  EXPECT_THAT(bad.out, ::testing::Not(HasSubstr("--port")));
}

// Every `vandu …` line of every skill (placeholders such as <name> made "sample", "~" the home
// folder, the words up to the first shell operator) is run against an instance in a sandbox: fake
// service, fake systemctl, sudo, npm, node and OpenClaw, private /tmp, no network. Whatever else
// happens there (the sample app does not exist, the fake service knows no route), no line may be
// refused as a wrong command, flag, flag value or argument count, and none may crash. The zip
// example is checked by what it packs from an app folder: never the app's secrets.
TEST_F(SkillContent, EveryExampleCommandLineRunsInASandbox) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api{{.sandbox = &box}};
  CliRunner run(api);
  run.options().inSandbox = &box;
  run.home().write(".vandu/domain", "box.example\n", 0600);
  run.home().write(".vandu/api-key", "test-key\n", 0600);
  run.home().write(".vandu/gateway-token", "gw\n", 0600);
  for (const char* p : {"systemctl", "journalctl", "systemd-run", "sudo", "loginctl", "npm", "npx", "node", "openclaw",
                        "caddy", "tmux", "psql", "createdb", "dropdb", "pg_dump", "claude", "bun", "curl", "git"}) {
    run.bin().add(p);
  }
  ASSERT_EQ(run.run({"skills", "sync", "--from-bundled"}).exitCode, 0);
  // Parsing refuses a line at once: a run still going after a few seconds got past it.
  run.options().timeout = std::chrono::seconds(4);
  // The app the zip example packs, with what must never leave the machine.
  run.home().write("apps/bee-log/server.js", "// app\n");
  run.home().write("apps/bee-log/.env", "DATABASE_URL=postgres://bee:secret@localhost/bee\n");
  run.home().write("apps/bee-log/.env.local", "API_KEY=k\n");
  run.home().write("apps/bee-log/node_modules/express/index.js", "module.exports = 1;\n");
  run.home().write("apps/bee-log/.git/config", "[core]\n");

  std::vector<std::string> args{std::string(VANDU_SOURCE_DIR) + "/tests/commands/skills/check_skill_commands.py", "--list"};
  for (const auto& f : withExtension({".md", ".sh"})) args.push_back(f);
  RunResult listed = runProgram("python3", args);
  ASSERT_EQ(listed.exitCode, 0) << listed;
  struct Line {
    std::string where, text;
    std::vector<std::string> argv;
  };
  std::vector<Line> lines;
  std::set<std::vector<std::string>> seen;  // the same line in several skills runs once
  std::istringstream in(listed.out);
  for (std::string l; std::getline(in, l);) {
    const auto doc = nlohmann::json::parse(l);
    std::string where = doc["file"];
    if (where.rfind(skills + "/", 0) == 0) where = where.substr(skills.size() + 1);
    Line line{where, doc["line"].get<std::string>(), {}};
    for (std::string a : doc["args"]) {
      if (a == "~" || a.rfind("~/", 0) == 0) a = run.home().path() + a.substr(1);
      line.argv.push_back(a);
    }
    if (seen.insert(line.argv).second) lines.push_back(std::move(line));
  }
  ASSERT_GT(lines.size(), 100u);

  // The command line's own words refused: these texts come only from the parsing of the line.
  const RE2 refused(R"((unknown command "|unknown flag: |unknown shorthand flag: |flag needs an argument: |)"
                    R"(invalid argument "[^"]*" for "[^"]*" flag|accepts \d+ arg\(s\)|accepts at most \d+ arg|)"
                    R"(accepts between \d+ and \d+ arg|requires at least \d+ arg))");
  const auto isZipExample = [](const std::string& where, const std::vector<std::string>& argv) {
    return argv[0] == "zip" && where.find("vandu-zip/") != std::string::npos;
  };
  std::vector<std::future<RunResult>> runs;
  std::vector<RunResult> results(lines.size());
  const std::size_t parallel = 8;
  for (std::size_t i = 0; i < lines.size(); i += parallel) {
    runs.clear();
    for (std::size_t j = i; j < std::min(lines.size(), i + parallel); ++j) {
      runs.push_back(std::async(std::launch::async, [&, j] {
        // The zip example must finish (what it packs is checked below): it gets an ordinary limit.
        if (!isZipExample(lines[j].where, lines[j].argv)) return run.run(lines[j].argv);
        return run.run(lines[j].argv, [](RunOptions& o) { o.timeout = std::chrono::seconds(60); });
      }));
    }
    for (std::size_t j = i; j < std::min(lines.size(), i + parallel); ++j) results[j] = runs[j - i].get();
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RunResult& r = results[i];
    EXPECT_FALSE(RE2::PartialMatch(r.err, refused)) << lines[i].where << ": " << lines[i].text << "\n" << r;
    EXPECT_TRUE(r.timedOut || r.signal == 0) << lines[i].where << ": " << lines[i].text << " crashed\n" << r;
  }

  // The zip example leaves out the app's secrets, its dependencies and its history.
  std::vector<std::string> zips;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!isZipExample(lines[i].where, lines[i].argv)) continue;
    const auto dest = std::find(lines[i].argv.begin(), lines[i].argv.end(), "--dest");
    ASSERT_NE(dest, lines[i].argv.end()) << lines[i].text;
    ASSERT_EQ(results[i].exitCode, 0) << lines[i].text << "\n" << results[i];
    RunResult listing = runProgram("python3", {"-m", "zipfile", "-l", box.path(*(dest + 1))});
    ASSERT_EQ(listing.exitCode, 0) << listing;
    zips.push_back(listing.out);
    EXPECT_THAT(listing.out, HasSubstr("bee-log/server.js"));
    for (const char* never : {".env", "node_modules", ".git/"}) EXPECT_THAT(listing.out, Not(HasSubstr(never))) << lines[i].text;
  }
  EXPECT_EQ(zips.size(), 1u);
}

// The Lighthouse skill takes the browser vandu manages: its packages download none (the full
// automation package would, and that download cannot work on an instance), and the audit asks
// `vandu browser ensure -q` for the browser.
TEST_F(SkillContent, TheLighthouseSkillBringsNoBrowserOfItsOwn) {
  const auto pkg = nlohmann::json::parse(readFile(skills + "/vandu-lighthouse/package.json"));
  ASSERT_TRUE(pkg["dependencies"].is_object());
  EXPECT_TRUE(pkg["dependencies"].contains("puppeteer-core"));
  for (const char* downloads : {"puppeteer", "playwright", "chromium"}) EXPECT_FALSE(pkg["dependencies"].contains(downloads));
  const std::string audit = readFile(skills + "/vandu-lighthouse/scripts/audit.js");
  EXPECT_THAT(audit, HasSubstr("require('puppeteer-core')"));
  EXPECT_THAT(audit, HasSubstr("['browser', 'ensure', '-q']"));
  EXPECT_THAT(audit, HasSubstr("executablePath: chromiumPath()"));
  EXPECT_THAT(readFile(skills + "/vandu-lighthouse/SKILL.md"), HasSubstr("vandu browser ensure -q"));
}

TEST_F(SkillContent, ScriptsAndPackageFilesParse) {
  for (const auto& js : withExtension({".js"})) {
    RunResult r = runProgram("node", {"--check", js});
    EXPECT_EQ(r.exitCode, 0) << js << "\n" << r;
  }
  TempDir cache;
  for (const auto& py : withExtension({".py"})) {
    RunResult r = runProgram("python3", {"-c", "import py_compile, sys; py_compile.compile(sys.argv[1], cfile=sys.argv[2], doraise=True)",
                                         py, cache.path("x.pyc")});
    EXPECT_EQ(r.exitCode, 0) << py << "\n" << r;
  }
  for (const auto& pkg : withExtension({".json"})) {
    nlohmann::json doc = nlohmann::json::parse(readFile(pkg), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << pkg;
    EXPECT_TRUE(doc.contains("name") && doc["private"] == true) << pkg;
  }
}

TEST_F(SkillContent, TheAIRequestScriptsCopeWithBothOutputForms) {
  // A stand-in for the vandu executable: logs its arguments and answers as the real command does
  // with and without requests (a plain sentence, even under -o json).
  TempDir work;
  writeFile(work.path("vandu"),
            "#!/bin/bash\n"
            "printf '%s\\n' \"$*\" >> \"$LOG\"\n"
            "case \"$MODE\" in\n"
            "  none) echo 'No AI requests found.' ;;\n"
            "  some) printf '[\\n  {\\n    \"id\": \"r1\",\\n    \"status_code\": 200\\n  }\\n]\\n' ;;\n"
            "  fail) echo 'HTTP 401: unauthorized' >&2; exit 2 ;;\n"
            "esac\n",
            0755);
  const std::string scripts = skills + "/vandu-ai-requests/scripts/";
  auto run = [&](const std::string& script, const std::string& mode, std::vector<std::string> args) {
    args.insert(args.begin(), scripts + script);
    return runProgram("bash", args, [&] {
      RunOptions o;
      o.home = work.path();
      o.env = {{"VANDU_BIN", work.path("vandu")}, {"MODE", mode}, {"LOG", work.path("log")}};
      return o;
    }());
  };
  struct Case {
    std::string script, mode;
    std::vector<std::string> args;
    int exit;
    std::string out, argv;
  } cases[] = {
      {"list.sh", "none", {}, 0, "[]\n", "ai-requests -o json"},
      {"list.sh", "some", {"--instance", "i-1"}, 0, "[\n  {\n    \"id\": \"r1\",\n    \"status_code\": 200\n  }\n]\n",
       "ai-requests -o json --instance i-1"},
      {"list.sh", "fail", {}, 2, "", "ai-requests -o json"},
      {"summary.sh", "none", {}, 0, "No AI requests found.\n", "ai-usage --days 30"},
      {"summary.sh", "none", {"--period", "hour", "--date", "2026-03-07"}, 0, "No AI requests found.\n",
       "ai-usage --period hour --date 2026-03-07"},
      {"summary.sh", "fail", {"--days", "7"}, 2, "", "ai-usage --days 7"},
  };
  for (const auto& c : cases) {
    fs::remove(work.path("log"));
    RunResult r = run(c.script, c.mode, c.args);
    EXPECT_EQ(r.exitCode, c.exit) << c.script << " " << c.mode << "\n" << r;
    EXPECT_EQ(r.out, c.out) << c.script << " " << c.mode;
    EXPECT_EQ(readFile(work.path("log")), c.argv + "\n") << c.script << " " << c.mode;
    if (c.out == "[]\n" || c.mode == "some") {
      EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()) << "list.sh prints JSON";
    }
  }
}

}  // namespace
}  // namespace vandu::bench
