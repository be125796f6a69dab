// The migration runners: what they read, when they write openclaw.json and exec-approvals.json,
// what they record, and the lines they give.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/migration_tree.hpp"
#include "openclaw/migrations.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using bench::TempHome;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using R = MigrationResult;

// Gathers what a runner reports, sorted by kind. The callbacks from out() hold this object's
// address, so a Lines must stay in place and outlive the run it is passed to. Lines pile up over
// several runs, which is why the tests take a fresh Lines for each run whose output they check.
struct Lines {
  std::vector<std::string> success, warn, notice;
  MigrationOutput out() {
    return {.success = [this](const std::string& l) { success.push_back(l); },
            .warn = [this](const std::string& l) { warn.push_back(l); },
            .notice = [this](const std::string& l) { notice.push_back(l); }};
  }
  bool empty() const { return success.empty() && warn.empty() && notice.empty(); }
};

// What tells whether a file was replaced: its inode and modification time.
struct RunStamp {
  // Both fields stay zero for a file that cannot be examined, so two stamps of a missing file
  // compare equal.
  ino_t ino = 0;
  long long mtimeNs = 0;
  bool operator==(const RunStamp&) const = default;
};
// A file swapped in by rename shows a new inode, and one rewritten in place a new modification
// time. Comparing stamps therefore also catches a rewrite with identical bytes, which comparing
// contents would miss.
RunStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The LL factor makes
  // the product long long.
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

std::string configPath(const TempHome& h) { return h.path(".openclaw/openclaw.json"); }

// A small registry of the three kinds of outcome.
struct Toy {
  bool ready = false;  // whether the third migration's input is there
  // The list is deliberately out of id order: index 0 is 20260103, 1 is 20260101, 2 is 20260102,
  // and a later test picks entries by these indices. The first entry captures this, so a registry
  // taken earlier still sees a later change of ready, and the Toy must outlive it.
  std::vector<ConfigMigration> registry() {
    return {
        {"20260103_needs_input",
         [this](json& cfg, const MigrationEnv&) {
           // Returns before touching the tree, so a migration that has to wait leaves no half-made
           // edit behind.
           if (!ready) return R::NotReady;
           // The setter's bool says whether the tree differs now. A second run on the same tree
           // would find "done" in place and give Unchanged.
           return setNestedString(cfg, "c", "done") ? R::Changed : R::Unchanged;
         }},
        {"20260101_sets_a", [](json& cfg, const MigrationEnv&) { return setNestedNumber(cfg, "a.n", 1) ? R::Changed : R::Unchanged; }},
        {"20260102_finds_nothing", [](json&, const MigrationEnv&) { return R::Unchanged; }},
    };
  }
};

TEST(MigrationRunnerTest, NothingHappensWithoutAUsableFile) {
  // The cast gives the list one element type; a bare nullptr next to string literals would not
  // deduce. The null entry stands for a missing file. The others are broken JSON, or valid JSON
  // whose top level is not an object.
  for (const char* text : {static_cast<const char*>(nullptr), "{", "[1]", "null", "\"x\""}) {
    TempHome home;
    if (text) home.write(".openclaw/openclaw.json", text);
    Lines lines;
    Toy toy;
    EXPECT_FALSE(applyConfigMigrations(MigrationEnv{.home = home.path()}, lines.out(), false, toy.registry()))
        << (text ? text : "(missing)");
    // Not even the record's folder is made. Were the ids recorded here, the migrations would be
    // skipped once a usable file turned up.
    EXPECT_FALSE(home.exists(".vandu")) << (text ? text : "(missing)");
    EXPECT_TRUE(lines.empty());
    if (text) {
      EXPECT_EQ(home.read(".openclaw/openclaw.json"), text);
    }
  }
}

