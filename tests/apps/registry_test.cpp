// The user-apps registry: file format, every mutation's rules, reordering, the legacy-page
// import and the service's copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "api/instance_sync.hpp"
#include "apps/registry.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "support/bench.hpp"

namespace vandu::apps {
namespace {

using bench::TempHome;
using ::testing::HasSubstr;

// The slug doubles as the name, and the creation time is fixed so that tests can compare the saved
// file byte for byte.
App app(std::string slug, std::int64_t order) {
  return App{.Slug = slug, .Name = slug, .Icon = "x", .Color = "green", .Order = order, .VisibleOnHome = true,
             .CreatedAt = "2026-05-01T09:30:00Z"};
}

// Joins slug and stored order, as in "a:0", in list order, so that one comparison checks both the
// position of an entry and its number.
std::vector<std::string> slugsAndOrders(const std::vector<App>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.Slug + ":" + std::to_string(a.Order));
  return out;
}

TEST(Registry, FileFormatOmitsEmptyURLAndDescription) {
  TempHome home;
  App a = app("notes", 0);
  a.Description = "Notes & <lists>";
  App b = app("bee", 1);
  SaveUserApps(home.path(), {a, b});
  EXPECT_EQ(home.read(".vandu/home/user-apps.json"),
            "[\n"
            "  {\n"
            "    \"slug\": \"notes\",\n    \"name\": \"notes\",\n    \"icon\": \"x\",\n    \"color\": \"green\",\n"
            "    \"description\": \"Notes \\u0026 \\u003clists\\u003e\",\n"
            "    \"order\": 0,\n    \"visible_on_home\": true,\n    \"created_at\": \"2026-05-01T09:30:00Z\"\n"
            "  },\n"
            "  {\n"
            "    \"slug\": \"bee\",\n    \"name\": \"bee\",\n    \"icon\": \"x\",\n    \"color\": \"green\",\n"
            "    \"order\": 1,\n    \"visible_on_home\": true,\n    \"created_at\": \"2026-05-01T09:30:00Z\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/home/user-apps.json")), 0644);
  EXPECT_EQ(bench::fileMode(home.path(".vandu/home")), 0755);
  // No temporary file is left behind; the lock's side file stays, as every lock's does.
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(home.path(".vandu/home"))) {
    entries.insert(e.path().filename().string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"user-apps.json", ".user-apps.json.lock"}));
}

TEST(Registry, DamagedFilesReadAsEmpty) {
  // No content, a null, broken syntax, an object in place of the list, and a field of the wrong
  // type. None of them throws, and one bad field empties the whole list instead of dropping a
  // single entry.
  for (std::string content : {"", "null", "{not json", "{\"slug\":1}", "[{\"order\":\"x\"}]"}) {
    SCOPED_TRACE(content);
    TempHome home;
    home.write(".vandu/home/user-apps.json", content);
    EXPECT_TRUE(LoadUserApps(home.path()).empty());
  }
  TempHome none;
  EXPECT_TRUE(LoadUserApps(none.path()).empty());
}

TEST(Registry, UpsertAppendsWithCountOrderAndForcesVisibility) {
  TempHome home;
  SaveUserApps(home.path(), {app("a", 0), app("b", 1), app("c", 2)});
  // The order of 99, the hidden flag and the missing creation time are all replaced on insert: the
  // order becomes 3, the count of apps already there, the app is made visible, and the current
  // time is filled in.
  App fresh{.Slug = "d", .Name = "D", .Order = 99, .VisibleOnHome = false};
  UpsertUserApp(home.path(), fresh);
  auto apps = LoadUserApps(home.path());
  // An ASSERT, because the lines below index the fourth entry.
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[3].Order, 3);
  EXPECT_TRUE(apps[3].VisibleOnHome);
  EXPECT_TRUE(base::tryParseRFC3339(apps[3].CreatedAt).has_value()) << apps[3].CreatedAt;
  EXPECT_EQ(apps[3].CreatedAt.back(), 'Z');
  // The form 2026-05-01T09:30:00Z has 20 characters; a fraction of a second would make it longer.
  EXPECT_EQ(apps[3].CreatedAt.size(), 20u);  // whole seconds

  // An existing slug leaves the file byte for byte as it was.
  std::string before = home.read(".vandu/home/user-apps.json");
  // The new name is dropped: despite the function's name, a known slug is not updated.
  UpsertUserApp(home.path(), App{.Slug = "b", .Name = "Other"});
  EXPECT_EQ(home.read(".vandu/home/user-apps.json"), before);
}

