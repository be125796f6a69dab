// `vandu app refresh-lib`: which script tags move to the central library, which local copies go,
// the per-app report and its counts, a second run, and the exit code when an app fails.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using ::testing::EndsWith;

TEST(AppRefreshLib, RewritesOnlyBareSrcFirstTagsAndDeletesLocalCopies) {
  FakeAPI api;
  CliRunner cli(api);
  auto& home = cli.home();
  // both: the tag in both pages (double and single quotes, defer kept) and a local copy.
  home.write("apps/both/index.html", "<head><script src=\"vandu-ai.js\" defer></script></head>");
  home.write("apps/both/public/index.html", "<script src='vandu-ai.js'></script>\n<script src='vandu-ai.js'>");
  home.write("apps/both/vandu-ai.js", "old lib");
  // typed: a type attribute before src is left alone; its copy under public/ still goes.
  home.write("apps/typed/index.html", "<script type=\"module\" src=\"vandu-ai.js\"></script>");
  home.write("apps/typed/public/vandu-ai.js", "old lib");
  // dotted: a ./ path is not the bare name; nothing else to do.
  home.write("apps/dotted/public/index.html", "<script src=\"./vandu-ai.js\"></script>");
  // Neither a plain file nor a link to a folder counts as an app.
  home.write("apps/notes.txt", "x");
  ASSERT_EQ(::symlink(home.path("apps/both").c_str(), home.path("apps/linked").c_str()), 0);

  auto r = cli.run({"app", "refresh-lib"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "  both: rewrote 2 index.html, deleted local vandu-ai.js\n"
            "  dotted: already migrated\n"
            "  typed: deleted local vandu-ai.js\n"
            "\nDone. 2 migrated, 1 already up to date.\n");
  EXPECT_EQ(home.read("apps/both/index.html"), "<head><script src=\"/_/lib/vandu-ai.js\" defer></script></head>");
  EXPECT_EQ(home.read("apps/both/public/index.html"),
            "<script src=\"/_/lib/vandu-ai.js\"></script>\n<script src=\"/_/lib/vandu-ai.js\">");
  EXPECT_FALSE(home.exists("apps/both/vandu-ai.js"));
  EXPECT_EQ(home.read("apps/typed/index.html"), "<script type=\"module\" src=\"vandu-ai.js\"></script>");
  EXPECT_FALSE(home.exists("apps/typed/public/vandu-ai.js"));
  EXPECT_EQ(home.read("apps/dotted/public/index.html"), "<script src=\"./vandu-ai.js\"></script>");

  auto again = cli.run({"app", "refresh-lib"});
  ASSERT_EQ(again.exitCode, 0) << again;
  EXPECT_EQ(again.out,
            "  both: already migrated\n  dotted: already migrated\n  typed: already migrated\n"
            "\nDone. 0 migrated, 3 already up to date.\n");
}

TEST(AppRefreshLib, OneAppByNameAndKeepLocal) {
  FakeAPI api;
  CliRunner cli(api);
  cli.home().write("apps/shop/index.html", "<script src=\"vandu-ai.js\"></script>");
  cli.home().write("apps/shop/vandu-ai.js", "old lib");
  cli.home().write("apps/other/vandu-ai.js", "old lib");

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, errEnd;
  };
  const Case cases[] = {
      {{"app", "refresh-lib", " shop ", "--keep-local"}, 0, "  shop: rewrote 1 index.html\n\nDone. 1 migrated, 0 already up to date.\n", ""},
      // The copy kept last time goes now.
      {{"app", "refresh-lib", "shop"}, 0, "  shop: deleted local vandu-ai.js\n\nDone. 1 migrated, 0 already up to date.\n", ""},
      {{"app", "refresh-lib", "ghost"}, 0, "  ghost: already migrated\n\nDone. 0 migrated, 1 already up to date.\n", ""},
      {{"app", "refresh-lib", "Bee"}, 1, "",
       "\ninvalid app name \"Bee\" (lowercase letters, digits, hyphens; must start with a letter)\n"},
      {{"app", "refresh-lib", "a", "b"}, 1, "", "accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, EndsWith(c.errEnd));
  }
  EXPECT_TRUE(cli.home().exists("apps/other/vandu-ai.js"));  // only the named app was touched
}

TEST(AppRefreshLib, AFailedAppIsReportedAndTheRunEndsWithExitOne) {
  FakeAPI api;
  CliRunner cli(api);
  cli.home().write("apps/ok/index.html", "<script src=\"vandu-ai.js\"></script>");
  cli.home().write("apps/broken/index.html/x", "a folder where the page should be");
  cli.home().write("apps/zed/vandu-ai.js", "old lib");
  auto r = cli.run({"app", "refresh-lib"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "  ok: rewrote 1 index.html\n  zed: deleted local vandu-ai.js\n\nDone. 2 migrated, 0 already up to date.\n");
  EXPECT_THAT(r.err, EndsWith("  broken: ERROR read " + cli.home().path("apps/broken/index.html") + ": read " +
                              cli.home().path("apps/broken/index.html") + ": is a directory\n"));

  // An empty ~/apps is nothing to do; a missing one is an error.
  CliRunner empty(api);
  empty.home().write("apps/plain-file", "x");
  auto none = empty.run({"app", "refresh-lib"});
  ASSERT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out, "No apps found under ~/apps/. Nothing to migrate.\n");
  CliRunner bare(api);
  auto missing = bare.run({"app", "refresh-lib"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, EndsWith("\nread ~/apps: open " + bare.home().path("apps") + ": no such file or directory\n"));
}

}  // namespace
}  // namespace vandu::commands
