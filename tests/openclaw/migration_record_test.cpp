// The completed-migration records: how the runners read and rewrite them, and how the one-off
// tasks append to config-migrations.json.
#include "openclaw/migration_record.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using bench::TempHome;

// This reader takes the whole list or nothing: a single number among the ids discards the valid
// "a" beside it. A missing or malformed file gives an empty set and no error, and the order in the
// file does not matter.
TEST(MigrationRecordTest, LoadVariants) {
  struct Case {
    const char* note;
    const char* text;  // nullptr: no file
    CompletedMigrations want;
  } cases[] = {
      {"missing", nullptr, {}},
      {"plain", R"({"completed":["b","a"]})", {"a", "b"}},
      {"extra members ignored", R"({"completed":["a"],"note":"x"})", {"a"}},
      {"a number among the ids: nothing", R"({"completed":["a",7]})", {}},
      {"completed not a list", R"({"completed":"a"})", {}},
      {"completed null", R"({"completed":null})", {}},
      {"top level a list", R"(["a"])", {}},
      {"not JSON", "{", {}},
  };
  // A fresh home for each case keeps the file of one from being read by the next, which matters
  // for the case without a file.
  for (const auto& c : cases) {
    TempHome home;
    if (c.text) home.write(".vandu/config-migrations.json", c.text);
    EXPECT_EQ(loadCompletedMigrations(home.path()), c.want) << c.note;
  }
}

TEST(MigrationRecordTest, SaveWritesSortedIdsOnlyAndKeepsTheMode) {
  TempHome home;
  // The ids are passed out of order and written sorted as text, so 20260327_a comes first. The
  // file ends without a newline.
  ASSERT_TRUE(saveCompletedMigrations(home.path(), {"20260601_b", "20260520_sso_backfill_from_backend", "20260327_a"}));
  EXPECT_EQ(home.read(".vandu/config-migrations.json"),
            "{\n  \"completed\": [\n    \"20260327_a\",\n    \"20260520_sso_backfill_from_backend\",\n"
            "    \"20260601_b\"\n  ]\n}");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/config-migrations.json")), 0644u);
  // ~/.vandu itself is made private by its owner, whoever writes there first.
  EXPECT_EQ(bench::fileMode(home.path(".vandu")), 0700u);

  // The mode of an existing file is kept on rewriting, here 0600, while members other than
  // "completed" are dropped.
  home.write(".vandu/exec-approvals-migrations.json", R"({"completed":["x"],"extra":true})", 0600);
  ASSERT_TRUE(saveCompletedExecApprovalsMigrations(home.path(), {"x", "y"}));
  EXPECT_EQ(home.read(".vandu/exec-approvals-migrations.json"), "{\n  \"completed\": [\n    \"x\",\n    \"y\"\n  ]\n}");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/exec-approvals-migrations.json")), 0600u);

  // Saving replaces the list and does not merge, so an empty set clears the three ids written
  // before.
  ASSERT_TRUE(saveCompletedMigrations(home.path(), {}));
  EXPECT_EQ(home.read(".vandu/config-migrations.json"), "{\n  \"completed\": []\n}");
}

TEST(MigrationRecordTest, SaveFailureIsReportedNotThrown) {
  TempHome home;
  // A plain file with the folder's name makes it impossible to create ~/.vandu, which works as a
  // failure even for a user whom permissions would not stop.
  home.write(".vandu", "a file where the folder should be");
  EXPECT_FALSE(saveCompletedMigrations(home.path(), {"a"}));
}

TEST(MigrationRecordTest, RecordingOneIdKeepsWhatTheFileHoldsNow) {
  TempHome home;
  EXPECT_TRUE(recordCompletedMigration(home.path(), "20260520_sso_backfill_from_backend"));
  EXPECT_EQ(home.read(".vandu/config-migrations.json"),
            "{\n  \"completed\": [\n    \"20260520_sso_backfill_from_backend\"\n  ]\n}");

  // Another writer appended meanwhile (unsorted, with a member of its own, 0600).
  home.write(".vandu/config-migrations.json", R"({"completed":["z_projects","20260520_sso_backfill_from_backend"],"x":1})",
             0600);
  // The id is added to what is in the file at that moment, so z_projects survives. The result is
  // written in the savers' form: sorted, and without the extra member x.
  EXPECT_TRUE(recordCompletedMigration(home.path(), "a_other"));
  EXPECT_EQ(home.read(".vandu/config-migrations.json"),
            "{\n  \"completed\": [\n    \"20260520_sso_backfill_from_backend\",\n    \"a_other\",\n"
            "    \"z_projects\"\n  ]\n}");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/config-migrations.json")), 0600u);

  TempHome blocked;
  blocked.write(".vandu", "a file where the folder should be");
  EXPECT_FALSE(recordCompletedMigration(blocked.path(), "a"));
}