TEST(Registry, DeleteRenumbersAndReportsUnknown) {
  TempHome home;
  SaveUserApps(home.path(), {app("a", 0), app("b", 1), app("c", 2)});
  // Removing b closes the gap, so c moves from order 2 to 1.
  EXPECT_TRUE(DeleteUserApp(home.path(), "b"));
  EXPECT_EQ(slugsAndOrders(LoadUserApps(home.path())), (std::vector<std::string>{"a:0", "c:1"}));

  std::string before = home.read(".vandu/home/user-apps.json");
  EXPECT_FALSE(DeleteUserApp(home.path(), "zzz"));
  EXPECT_EQ(home.read(".vandu/home/user-apps.json"), before);

  TempHome single;
  SaveUserApps(single.path(), {app("only", 0)});
  EXPECT_TRUE(DeleteUserApp(single.path(), "only"));
  // Deleting the last app leaves an empty list and keeps the file, which matters because the
  // legacy import goes by whether the file exists.
  EXPECT_EQ(single.read(".vandu/home/user-apps.json"), "[]\n");
}

TEST(Registry, FieldEditsAndTheirErrors) {
  TempHome home;
  SaveUserApps(home.path(), {app("a", 0)});

  EXPECT_TRUE(SetUserAppVisibility(home.path(), "a", false));
  EXPECT_FALSE(LoadUserApps(home.path())[0].VisibleOnHome);
  EXPECT_FALSE(SetUserAppVisibility(home.path(), "nope", true));

  // The name is trimmed before it is stored, so the blank one further down counts as empty and
  // throws. An unknown slug is no error and gives false.
  EXPECT_TRUE(RenameUserApp(home.path(), "a", "  New Title "));
  EXPECT_EQ(LoadUserApps(home.path())[0].Name, "New Title");
  EXPECT_FALSE(RenameUserApp(home.path(), "nope", "x"));
  try {
    RenameUserApp(home.path(), "a", "   ");
    FAIL() << "blank name accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "name cannot be blank");
  }

  EXPECT_TRUE(SetUserAppFields(home.path(), "a", "🐝", "", "Hives"));
  auto a = LoadUserApps(home.path())[0];
  EXPECT_EQ(a.Icon, "🐝");
  EXPECT_EQ(a.Color, "green");  // empty leaves it alone
  EXPECT_EQ(a.Description, "Hives");
  // The colour is checked before the lookup: an unknown slug with a bad colour reports the colour.
  try {
    SetUserAppFields(home.path(), "nope", "", "teal", "");
    FAIL() << "teal accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid color \"teal\" (allowed: purple, green, amber, pink, cyan, sand)");
  }
}

TEST(Registry, Reorder) {
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> want;
  };
  // Traced for the first row: c takes 0, the unknown x and the second c use up no number, and the
  // unlisted a and b follow with 1 and 2. A list with no known slug changes nothing.
  const Case cases[] = {
      {{"c", "x", "c"}, {"c:0", "a:1", "b:2"}},
      {{"c", "a"}, {"c:0", "a:1", "b:2"}},
      {{"b"}, {"b:0", "a:1", "c:2"}},
      {{"zzz"}, {"a:0", "b:1", "c:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    TempHome home;
    SaveUserApps(home.path(), {app("a", 0), app("b", 1), app("c", 2)});
    ReorderUserApps(home.path(), c.list);
    EXPECT_EQ(slugsAndOrders(LoadUserApps(home.path())), c.want);
  }
  // Unlisted entries follow in their previous order, not their file order.
  TempHome home;
  // Here a goes from 2 to 0, which pushes b from 0 to 1 and c from 1 to 2.
  SaveUserApps(home.path(), {app("a", 2), app("b", 0), app("c", 1)});
  ReorderUserApps(home.path(), {"a"});
  EXPECT_EQ(slugsAndOrders(LoadUserApps(home.path())), (std::vector<std::string>{"a:0", "b:1", "c:2"}));
  // A missing registry is saved as null.
  TempHome empty;
  ReorderUserApps(empty.path(), {"a"});
  // LoadUserApps reads this null as no apps, like a missing file.
  EXPECT_EQ(empty.read(".vandu/home/user-apps.json"), "null\n");
}

// Each link tests one rule: a full tile, the same slug without its closing slash, an empty slug, a
// link outside /apps/, a tile without a heading, and an app link that lacks the app-tile class.
constexpr const char* kLegacyPage = R"(<html><body>
<a class="app-tile tile-green" href="/apps/notes/"><span class="app-icon"> 📝 </span><h3> Notes </h3></a>
<a class="app-tile" href="/apps/notes"><h3>Notes again</h3></a>
<a class="app-tile" href="/apps/"><h3>Empty</h3></a>
<a class="app-tile" href="/settings"><h3>Settings</h3></a>
<a class="app-tile tile-amber" href="/apps/bee-log/"><span class="app-icon">🐝</span></a>
<a class="other" href="/apps/skip/">no</a>
</body></html>)";