// Four runs on one home, each starting from what the one before left: two migrations complete and
// one waits, nothing is left but the waiting one, its input appears, and finally all three are
// recorded.
TEST(MigrationRunnerTest, AppliesRecordsAndWaitsForMissingInput) {
  TempHome home;
  // The input differs from the written form in key order, spacing, the raw angle brackets and the
  // mode 0640, so the checks below show each of these being normalised.
  home.write(".openclaw/openclaw.json", R"({"z":{"keep":"<me>"},"a":{"m":true}})", 0640);
  Toy toy;
  const auto registry = toy.registry();
  const MigrationEnv env{.home = home.path()};

  Lines first;
  EXPECT_TRUE(applyConfigMigrations(env, first.out(), false, registry));
  // 20260102_finds_nothing ran too but changed nothing, so it counts neither in the success lines
  // nor in count=1. It still goes into the record, as checked below.
  EXPECT_THAT(first.success, ElementsAre("Applied config migration: 20260101_sets_a"));
  EXPECT_THAT(first.notice, ElementsAre("[vandu update] config migrations applied count=1 ids=[20260101_sets_a]"));
  EXPECT_THAT(first.warn, IsEmpty());
  EXPECT_EQ(home.read(".openclaw/openclaw.json"),
            "{\n  \"a\": {\n    \"m\": true,\n    \"n\": 1\n  },\n  \"z\": {\n    \"keep\": \"\\u003cme\\u003e\"\n  }\n}");
  EXPECT_EQ(bench::fileMode(configPath(home)), 0600u);  // the shared writer never leaves it looser
  // The migration without its input is not recorded.
  EXPECT_EQ(home.read(".vandu/config-migrations.json"),
            "{\n  \"completed\": [\n    \"20260101_sets_a\",\n    \"20260102_finds_nothing\"\n  ]\n}");

  // Still no input: nothing runs to completion, nothing is written.
  const RunStamp fileBefore = stampOf(configPath(home));
  // The record is stamped as well as the configuration: a run that completes no migration must
  // leave both files alone.
  const RunStamp recordBefore = stampOf(home.path(".vandu/config-migrations.json"));
  Lines second;
  // The one pending migration answers NotReady, which gives false and no line of any kind; waiting
  // is not reported as a problem.
  EXPECT_FALSE(applyConfigMigrations(env, second.out(), false, registry));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(stampOf(configPath(home)), fileBefore);
  EXPECT_EQ(stampOf(home.path(".vandu/config-migrations.json")), recordBefore);

  // The input appears: the migration runs once and is recorded.
  toy.ready = true;
  Lines third;
  // The third argument is the automatic mode. It drops the success lines meant for a person but
  // keeps the notice, and it has no effect on what is applied or recorded.
  EXPECT_TRUE(applyConfigMigrations(env, third.out(), true, registry));
  EXPECT_THAT(third.success, IsEmpty());  // automatic mode
  EXPECT_THAT(third.notice, ElementsAre("[vandu update] config migrations applied count=1 ids=[20260103_needs_input]"));
  EXPECT_EQ(base::parseJSON(home.read(".openclaw/openclaw.json"))["c"], "done");
  EXPECT_EQ(loadCompletedMigrations(home.path()),
            (CompletedMigrations{"20260101_sets_a", "20260102_finds_nothing", "20260103_needs_input"}));

  // Everything recorded: nothing happens at all.
  const RunStamp done = stampOf(configPath(home));
  Lines fourth;
  EXPECT_FALSE(applyConfigMigrations(env, fourth.out(), false, registry));
  EXPECT_TRUE(fourth.empty());
  EXPECT_EQ(stampOf(configPath(home)), done);
}

// Completing and changing are separate: a.n is 1 already and the other migration does nothing, so
// both ids are recorded while the configuration keeps its odd spacing. The result is false because
// it tells of changes to the configuration, not of additions to the record.
TEST(MigrationRunnerTest, NothingChangedRecordsWithoutRewritingTheFile) {
  TempHome home;
  const char* text = "{ \"b\": 1,   \"a\": {\"n\": 1} }";  // not in the written form
  home.write(".openclaw/openclaw.json", text);
  // The id already present sorts after both new ones, so merely appending to the list would fail
  // the comparison below.
  home.write(".vandu/config-migrations.json", R"({"completed":["20260520_sso_backfill_from_backend"],"note":1})", 0600);
  Toy toy;
  Lines lines;
  // Takes the entries by index and leaves out the one at 0, which waits for its input.
  EXPECT_FALSE(applyConfigMigrations(MigrationEnv{.home = home.path()}, lines.out(), false,
                                     {toy.registry()[1], toy.registry()[2]}));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), text);
  // Other writers' ids stay in sorted position; the extra member goes; the mode stays.
  EXPECT_EQ(home.read(".vandu/config-migrations.json"),
            "{\n  \"completed\": [\n    \"20260101_sets_a\",\n    \"20260102_finds_nothing\",\n"
            "    \"20260520_sso_backfill_from_backend\"\n  ]\n}");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/config-migrations.json")), 0600u);
}

