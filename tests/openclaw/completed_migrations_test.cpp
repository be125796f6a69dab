// The record of one-off migrations done on the instance, ~/.vandu/config-migrations.json.
#include <gtest/gtest.h>

#include <string>

#include "openclaw/migration_record.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

// One entry that is not a text spoils the whole list: ["a_1",3] loads as empty, not as a_1. Broken
// JSON and a wrong shape also give an empty set instead of an error.
TEST(CompletedMigrations, LoadsOnlyAListOfTexts) {
  struct Case {
    const char* content;  // nullptr: no file
    CompletedMigrations want;
  };
  const Case cases[] = {
      {nullptr, {}},
      {R"({"completed":["b_2","a_1"],"other":true})", {"a_1", "b_2"}},
      {R"({"completed":null})", {}},
      {R"({"completed":["a_1",3]})", {}},
      {R"({"completed":"a_1"})", {}},
      {R"(["a_1"])", {}},
      {"{broken", {}},
  };
  for (const auto& c : cases) {
    bench::TempHome home;
    if (c.content) home.write(".vandu/config-migrations.json", c.content);
    EXPECT_EQ(loadCompletedMigrations(home.path()), c.want) << (c.content ? c.content : "(none)");
  }
}

TEST(CompletedMigrations, SavesSortedAndKeepsTheFileMode) {
  bench::TempHome home;
  saveCompletedMigrations(home.path(), {"20260520_sso_backfill_from_backend", "20260327_queue_mode_collect"});
  const std::string path = home.path(".vandu/config-migrations.json");
  EXPECT_EQ(bench::readFile(path),
            "{\n  \"completed\": [\n    \"20260327_queue_mode_collect\",\n"
            "    \"20260520_sso_backfill_from_backend\"\n  ]\n}");
  // A file that did not exist before is created with mode 0644.
  EXPECT_EQ(bench::fileMode(path), 0644u);

  // The member "extra" is gone after the save below, because the file is written anew from the set
  // alone; the tighter mode 0600 of the existing file is kept.
  bench::writeFile(path, R"({"completed":["x"],"extra":1})", 0600);
  auto set = loadCompletedMigrations(home.path());
  set.insert("a");
  saveCompletedMigrations(home.path(), set);
  EXPECT_EQ(bench::readFile(path), "{\n  \"completed\": [\n    \"a\",\n    \"x\"\n  ]\n}");
  EXPECT_EQ(bench::fileMode(path), 0600u);

  // Saving an empty set writes an empty list and does not remove the file.
  saveCompletedMigrations(home.path(), {});
  EXPECT_EQ(bench::readFile(path), "{\n  \"completed\": []\n}");
}

}  // namespace
}  // namespace vandu::openclaw
