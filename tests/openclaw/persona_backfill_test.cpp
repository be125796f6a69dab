// The one-off back-fill that links project personas still on OpenClaw's template to the
// customised main persona.
#include "openclaw/persona_backfill.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "openclaw/migration_record.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using bench::TempHome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The untouched template. It shares its heading with kOwn, so the first line alone cannot tell a
// customised persona from this one.
const char* kTemplate = "# SOUL.md\n\nYou're not a chatbot. You're becoming someone.\n";
const char* kOwn = "# SOUL.md\n\nI am Ada, the shop's helper.\n";

// Collects the back-fill's lines as long as the object stays in place, since the callbacks hold
// its address. No warn callback is set.
struct PersonaLines {
  std::vector<std::string> success, notice;
  MigrationOutput out() {
    return {.success = [this](const std::string& l) { success.push_back(l); },
            .notice = [this](const std::string& l) { notice.push_back(l); }};
  }
};

// Gives the link's text without following it, or an empty string when the path is missing or is no
// link; the tests use the empty result to show that a file was not linked. readlink adds no
// terminating zero, so the length has to come from its return value.
std::string linkTarget(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(PersonaBackfillTest, LinksTemplatePersonasOnly) {
  for (bool autoMode : {false, true}) {
    TempHome home;
    home.write(".vandu/domain", "x.example\n");
    home.write(".openclaw/workspace/SOUL.md", kOwn);
    // Made before workspace-p_a1 although it sorts after it; the notice below must name a1 first.
    home.write(".openclaw/workspace-p_b2/SOUL.md", kTemplate);
    home.write(".openclaw/workspace-p_a1/SOUL.md", kTemplate);
    home.write(".openclaw/workspace-p_c3/SOUL.md", "my own project persona\n");
    bench::makeDirs(home.path(".openclaw/workspace-p_default"));
    ASSERT_EQ(::symlink("../workspace/SOUL.md", home.path(".openclaw/workspace-p_default/SOUL.md").c_str()), 0);
    // This folder, the plain file below, the persona with its own text and the one already linked
    // must all be passed over, so the count is 2 out of six matching names.
    bench::makeDirs(home.path(".openclaw/workspace-p_empty"));  // no SOUL.md
    home.write(".openclaw/workspace-p_file", "not a folder");

    PersonaLines lines;
    EXPECT_TRUE(backfillProjectPersona(home.path(), autoMode, lines.out()));
    // The target is relative to the project's folder, so the link still holds if the whole home is
    // moved.
    EXPECT_EQ(linkTarget(home.path(".openclaw/workspace-p_a1/SOUL.md")), "../workspace/SOUL.md");
    EXPECT_EQ(linkTarget(home.path(".openclaw/workspace-p_b2/SOUL.md")), "../workspace/SOUL.md");
    EXPECT_EQ(home.read(".openclaw/workspace-p_a1/SOUL.md"), kOwn);  // through the link
    EXPECT_EQ(home.read(".openclaw/workspace-p_c3/SOUL.md"), "my own project persona\n");
    // The original is set aside under this name while the link is made; after success no backup
    // may remain.
    EXPECT_FALSE(home.exists(".openclaw/workspace-p_a1/SOUL.md.vandu-bak"));
    EXPECT_THAT(lines.notice, ElementsAre("[vandu update] project-persona backfill: linked SOUL.md for 2 "
                                          "project(s): workspace-p_a1, workspace-p_b2"));
    if (autoMode) {
      EXPECT_THAT(lines.success, IsEmpty());
    } else {
      EXPECT_THAT(lines.success, ElementsAre("Repaired persona for 2 project agent(s)"));
    }
    EXPECT_TRUE(migrationAlreadyApplied(home.path(), std::string(kPersonaBackfillMigrationID)));

    // Recorded: later calls do nothing, also for projects made since.
    home.write(".openclaw/workspace-p_d4/SOUL.md", kTemplate);
    PersonaLines later;
    // The record is checked before the projects, so a template persona made after the first
    // completed run stays a plain file.
    EXPECT_FALSE(backfillProjectPersona(home.path(), autoMode, later.out()));
    EXPECT_EQ(home.read(".openclaw/workspace-p_d4/SOUL.md"), kTemplate);
    EXPECT_THAT(later.notice, IsEmpty());
  }
}

// Linking to a main persona that is missing or still the template would gain nothing, so the
// back-fill has to wait. It must not record itself either, or the later customisation would come
// too late.
TEST(PersonaBackfillTest, WaitsForACustomisedMainPersona) {
  struct Case {
    const char* note;
    const char* mainSoul;  // nullptr: missing
  } cases[] = {{"main persona still the template", kTemplate}, {"no main persona", nullptr}};
  for (const auto& c : cases) {
    TempHome home;
    // The folder for the record exists, so its absence below comes from the decision to wait, not
    // from a missing place to write.
    bench::makeDirs(home.path(".vandu"));
    if (c.mainSoul) home.write(".openclaw/workspace/SOUL.md", c.mainSoul);
    home.write(".openclaw/workspace-p_a1/SOUL.md", kTemplate);
    PersonaLines lines;
    EXPECT_FALSE(backfillProjectPersona(home.path(), false, lines.out())) << c.note;
    EXPECT_EQ(linkTarget(home.path(".openclaw/workspace-p_a1/SOUL.md")), "") << c.note;
    EXPECT_FALSE(home.exists(".vandu/config-migrations.json")) << c.note;
  }

  // Once customised, a later run does the back-fill.
  TempHome home;
  bench::makeDirs(home.path(".vandu"));
  home.write(".openclaw/workspace/SOUL.md", kTemplate);
  home.write(".openclaw/workspace-p_a1/SOUL.md", kTemplate);
  PersonaLines lines;
  EXPECT_FALSE(backfillProjectPersona(home.path(), true, lines.out()));
  home.write(".openclaw/workspace/SOUL.md", kOwn);
  // The same call as before; just the main persona's text has changed in between, which shows that
  // the first attempt left nothing that blocks this one.
  EXPECT_TRUE(backfillProjectPersona(home.path(), true, lines.out()));
  EXPECT_EQ(linkTarget(home.path(".openclaw/workspace-p_a1/SOUL.md")), "../workspace/SOUL.md");
}

// With a customised main persona and no project to link, the work counts as done: the id is
// recorded, yet the result is false, since that tells of links made. The id already in the record
// must survive the addition.
TEST(PersonaBackfillTest, NoProjectsRecordsAndReturnsFalse) {
  TempHome home;
  home.write(".vandu/config-migrations.json", R"({"completed":["other"]})");
  home.write(".openclaw/workspace/SOUL.md", kOwn);
  PersonaLines lines;
  EXPECT_FALSE(backfillProjectPersona(home.path(), false, lines.out()));
  EXPECT_THAT(lines.notice, IsEmpty());
  EXPECT_THAT(lines.success, IsEmpty());
  EXPECT_EQ(loadCompletedMigrations(home.path()),
            (CompletedMigrations{"other", std::string(kPersonaBackfillMigrationID)}));
}

TEST(PersonaBackfillTest, AFailedLinkRestoresTheFile) {
  TempHome home;
  bench::makeDirs(home.path(".vandu"));
  home.write(".openclaw/workspace/SOUL.md", kOwn);
  home.write(".openclaw/workspace-p_a1/SOUL.md", kTemplate);
  // A folder at the backup's name makes the rename fail, so the link cannot take the file's place.
  bench::makeDirs(home.path(".openclaw/workspace-p_a1/SOUL.md.vandu-bak/x"));
  PersonaLines lines;
  EXPECT_FALSE(backfillProjectPersona(home.path(), false, lines.out()));
  // Both checks are needed: the text alone could also be read through a link, and the empty target
  // alone would also fit a file that was lost.
  EXPECT_EQ(home.read(".openclaw/workspace-p_a1/SOUL.md"), kTemplate);
  EXPECT_EQ(linkTarget(home.path(".openclaw/workspace-p_a1/SOUL.md")), "");
  EXPECT_THAT(lines.notice, IsEmpty());
}

}  // namespace
}  // namespace vandu::openclaw
