// `vandu projects spec` and `vandu projects enable` through the real program, against the fake
// service API and a fake systemd.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildinfo.hpp"
#include "openclaw/projects_mode.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::FakeSystemd;
using bench::RunResult;
using ::testing::HasSubstr;

// PromptAnswers compares standard output in full with this text, followed directly by kEnabled or
// by "Aborted.", so any change of wording or spacing in the command must be made here too.
const std::string kPrompt =
    "This will enable Projects-mode on this VM.\n"
    "  - Your existing workspace stays untouched.\n"
    "  - A 'default' project will be created that points at your\n"
    "    workspace via symlinks (zero data movement).\n"
    "  - The openclaw-gateway will restart at the end.\n"
    "\n"
    "Continue? [y/N] ";

// The explicit std::string makes each + a string concatenation, and taking the web address from
// buildinfo keeps the expectation in step with the build's own setting.
const std::string kEnabled = std::string(
                                 "\n"
                                 "✓ Projects-mode enabled.\n"
                                 "  - workspace-p_default/ created with symlinks to your existing workspace/\n"
                                 "  - Rails: user.projects_enabled = true, default Project created\n"
                                 "  - openclaw-gateway restarted and healthy\n"
                                 "\n"
                                 "Reload ") +
                             buildinfo::CustomerWebURL +
                             " to see the project sidebar. Your existing files\n"
                             "live under the 'default' project — new projects are isolated.\n";

// Every entry below `dir` with its kind, mode and content or link target.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& rel = "") {
  // Keys are paths relative to `dir` with a leading slash, such as "/workspace/SOUL.md", so two
  // snapshots of one tree can be compared with ==.
  std::map<std::string, std::string> out;
  DIR* d = ::opendir((dir + rel).c_str());
  // A folder that cannot be opened gives an empty map, just like an empty one. For a nested folder
  // the caller has already recorded its own "dir" entry, so its presence still shows.
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel + "/" + name;
    const std::string path = dir + r;
    // lstat describes a link itself. With stat, a link into the workspace would be recorded as a
    // file, and swapping a link for a copy could go unnoticed.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The mask keeps the permission, set-id and sticky bits. The number is printed in decimal, so
    // 0600 appears as "384".
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      char buf[512];
      // readlink does not terminate the buffer, so the returned length bounds the string; a
      // failure is recorded as an empty target.
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      out[r] = "link " + std::string(buf, n < 0 ? 0 : static_cast<std::size_t>(n));
    } else if (S_ISDIR(st.st_mode)) {
      out[r] = "dir " + mode;
      // The root stays the same and only `rel` grows, so nested keys are still relative to the
      // root and cannot collide when merged.
      auto inner = snapshot(dir, r);
      out.insert(inner.begin(), inner.end());
    } else {
      out[r] = "file " + mode + " " + bench::readFile(path);
    }
  }
  ::closedir(d);
  return out;
}

// The order of the members matters: cli is built from api and systemd from cli.bin(), and C++
// initialises members in the order they are declared.
struct ProjectsBench {
  FakeAPI api;
  CliRunner cli{api};
  FakeSystemd systemd{cli.bin()};