TEST(MigrationRunnerTest, AFailedWriteRecordsNothing) {
  // Both modes must give the same result and the same files; they differ in whether the failure is
  // told.
  for (bool autoMode : {false, true}) {
    TempHome home;
    home.write(".openclaw/openclaw.json", R"({"x":1})");
    // The shared writer cannot take its lock: its side file is a folder.
    bench::makeDirs(openclawJsonLockPath(configPath(home)));
    Toy toy;
    // With the input ready, two migrations edit the tree in memory (a.n and c), so a write is
    // certainly due and has to fail.
    toy.ready = true;
    Lines lines;
    EXPECT_FALSE(applyConfigMigrations(MigrationEnv{.home = home.path()}, lines.out(), autoMode, toy.registry()));
    EXPECT_EQ(home.read(".openclaw/openclaw.json"), R"({"x":1})");
    // The record follows the configuration's write. If it came first, ids would be marked complete
    // although their edits never reached the disk, and they would not be tried again. Even the id
    // that changed nothing goes unrecorded here.
    EXPECT_FALSE(home.exists(".vandu/config-migrations.json"));
    EXPECT_THAT(lines.success, IsEmpty());
    EXPECT_THAT(lines.notice, IsEmpty());
    // In automatic mode the failure leaves no line at all; the caller has just the false result,
    // which looks the same as having nothing to do.
    if (autoMode) {
      EXPECT_THAT(lines.warn, IsEmpty());
    } else {
      // ASSERT rather than EXPECT, because the lines below index the vector and must not run when
      // it is empty.
      ASSERT_EQ(lines.warn.size(), 1u);
      EXPECT_THAT(lines.warn[0], HasSubstr("Could not write config migration: "));
      EXPECT_THAT(lines.warn[0], HasSubstr(".openclaw.json.lock"));
    }
  }
}

TEST(MigrationRunnerTest, AnUnreadableRecordMakesEverythingPendingAgain) {
  TempHome home;
  home.write(".openclaw/openclaw.json", R"({"a":{"n":1}})");
  // The number 7 among the ids is what spoils this record.
  home.write(".vandu/config-migrations.json", R"({"completed":["20260101_sets_a",7]})");
  Toy toy;
  Lines lines;
  // No migration can change the file: a.n is 1 already, the second does nothing and the third
  // waits. So the result is false, and what the run leaves behind is a record with the two
  // completed ids.
  EXPECT_FALSE(applyConfigMigrations(MigrationEnv{.home = home.path()}, lines.out(), false, toy.registry()));
  EXPECT_EQ(loadCompletedMigrations(home.path()), (CompletedMigrations{"20260101_sets_a", "20260102_finds_nothing"}));
}

