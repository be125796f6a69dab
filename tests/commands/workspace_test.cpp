// `vandu workspace check|update|ack` through the real program against the fake service: the fixed
// texts of both forms, the versions file and its hash fallback, the notice cache, failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/workspace_versions.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using nlohmann::json;

// Relative to the runner's home folder. Whether this file exists matters as much as what it holds:
// only without it do the commands compare hashes of the local files.
const char* kVersionsFile = ".openclaw/workspace/.workspace-versions.json";
// Also relative to the home folder. check, update and ack each leave their pending count here.
const char* kCacheFile = ".config/vandu/workspace_check.json";

// Builds the body of the updates endpoint from name and version pairs. The content is made from
// the name, so AGENTS.md carries "new AGENTS.md", a text the tests can look for in new_content or
// prove absent from the text form.
json serverFiles(std::initializer_list<std::pair<const char*, const char*>> files) {
  json list = json::array();
  for (auto [name, version] : files) {
    // nlohmann turns a braced list into an object only when each element is a pair that starts
    // with a string. All four are, so each file becomes an object and not an array of arrays.
    list.push_back({{"name", name}, {"version", version}, {"content", std::string("new ") + name}, {"size", 7}});
  }
  return {{"files", list}, {"manifest_version", "m7"}};
}

// A home folder and a fake service for one test. api must stay declared before cli: cli takes a
// reference to it, and members are built in order and destroyed in reverse. The constructor
// registers a default answer of three files; a test that needs another one registers the same
// route again after construction.
struct WorkspaceBench {
  FakeAPI api;
  CliRunner cli{api};
  WorkspaceBench() {
    api.on("GET", "/api/v1/workspace/updates", 200,
           serverFiles({{"AGENTS.md", "v2"}, {"SOUL.md", "v1"}, {"TOOLS.md", "v1"}}));
  }
  // AGENTS.md has a newer version on the server, TOOLS.md is new, SOUL.md is current; AGENTS.md
  // holds one stale routing rule on line 2.
  void pendingAndStale() {
    // With this file present the recorded versions decide, not what is on disk: SOUL.md counts as
    // current although no such file is written here.
    cli.home().write(kVersionsFile, R"({"versions":{"AGENTS.md":"v1","SOUL.md":"v1"}})");
    cli.home().write(".openclaw/workspace/AGENTS.md", "# Agents\nUse openai/gpt-4o for sub-agents\n");
  }
  // Call it only after something has written the cache. A file that is not JSON makes parse throw,
  // and a missing update_count reads as null, on which get<int> throws.
  int cachedCount() { return json::parse(cli.home().read(kCacheFile))["update_count"].get<int>(); }
};

// Shared by both expected update texts, which are compared byte for byte, blank lines included.
// Being a std::string, it also lets the literals around it be joined with +.
const std::string kStaleWarning =
    "These rules reference model IDs that are NOT dispatchable on this\n"
    "instance. Only canonical vandu virtual models resolve to a real\n"
    "backend (vandu-ai, vandu-ai-sub, vandu-ai-fallback, vandu-ai-heartbeat,\n"
    "vandu-ai-compaction, vandu-ai-image). Custom provider ids silently fall\n"
    "back — the agent will claim to use a model it cannot actually reach.\n"
    "\n"
    "Strongly recommended: remove or rewrite each flagged rule to use a\n"
    "canonical vandu virtual model name. Ask your agent to walk through\n"
    "them one by one.\n"
    "\n";