  ProjectsBench() {
    // This file is what lets the command accept the home as an OpenClaw VM;
    // RefusesOutsideAnOpenClawVM runs without it and gets an error.
    cli.home().write(".openclaw/openclaw.json", R"({"gateway":{"port":3000}})", 0600);
    for (const char* name : {"SOUL.md", "USER.md", "MEMORY.md", "AGENTS.md", "BUILDING.md", "RULES.md", "TOOLS.md"}) {
      cli.home().write(std::string(".openclaw/workspace/") + name, std::string("# ") + name + "\n");
    }
    // The service agrees by default. A test that needs a refusal registers the same route again
    // with its own reply before running the command.
    api.on("POST", "/api/v1/me/projects/enable", 200, R"({"ok":true})");
  }
  // Gives the link's target as stored, or an empty string when the entry is missing or is not a
  // link, so a copied file fails the comparison as well.
  std::string link(const std::string& name) {
    char buf[512];
    ssize_t n = ::readlink(cli.home().path(".openclaw/workspace-p_default/" + name).c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }
};

// The extra argument shows that `spec` accepts and disregards it instead of failing on the
// argument count.
TEST(ProjectsCommand, SpecPrintsTheEmbeddedDocument) {
  FakeAPI api;
  CliRunner cli(api);
  RunResult r = cli.run({"projects", "spec", "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, openclaw::projectsSpec() + "\n");
}

TEST(ProjectsCommand, EnableLinksTellsTheServiceRestartsAndRecords) {
  ProjectsBench b;
  RunResult r = b.cli.run({"projects", "enable", "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, kEnabled);

  const auto sent = b.api.last("POST", "/api/v1/me/projects/enable");
  // The id sent to the service is the same one recorded below in config-migrations.json.
  EXPECT_EQ(sent.body, R"({"migration_id":"20260521_enable_projects_mode"})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer test-key");
  // The vectors are compared whole, so the restart must come before the health check and no
  // further systemctl call may be made.
  EXPECT_EQ(b.systemd.calls(), (std::vector<std::vector<std::string>>{{"--user", "restart", "openclaw-gateway"},
                                                                      {"--user", "is-active", "openclaw-gateway"}}));
  // Targets are relative to the project folder: SOUL.md in workspace-p_default must point at
  // ../workspace/SOUL.md.
  for (const auto& name : openclaw::projectsSymlinkFiles()) EXPECT_EQ(b.link(name), "../workspace/" + name);
  EXPECT_EQ(b.cli.home().read(".vandu/config-migrations.json"),
            "{\n  \"completed\": [\n    \"20260521_enable_projects_mode\"\n  ]\n}");
  EXPECT_EQ(b.cli.home().read(".openclaw/openclaw.json"), R"({"gateway":{"port":3000}})");  // never touched
  EXPECT_THAT(b.cli.home().read(".vandu/projects-migrate.log"), HasSubstr("Z enable complete\n"));

  // A second run: nothing to do, nothing logged, nothing sent.
  const std::string log = b.cli.home().read(".vandu/projects-migrate.log");
  // Forgets the first run's request, which would otherwise make the count below 1 instead of 0.
  b.api.clear();
  // Without --yes the output still holds no prompt, so the check for an earlier run has to come
  // before the question.
  RunResult again = b.cli.run({"projects", "enable"});
  ASSERT_EQ(again.exitCode, 0) << again;
  EXPECT_EQ(again.out, "Projects-mode is already enabled on this VM. Nothing to do.\n");
  EXPECT_EQ(b.api.count("POST", "/api/v1/me/projects/enable"), 0u);
  EXPECT_EQ(b.cli.home().read(".vandu/projects-migrate.log"), log);
}

TEST(ProjectsCommand, ServiceRefusalRestoresTheEarlierStateExactly) {
  ProjectsBench b;
  // An earlier, rolled-back-then-retried state: one relative link already in place.
  bench::makeDirs(b.cli.home().path(".openclaw/workspace-p_default"));
  // The target equals the one `enable` would create, so a rollback has to tell links that were
  // there before from those it made itself.
  ASSERT_EQ(::symlink("../workspace/SOUL.md", b.cli.home().path(".openclaw/workspace-p_default/SOUL.md").c_str()), 0);
  // The compact form differs from the indented one written on success, so the exact comparison
  // below also catches a rewrite with equal content.
  b.cli.home().write(".vandu/config-migrations.json", R"({"completed":["other"]})", 0644);
  const auto before = snapshot(b.cli.home().path(".openclaw"));
  b.api.on("POST", "/api/v1/me/projects/enable", 404, R"({"error":"projects are not available"})");

  RunResult r = b.cli.run({"projects", "enable", "-y"});
  // A refusal by the service exits with 3, while a failed restart or a missing openclaw.json exits
  // with 1.
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_THAT(r.err, HasSubstr("Rolling back: backend enable: HTTP 404: projects are not available\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("HTTP 404: projects are not available\n"));
  EXPECT_EQ(snapshot(b.cli.home().path(".openclaw")), before);
  EXPECT_EQ(b.cli.home().read(".vandu/config-migrations.json"), R"({"completed":["other"]})");
  // The service is asked before the gateway is touched, so a refusal leaves no systemctl call at
  // all.
  EXPECT_TRUE(b.systemd.calls().empty());
  EXPECT_THAT(b.cli.home().read(".vandu/projects-migrate.log"),
              HasSubstr("Z rollback: backend enable: HTTP 404: projects are not available\n"));

  // Without the earlier link the folder goes too.
  ProjectsBench fresh;
  const auto untouched = snapshot(fresh.cli.home().path(".openclaw"));
  fresh.api.on("POST", "/api/v1/me/projects/enable", 404, R"({"error":"nope"})");
  RunResult r2 = fresh.cli.run({"projects", "enable", "--yes"});
  EXPECT_EQ(r2.exitCode, 3) << r2;
  EXPECT_EQ(snapshot(fresh.cli.home().path(".openclaw")), untouched);
  EXPECT_FALSE(fresh.cli.home().exists(".vandu/config-migrations.json"));
}

TEST(ProjectsCommand, PromptAnswers) {
  // Only a single y in either case, with surrounding blanks ignored, goes ahead. "yes", an empty
  // line and end of input all decline, and declining still exits with 0.
  struct Case {
    const char* input;
    bool proceeds;
  } cases[] = {
      {"y\n", true}, {"Y\n", true}, {"  y  \n", true}, {"yes\n", false}, {"n\n", false}, {"\n", false}, {"", false},
  };
  for (const auto& c : cases) {
    // Each answer needs its own home, because a successful run is recorded and the next one would
    // report nothing to do instead of asking.
    ProjectsBench b;
    RunResult r = b.cli.runWithInput({"projects", "enable"}, c.input);
    ASSERT_EQ(r.exitCode, 0) << r;
    if (c.proceeds) {
      EXPECT_EQ(r.out, kPrompt + kEnabled) << c.input;
      EXPECT_EQ(b.api.count("POST", "/api/v1/me/projects/enable"), 1u) << c.input;
    } else {
      EXPECT_EQ(r.out, kPrompt + "Aborted.\n") << c.input;
      EXPECT_EQ(b.api.count("POST", "/api/v1/me/projects/enable"), 0u) << c.input;
      EXPECT_FALSE(b.cli.home().exists(".openclaw/workspace-p_default")) << c.input;
      // Even the log must not exist after a refusal, so it may be opened only once the answer is
      // yes.
      EXPECT_FALSE(b.cli.home().exists(".vandu/projects-migrate.log")) << c.input;
    }
  }
}

TEST(ProjectsCommand, RefusesOutsideAnOpenClawVM) {
  FakeAPI api;
  CliRunner cli(api);
  RunResult r = cli.run({"projects", "enable", "--yes"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::EndsWith("\nopenclaw.json not found at " + cli.home().path(".openclaw/openclaw.json") +
                                         " — is this an OpenClaw VM?\n"));
  EXPECT_EQ(api.count("POST", "/api/v1/me/projects/enable"), 0u);
}

TEST(ProjectsCommand, FailedRestartRollsBack) {
  ProjectsBench b;
  // The fake matches on the arguments joined by spaces; its error text and exit status both
  // reappear in the message expected below.
  b.systemd.systemctl().on("--user restart openclaw-gateway", {.err = "Job failed.\n", .exitCode = 1});
  RunResult r = b.cli.run({"projects", "enable", "--yes"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("Rolling back: restart gateway: systemctl restart: exit status 1 (Job failed.)\n"));
  // The leading newline requires the final error to start its own line, without the "restart
  // gateway: " prefix used in the rollback line.
  EXPECT_THAT(r.err, ::testing::EndsWith("\nsystemctl restart: exit status 1 (Job failed.)\n"));
  EXPECT_FALSE(b.cli.home().exists(".openclaw/workspace-p_default"));
  EXPECT_EQ(b.api.count("POST", "/api/v1/me/projects/enable"), 1u);  // the service side stays on
  // The migration is recorded only after the restart has worked, so a failed one must leave no
  // file.
  EXPECT_FALSE(b.cli.home().exists(".vandu/config-migrations.json"));
}

}  // namespace
}  // namespace vandu::commands