// An old instance's file as the update run meets it: no identity files yet, so the migrations
// that copy the instance's key or regenerate from the identity files wait.
TEST(MigrationRunnerTest, FullRegistryOnAnOldFile) {
  TempHome home;
  home.write(".openclaw/openclaw.json",
             R"({"agents":{"defaults":{"timeoutSeconds":3600,"llm":{}}},"plugins":{"allow":["vanduchat","speech-core"]},)"
             R"("messages":{"tts":{"auto":"always"}}})");
  std::vector<std::vector<std::string>> calls;
  const MigrationEnv env{.home = home.path(), .runQuietly = [&](const auto& argv) { calls.push_back(argv); }};
  Lines lines;
  // Without a registry argument the runner takes the full built-in one.
  EXPECT_TRUE(applyConfigMigrations(env, lines.out(), true));

  const json cfg = base::parseJSON(home.read(".openclaw/openclaw.json"));
  EXPECT_EQ(cfg["agents"]["defaults"]["timeoutSeconds"], 1800);
  EXPECT_FALSE(cfg["agents"]["defaults"].contains("llm"));
  // One list shows both directions: speech-core is removed, duckduckgo is added, and vanduchat
  // keeps its place.
  EXPECT_EQ(cfg["plugins"]["allow"], json({"vanduchat", "duckduckgo"}));
  EXPECT_EQ(cfg["messages"]["tts"]["auto"], "off");
  // The input has no messages.queue, compaction, skills or diagnostics, so these checks also show
  // that missing objects on the way are made.
  EXPECT_EQ(cfg["messages"]["queue"]["mode"], "collect");
  EXPECT_EQ(cfg["agents"]["defaults"]["compaction"]["reserveTokensFloor"], 48000);
  EXPECT_EQ(cfg["skills"]["limits"]["maxSkillsPromptChars"], 40000);
  EXPECT_EQ(cfg["diagnostics"]["enabled"], true);
  EXPECT_FALSE(cfg["messages"]["tts"].contains("providers"));  // no key yet
  ASSERT_EQ(calls.size(), 1u);
  // The last argument is the command pattern, with the absolute path under this home. The size
  // check above guards the index.
  EXPECT_EQ(calls[0].back(), home.path() + "/.local/bin/vandu *");

  ASSERT_EQ(lines.notice.size(), 1u);
  EXPECT_THAT(lines.notice[0], ::testing::StartsWith("[vandu update] config migrations applied count="));
  EXPECT_THAT(lines.notice[0], HasSubstr("ids=[20260327_queue_mode_collect,20260329_enable_tts_stt,"));
  // The ids are joined by a comma without a space; a separator of comma and space would put "
  // 2026" into the line.
  EXPECT_THAT(lines.notice[0], ::testing::Not(HasSubstr(" 2026")));

  CompletedMigrations waiting = {"20260413_enable_image_generation", "20260413_enable_tts_voice_messages",
                          "20260415_use_vandu_ai_two_tier"};
  CompletedMigrations recorded = loadCompletedMigrations(home.path());
  // This 20 and the 22 further down count the migrations that complete on this file. A new
  // migration in the registry that completes here raises both numbers; one that waits belongs in
  // the waiting list.
  EXPECT_EQ(recorded.size(), 20u);
  for (const auto& id : waiting) EXPECT_FALSE(recorded.count(id)) << id;

  // The key arrives: the two key migrations run and are recorded; the regeneration still waits
  // for the domain.
  home.write(".vandu/api-key", "K2\n");
  Lines again;
  // The same env serves again: the key is looked up during the run, so a file that appeared since
  // is found. The expected value K2 also shows that the newline at the file's end is dropped.
  EXPECT_TRUE(applyConfigMigrations(env, again.out(), true));
  EXPECT_THAT(again.notice, ElementsAre("[vandu update] config migrations applied count=2 "
                                        "ids=[20260413_enable_image_generation,20260413_enable_tts_voice_messages]"));
  const json after = base::parseJSON(home.read(".openclaw/openclaw.json"));
  EXPECT_EQ(after["messages"]["tts"]["providers"]["openai"]["apiKey"], "K2");
  EXPECT_EQ(after["models"]["providers"]["openai"]["apiKey"], "K2");
  EXPECT_EQ(loadCompletedMigrations(home.path()).size(), 22u);
}

TEST(MigrationRunnerTest, TwoTierRegeneratesFromTheIdentityFiles) {
  TempHome home;
  home.write(".vandu/domain", "abc.inst.example.net\n");
  home.write(".vandu/api-key", "K\n");
  home.write(".vandu/gateway-token", "T\n");
  home.write(".openclaw/openclaw.json",
             R"({"meta":{"lastTouchedVersion":"2026.4.1"},"agents":{"defaults":{"model":{"primary":"vandu/vandu-ai-sub"}}},)"
             R"("channels":{"telegram":{"botToken":"b"}},"plugins":{"allow":["vanduchat","brave"]}})");
  // Kept as text, to prove later that Apply left the file alone.
  const std::string onDisk = home.read(".openclaw/openclaw.json");

  const MigrationEnv env{.home = home.path(), .runQuietly = [](const auto&) {}};
  const ConfigMigration* m = findConfigMigration("20260415_use_vandu_ai_two_tier");
  json cfg = base::parseJSON(onDisk);
  cfg["edited"] = "in the tree only";  // an earlier migration's edit of this run
  ASSERT_EQ(m->Apply(cfg, env), R::Changed);

  EXPECT_EQ(cfg["agents"]["defaults"]["model"]["primary"], "vandu/vandu-ai");
  // The marker is gone because the new tree is built from the file on disk, not from the tree
  // passed in. An edit held only in the tree does not survive this migration, so its place among
  // the others matters.
  EXPECT_FALSE(cfg.contains("edited"));
  EXPECT_EQ(cfg["meta"]["lastTouchedVersion"], "2026.4.1");  // runtime section carried
  EXPECT_EQ(cfg["channels"]["telegram"]["botToken"], "b");
  // The list is rebuilt, not just extended: telegram comes in, matching the configured channel,
  // and the file's own brave is kept behind the generated entries.
  EXPECT_EQ(cfg["plugins"]["allow"], json({"vanduchat", "telegram", "duckduckgo", "brave"}));
  EXPECT_EQ(cfg["gateway"]["auth"]["token"], "T");
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), onDisk);  // the runner writes, not the migration

  // Again on the regenerated tree: nothing to do.
  EXPECT_EQ(m->Apply(cfg, env), R::Unchanged);

  // A tree whose file on disk is already canonical still takes the disk's content.
  const std::string canonical = GenerateOpenclawConfig(ReadOpenclawConfigParams(home.path()));
  home.write(".openclaw/openclaw.json", canonical);
  // The tree in memory still names the old model while the disk is canonical. Changed is judged
  // against this tree; comparing the disk with itself would give Unchanged and leave the tree
  // stale.
  json stale = base::parseJSON(R"({"agents":{"defaults":{"model":{"primary":"vandu/vandu-ai-sub"}}}})");
  ASSERT_EQ(m->Apply(stale, env), R::Changed);
  EXPECT_EQ(base::toJSONText(stale), base::toJSONText(base::parseJSON(canonical)));

  // Without the domain the regeneration waits.
  TempHome bare;
  bare.write(".openclaw/openclaw.json", "{}");
  json untouched = json::object();
  // No runQuietly is set here; the migration has to give up before it needs one.
  EXPECT_EQ(m->Apply(untouched, MigrationEnv{.home = bare.path()}), R::NotReady);
  EXPECT_EQ(untouched, json::object());
}