TEST(Workspace, TextFormsWithPendingFilesAndAStaleRule) {
  WorkspaceBench b;
  b.pendingAndStale();
  // A fresh cached count that any other command would turn into the notice.
  b.cli.home().write(kCacheFile, R"({"checked_at":"2999-01-01T00:00:00Z","update_count":5})", 0600);
  RunResult check = b.cli.run({"workspace", "check"});
  ASSERT_EQ(check.exitCode, 0) << check;
  // AGENTS.md is pending because v1 differs from v2, TOOLS.md because it has no recorded version.
  // The stale rule is counted apart from these two.
  EXPECT_EQ(check.out,
            "2 workspace file(s) have updates available:\n\n"
            "  AGENTS.md\n"
            "  TOOLS.md\n"
            "\n"
            "⚠️  1 stale routing rule(s) found in local workspace files:\n\n"
            "  AGENTS.md:2  — [openai/gpt-4o]\n"
            "\n"
            "Run `vandu workspace update` to review changes.\n");
  // The planted 5 is replaced by the count this run found, although its far-future date keeps it
  // fresh.
  EXPECT_EQ(b.cachedCount(), 2);
  EXPECT_THAT(check.err, ::testing::Not(::testing::HasSubstr("🔔"))) << "workspace commands print no notice";

  RunResult update = b.cli.run({"workspace", "update"});
  ASSERT_EQ(update.exitCode, 0) << update;
  // The same two files as in check, now labelled: a recorded older version gives "updated", no
  // recorded version gives "new". The names are padded so the labels line up; TOOLS.md is one
  // character shorter than AGENTS.md and gets one more space.
  EXPECT_EQ(update.out,
            "2 workspace file(s) have updates available:\n\n"
            "  AGENTS.md            (updated)\n"
            "  TOOLS.md             (new)\n"
            "\n"
            "⚠️  STALE ROUTING RULES DETECTED — these will silently break the agent:\n\n"
            "  AGENTS.md:2\n"
            "    Models referenced: [openai/gpt-4o]\n"
            "    Excerpt: Use openai/gpt-4o for sub-agents\n\n" +
                kStaleWarning +
                "Use `vandu workspace update --json` for machine-readable output.\n"
                "Your AI agent can consume the JSON to merge changes automatically.\n"
                "\n⚠️  IMPORTANT: Files MUST be MERGED, never overwritten.\n"
                "Your agent must read each existing file first, then integrate\n"
                "the new content while preserving all your local customizations.\n"
                "\nWorkspace markdown is re-read on every turn — no gateway restart needed.\n"
                "Dismiss this notification:\n"
                "   vandu workspace ack\n");
  EXPECT_THAT(update.out, ::testing::Not(::testing::HasSubstr("new AGENTS.md"))) << "contents are never printed";
  // Compared as raw text, so writing the same versions back in the indented layout that ack uses
  // would fail here too.
  EXPECT_EQ(b.cli.home().read(kVersionsFile), R"({"versions":{"AGENTS.md":"v1","SOUL.md":"v1"}})")
      << "check and update never write the versions file";

  // Only a finding: no merge advice.
  b.cli.home().write(kVersionsFile, R"({"versions":{"AGENTS.md":"v2","SOUL.md":"v1","TOOLS.md":"v1"}})");
  // All three versions now match, but AGENTS.md on disk still holds its stale rule: the two
  // findings do not depend on each other.
  update = b.cli.run({"workspace", "update"});
  EXPECT_EQ(update.out,
            "⚠️  STALE ROUTING RULES DETECTED — these will silently break the agent:\n\n"
            "  AGENTS.md:2\n"
            "    Models referenced: [openai/gpt-4o]\n"
            "    Excerpt: Use openai/gpt-4o for sub-agents\n\n" +
                kStaleWarning +
                "Use `vandu workspace update --json` for machine-readable output.\n"
                "Your AI agent can consume the JSON to merge changes automatically.\n");
  // update refreshes the cache as well, and a stale rule does not add to the cached count.
  EXPECT_EQ(b.cachedCount(), 0);
}