TEST(MigrationRecordTest, AppendKeepsOtherWritersAndMembers) {
  struct Case {
    const char* note;
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {"no file", nullptr, "{\n  \"completed\": [\n    \"20260521_enable_projects_mode\"\n  ]\n}"},
      {"appended at the end, unsorted, members kept", R"({"note":"<x>","completed":["z_other","a_other"]})",
       "{\n  \"completed\": [\n    \"z_other\",\n    \"a_other\",\n    \"20260521_enable_projects_mode\"\n  ],\n"
       "  \"note\": \"\\u003cx\\u003e\"\n}"},
      {"completed not a list: a new one", R"({"completed":{"a":1}})",
       "{\n  \"completed\": [\n    \"20260521_enable_projects_mode\"\n  ]\n}"},
      {"invalid file counts as empty", "{", "{\n  \"completed\": [\n    \"20260521_enable_projects_mode\"\n  ]\n}"},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The appender does not create the folder itself and throws without it, so the case with no
    // file still needs this.
    bench::makeDirs(home.path(".vandu"));
    if (c.before) home.write(".vandu/config-migrations.json", c.before, 0644);
    appendMigrationCompleted(home.path(), "20260521_enable_projects_mode");
    EXPECT_EQ(home.read(".vandu/config-migrations.json"), c.after) << c.note;
    // The file starts at 0644 and ends at 0600: appending narrows the mode, where the savers keep
    // it.
    EXPECT_EQ(bench::fileMode(home.path(".vandu/config-migrations.json")), 0600u) << c.note;
    EXPECT_TRUE(migrationAlreadyApplied(home.path(), "20260521_enable_projects_mode")) << c.note;
    EXPECT_FALSE(migrationAlreadyApplied(home.path(), "20260618_backfill_project_persona_soul")) << c.note;
  }
}

TEST(MigrationRecordTest, AppendOfARecordedIdWritesNothing) {
  TempHome home;
  home.write(".vandu/config-migrations.json", R"({"completed":["x"]})", 0644);
  appendMigrationCompleted(home.path(), "x");
  // The text keeps its compact one-line form. Together with the unchanged 0644 this shows that
  // nothing was written, since an append would have reformatted the file and set 0600.
  EXPECT_EQ(home.read(".vandu/config-migrations.json"), R"({"completed":["x"]})");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/config-migrations.json")), 0644u);
}

TEST(MigrationRecordTest, AppendNeedsTheFolder) {
  TempHome home;
  // The appender reports failure by throwing, whereas recordCompletedMigration returns false.
  EXPECT_THROW(appendMigrationCompleted(home.path(), "x"), std::exception);
  EXPECT_FALSE(home.exists(".vandu"));
}

TEST(MigrationRecordTest, AlreadyAppliedNeedsATextEntry) {
  TempHome home;
  // None of these holds "x" as a text entry of a "completed" list: the second has it as a bare
  // string, the third in a list at the top level.
  for (const char* text : {R"({"completed":[7,"y"]})", R"({"completed":"x"})", R"(["x"])", "{"}) {
    home.write(".vandu/config-migrations.json", text);
    EXPECT_FALSE(migrationAlreadyApplied(home.path(), "x")) << text;
  }
  // The number is passed over and "x" is still found. loadCompletedMigrations would return nothing
  // for the same list, so the two readers can disagree about one file.
  home.write(".vandu/config-migrations.json", R"({"completed":[7,"x"]})");
  EXPECT_TRUE(migrationAlreadyApplied(home.path(), "x"));  // the appender's reader is lenient
}

}  // namespace
}  // namespace vandu::openclaw