TEST(Registry, LegacyTileHelpers) {
  // The settings link falls out by its address and the last link by its class. The repeated slug
  // and the empty one are still in this list; the import drops them later.
  auto tiles = extractAppTiles(kLegacyPage);
  ASSERT_EQ(tiles.size(), 4u);  // /apps/notes/, /apps/notes, /apps/ and /apps/bee-log/
  EXPECT_EQ(tiles[0].href, "/apps/notes/");
  EXPECT_EQ(tiles[2].href, "/apps/");

  struct Case {
    std::string markup;
    std::string text, color, icon, href;
  };
  // The fallback "fb" stands in when the heading is missing, empty or never closed. tile-Pink
  // gives no colour, since the capital letter does not match, and an address without quotes is not
  // read.
  const Case cases[] = {
      {R"(<a class="app-tile tile-green" href="/apps/x/"><h3> X </h3></a>)", "X", "green", "", "/apps/x/"},
      {R"(<a class="app-tile" href="/apps/y/"><span class="app-icon">🐝</span></a>)", "fb", "", "🐝", "/apps/y/"},
      {R"(<a class="app-tile tile-Pink" href="/apps/z/"><h3></h3></a>)", "fb", "", "", "/apps/z/"},
      {R"(<a class="app-tile" href=/apps/q/><h3>Q)", "fb", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(tileText(c.markup, "<h3>", "</h3>", "fb"), c.text);
    EXPECT_EQ(tileColor(c.markup), c.color);
    EXPECT_EQ(tileIcon(c.markup), c.icon);
    EXPECT_EQ(extractHref(c.markup), c.href);
  }
}

TEST(Registry, MigrateLegacyTilesImportsOnce) {
  TempHome home;
  home.write("www/index.html", kLegacyPage);
  // Two of the four tiles are imported: the second notes link repeats a slug and /apps/ has none.
  // The first tile wins, hence the name Notes and not Notes again, and orders count the imported
  // apps, so bee-log gets 1.
  EXPECT_EQ(MigrateLegacyTiles(home.path()), 2);
  auto apps = LoadUserApps(home.path());
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].Slug, "notes");
  EXPECT_EQ(apps[0].Name, "Notes");
  EXPECT_EQ(apps[0].Icon, "📝");
  EXPECT_EQ(apps[0].Color, "green");
  EXPECT_EQ(apps[0].Description, "Custom app");
  EXPECT_EQ(apps[0].Order, 0);
  EXPECT_EQ(apps[1].Slug, "bee-log");
  EXPECT_EQ(apps[1].Name, "bee-log");  // no <h3>: the slug
  EXPECT_EQ(apps[1].Order, 1);
  // Once the file exists (even empty) the page is never read again.
  TempHome other;
  other.write("www/index.html", kLegacyPage);
  // LoadUserApps gives the same empty result for this file as for a missing one, so the import has
  // to test for the file itself and not for an empty list.
  other.write(".vandu/home/user-apps.json", "");
  EXPECT_EQ(MigrateLegacyTiles(other.path()), 0);
  EXPECT_EQ(other.read(".vandu/home/user-apps.json"), "");
  // No page, or no tile: nothing written.
  TempHome bare;
  EXPECT_EQ(MigrateLegacyTiles(bare.path()), 0);
  // The same home is used again, now with a page whose one tile points outside /apps/. Writing an
  // empty registry here would block an import from a later page.
  bare.write("www/index.html", "<a class=\"app-tile\" href=\"/settings\">x</a>");
  EXPECT_EQ(MigrateLegacyTiles(bare.path()), 0);
  EXPECT_FALSE(bare.exists(".vandu/home/user-apps.json"));
}

TEST(Registry, SaveFailuresLeaveTheTargetAndNoTemporaryFile) {
  TempHome home;
  // A plain file in place of the folder makes creating the folder fail, and the error has to name
  // that path. The system's own reason after the colon is left open.
  home.write(".vandu/home", "a file where the folder should be");
  try {
    SaveUserApps(home.path(), {app("a", 0)});
    FAIL() << "saved";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("mkdir " + home.path(".vandu/home") + ": "));
  }
  // Root ignores permission bits, so the check is skipped for it. For other users the folder
  // exists but takes no new files, so the save fails at a later step than in the case above.
  if (::geteuid() != 0) {
    TempHome ro;
    bench::makeDirs(ro.path(".vandu/home"), 0555);
    EXPECT_THROW(SaveUserApps(ro.path(), {app("a", 0)}), Error);
  }
}

TEST(Registry, ServiceCopy) {
  TempHome home;
  EXPECT_TRUE(registryToCustomApps(home.path()).empty());
  App a = app("notes", 0);
  a.Description = "d";
  SaveUserApps(home.path(), {a});
  auto copy = registryToCustomApps(home.path());
  ASSERT_EQ(copy.size(), 1u);
  // The copy has the same keys in the same order as the file, but on one line and without the url,
  // which is empty here.
  EXPECT_EQ(base::toJSONText(copy[0]),
            R"({"slug":"notes","name":"notes","icon":"x","color":"green","description":"d","order":0,)"
            R"("visible_on_home":true,"created_at":"2026-05-01T09:30:00Z"})");
}

}  // namespace
}  // namespace vandu::apps