TEST(Workspace, JSONForms) {
  WorkspaceBench b;
  b.pendingAndStale();
  RunResult r = b.cli.run({"workspace", "update", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string dir = b.cli.home().path(".openclaw/workspace");
  // Needs the js delimiter because entries such as "(primary chat)" contain a parenthesis followed
  // by a quote, which would end a plain raw string. The comparison is on text since parsing would
  // lose the key order: the top level is alphabetical, but the entries under updates are not. The
  // folder path is spliced in unescaped, so it must hold no character that JSON escapes.
  const std::string want = R"js({
  "agent_instructions": {
    "critical": "You MUST merge updates into existing files. NEVER overwrite a file without reading it first and presenting the proposed merge to the user.",
    "rules": [
      "For files with is_new=true: create the file directly with new_content.",
      "For files with is_new=false: ALWAYS read the CURRENT file from ~/.openclaw/workspace/{name} FIRST. Compare it with new_content and produce a meaningful merge that integrates upstream improvements while preserving local customizations.",
      "NEVER replace a file wholesale — always diff and merge.",
      "Present the proposed changes for each file to the user. Explain what is being added, removed, or changed. Ask the user for confirmation before writing each file.",
      "If there are conflicts between local content and upstream content, show both versions to the user and let them decide."
    ],
    "strategy": "merge"
  },
  "manifest_version": "m7",
  "post_update_steps": [
    "Workspace markdown is re-read on every turn, so no service restart is needed.",
    "Do NOT run any service restart command mid-conversation — it would cut off your own reply.",
    "Dismiss the update notification: vandu workspace ack"
  ],
  "stale_routing_agent_instructions": {
    "canonical_models": [
      "vandu/vandu-ai (primary chat)",
      "vandu/vandu-ai-sub (sub-agents)",
      "vandu/vandu-ai-fallback (platform fallback)",
      "vandu/vandu-ai-heartbeat (low-cost heartbeat)",
      "vandu/vandu-ai-compaction (conversation compaction)",
      "vandu/vandu-ai-image (vision / image-input turns)"
    ],
    "headline": "The user has custom routing rules that reference model IDs which do NOT resolve on this instance. These are stale custom setups that will silently break — the agent may claim to use a model that isn't actually being dispatched.",
    "recommendation": "Strongly recommend removing or rewriting each flagged rule. Only canonical vandu virtual models resolve to a real backend on this instance.",
    "rules": [
      "Present each finding to the user with its file, line number, and excerpt.",
      "Explain that the referenced model id is not dispatchable — the admin controls the actual backend via /admin/ai_models, so hard-coded provider ids in workspace rules silently break.",
      "Propose a concrete rewrite using a canonical vandu virtual model name that matches the intent of the original rule.",
      "Ask the user to approve each rewrite individually before editing the file. Do NOT mass-delete or bulk-edit.",
      "If the rule is historical / documentary (e.g. a project note describing what the user's own app consumes), leave it alone — only rewrite actual behavioral instructions aimed at the agent."
    ]
  },
  "stale_routing_rules": [
    {
      "file": "AGENTS.md",
      "line": 2,
      "excerpt": "Use openai/gpt-4o for sub-agents",
      "models_referenced": [
        "openai/gpt-4o"
      ]
    }
  ],
  "total_files": 3,
  "updates": [
    {
      "name": "AGENTS.md",
      "new_content": "new AGENTS.md",
      "new_version": "v2",
      "current_version": "v1",
      "is_new": false
    },
    {
      "name": "TOOLS.md",
      "new_content": "new TOOLS.md",
      "new_version": "v1",
      "current_version": "",
      "is_new": true
    }
  ],
  "workspace_dir": ")js" + dir + R"js("
}
)js";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(b.cli.run({"workspace", "update", "-o", "json"}).out, r.out) << "-o json does the same";

  r = b.cli.run({"workspace", "check", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  json check = json::parse(r.out);
  // Two plain strings in braces give a JSON array; they are not taken as a key and a value.
  EXPECT_EQ(check["updated_files"], json({"AGENTS.md", "TOOLS.md"}));
  EXPECT_EQ(check["updates_available"], true);
  EXPECT_EQ(check["total_files"], 3);
  EXPECT_EQ(check["stale_rule_count"], 1);
  EXPECT_EQ(check["stale_routing_rules"][0]["line"], 2);

  // Nothing pending, nothing stale.
  b.cli.home().write(kVersionsFile, R"({"versions":{"AGENTS.md":"v2","SOUL.md":"v1","TOOLS.md":"v1"}})");
  // Both causes must be cleared: the versions file settles the pending files, and this rewrite
  // drops the stale rule.
  b.cli.home().write(".openclaw/workspace/AGENTS.md", "# Agents\n");
  r = b.cli.run({"workspace", "update", "--json"});
  // With nothing to report, the instruction blocks, the stale rules and workspace_dir are left
  // out, and updates is null, not an empty array.
  EXPECT_EQ(r.out, "{\n  \"manifest_version\": \"m7\",\n  \"total_files\": 3,\n  \"updates\": null\n}\n");
  r = b.cli.run({"workspace", "check", "-o", "json"});
  // Unlike update, check keeps all five keys here, with null for the empty lists.
  EXPECT_EQ(r.out,
            "{\n  \"stale_routing_rules\": null,\n  \"stale_rule_count\": 0,\n  \"total_files\": 3,\n"
            "  \"updated_files\": null,\n  \"updates_available\": false\n}\n");
  EXPECT_EQ(b.cli.run({"workspace", "check"}).out, "All workspace files are up to date.\n");
  EXPECT_EQ(b.cli.run({"workspace", "update"}).out, "All workspace files are up to date.\n");
}

TEST(Workspace, WithoutAVersionsFileLocalHashesDecide) {
  WorkspaceBench b;
  b.cli.home().write(".openclaw/workspace/AGENTS.md", "my agents\n");
  b.cli.home().write(".openclaw/workspace/SOUL.MD", "upper-case suffix is not read\n");
  // The server's AGENTS.md version is the hash of the local text.
  json body = serverFiles({{"AGENTS.md", ""}, {"SOUL.MD", "x"}, {"USER.md", "u1"}});
  // Uses the program's own hash function, so AGENTS.md matches through the fallback and only the
  // other two files stay pending.
  body["files"][0]["version"] = HashContent("my agents\n");
  b.api.on("GET", "/api/v1/workspace/updates", 200, body);
  RunResult r = b.cli.run({"workspace", "update", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  json out = json::parse(r.out);
  ASSERT_EQ(out["updates"].size(), 2u);
  EXPECT_EQ(out["updates"][0]["name"], "SOUL.MD");
  // Counts as new although a file of that name lies in the folder, since its .MD suffix keeps it
  // from being hashed.
  EXPECT_EQ(out["updates"][0]["is_new"], true);
  EXPECT_EQ(out["updates"][1]["name"], "USER.md");
  // The hashes worked out for the fallback are not saved as versions.
  EXPECT_FALSE(b.cli.home().exists(kVersionsFile));

  // An empty versions map makes everything pending, even a matching hash.
  b.cli.home().write(kVersionsFile, R"({"versions":{}})");
  out = json::parse(b.cli.run({"workspace", "update", "--json"}).out);
  // The file's presence alone turns the hash fallback off: the same server answer gave two updates
  // before and gives three now.
  EXPECT_EQ(out["updates"].size(), 3u);
}

TEST(Workspace, AckAdoptsTheServerVersions) {
  WorkspaceBench b;
  // Sets up three things for ack to change: an old version, an entry the server no longer lists,
  // and a mode that others can read.
  b.cli.home().write(kVersionsFile, R"({"versions":{"AGENTS.md":"v1","GONE.md":"v9"}})", 0644);
  ASSERT_EQ(b.cli.run({"workspace", "check"}).exitCode, 0);
  // AGENTS.md is outdated, SOUL.md and TOOLS.md are unrecorded, and GONE.md does not count because
  // the server does not list it: 3.
  EXPECT_EQ(b.cachedCount(), 3);

  RunResult r = b.cli.run({"workspace", "ack", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // ack prints this sentence even when asked for JSON.
  EXPECT_EQ(r.out, "Acknowledged 3 workspace file(s). Notification dismissed.\n");
  // The map is replaced, not merged, so GONE.md disappears. The file is indented by two spaces and
  // has no final newline.
  EXPECT_EQ(b.cli.home().read(kVersionsFile),
            "{\n  \"versions\": {\n    \"AGENTS.md\": \"v2\",\n    \"SOUL.md\": \"v1\",\n    \"TOOLS.md\": \"v1\"\n  }\n}");
  EXPECT_EQ(bench::fileMode(b.cli.home().path(kVersionsFile)), 0600u) << "a looser file is tightened";
  // Read before another check runs, so it is ack itself that resets the count from 3 to 0.
  EXPECT_EQ(b.cachedCount(), 0);
  EXPECT_EQ(b.cli.run({"workspace", "check"}).out, "All workspace files are up to date.\n");

  // On a fresh machine the folder is made private.
  WorkspaceBench fresh;
  ASSERT_EQ(fresh.cli.run({"workspace", "ack"}).exitCode, 0);
  EXPECT_EQ(bench::fileMode(fresh.cli.home().path(".openclaw/workspace")), 0700u);
  EXPECT_EQ(bench::fileMode(fresh.cli.home().path(kVersionsFile)), 0600u);
}

TEST(Workspace, AFetchFailureWritesNothing) {
  struct Case {
    int status;
    int exitCode;
  };
  // A 404 has its own exit code, 3, while a 500 gives the general 1. Each status gets a new bench,
  // so the checks for absent files start from an unused home.
  for (auto [status, exitCode] : {Case{404, 3}, Case{500, 1}}) {
    WorkspaceBench b;
    b.api.on("GET", "/api/v1/workspace/updates", status, R"({"error":"nope"})");
    for (const char* sub : {"check", "update", "ack"}) {
      RunResult r = b.cli.run({"workspace", sub});
      EXPECT_EQ(r.exitCode, exitCode) << r;
      EXPECT_THAT(r.err, ::testing::HasSubstr("fetch workspace updates: ")) << r;
      // Standard output stays empty on failure, so a script reading it gets no partial result.
      EXPECT_EQ(r.out, "") << r;
    }
    // Checked after all three subcommands have failed. A versions file written by a failed ack
    // would record versions that were never fetched.
    EXPECT_FALSE(b.cli.home().exists(kVersionsFile));
    EXPECT_FALSE(b.cli.home().exists(kCacheFile));
  }
}

}  // namespace
}  // namespace vandu::commands