// The runner for exec-approvals.json follows the same pattern as the one for the configuration,
// but keeps its ids in a record of its own, .vandu/exec-approvals-migrations.json.
TEST(ExecApprovalsRunnerTest, SeedsOnceAndKeepsTheMode) {
  TempHome home;
  home.write(".openclaw/exec-approvals.json", R"({"version":1,"agents":{"*":{}}})", 0600);
  const MigrationEnv env{.home = home.path()};
  Lines lines;
  EXPECT_TRUE(applyExecApprovalsMigrations(env, lines.out(), false));
  EXPECT_THAT(lines.success, ElementsAre("Applied exec-approvals migration: 20260618_seed_vandu_allowlist"));
  EXPECT_THAT(lines.notice,
              ElementsAre("[vandu update] exec-approvals migrations applied count=1 ids=[20260618_seed_vandu_allowlist]"));
  const json doc = base::parseJSON(home.read(".openclaw/exec-approvals.json"));
  // Two patterns are seeded, the bare command name and the absolute path in this home. The path is
  // pasted into the JSON text unescaped, so the expectation relies on a home path without quotes
  // or backslashes.
  EXPECT_EQ(doc["agents"]["*"]["allowlist"],
            json::parse(R"([{"pattern":"vandu","source":"vandu-migration"},{"pattern":")" + home.path() +
                        R"(/.local/bin/vandu","source":"vandu-migration"}])"));
  EXPECT_EQ(bench::fileMode(home.path(".openclaw/exec-approvals.json")), 0600u);
  EXPECT_EQ(home.read(".vandu/exec-approvals-migrations.json"),
            "{\n  \"completed\": [\n    \"20260618_seed_vandu_allowlist\"\n  ]\n}");

  const RunStamp before = stampOf(home.path(".openclaw/exec-approvals.json"));
  Lines second;
  EXPECT_FALSE(applyExecApprovalsMigrations(env, second.out(), false));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(stampOf(home.path(".openclaw/exec-approvals.json")), before);
}

// Here null counts as an empty document, whereas the configuration runner treats it as unusable. A
// list or broken JSON stops this runner too, and leaves no record.
TEST(ExecApprovalsRunnerTest, TopLevelVariants) {
  struct Case {
    const char* text;
    bool recorded;
  } cases[] = {
      {"null", true},          // read as an empty document: nothing to seed, recorded
      {R"({"version":1})", true},
      {"[]", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write(".openclaw/exec-approvals.json", c.text, 0644);
    Lines lines;
    // False in all four cases, so the result cannot tell "nothing to seed" from "not usable". The
    // record does: it is written for the first two and absent for the others.
    EXPECT_FALSE(applyExecApprovalsMigrations(MigrationEnv{.home = home.path()}, lines.out(), false)) << c.text;
    EXPECT_EQ(home.read(".openclaw/exec-approvals.json"), c.text);
    EXPECT_EQ(home.exists(".vandu/exec-approvals-migrations.json"), c.recorded) << c.text;
    EXPECT_TRUE(lines.empty());
  }
  TempHome none;
  Lines lines;
  EXPECT_FALSE(applyExecApprovalsMigrations(MigrationEnv{.home = none.path()}, lines.out(), false));
  EXPECT_FALSE(none.exists(".vandu"));
  EXPECT_FALSE(none.exists(".openclaw/exec-approvals.json"));
}

}  // namespace
}  // namespace vandu::openclaw
