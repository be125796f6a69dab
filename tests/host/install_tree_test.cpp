// Install-tree repairs: template links and the plugin-runtime mirror checked with real node.
#include "host/install_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "host_bench.hpp"

namespace vandu::host {
namespace {

using namespace vandu::host::testing;

// Both tables of link checks compare against this exact text, since a symlink stores its target as
// a string. A link reaching the same folder by another spelling would not count as correct.
std::string docsOf(const TempHome& h) { return h.path(".npm-global/lib/node_modules/openclaw/docs"); }

// Each case builds its own home, runs the repair once, then checks the returned status and message
// and what the two docs paths link to. A folder that holds files has to come through with its
// content intact, while an empty folder or a dangling link may be replaced.
TEST(RepairWorkspaceTemplates, LinksUnreachableTargetsAndRefusesFoldersWithContent) {
  struct Case {
    const char* name;
    bool installed;
    std::function<void(const TempHome&)> setup;
    const char* status;
    std::string message;  // "$H" is the home folder
    bool docsLinked;
    // These two flags tell whether the path is a symlink to the installed docs, not whether
    // templates can be reached through it. In the last case ~/docs is a real folder with its own
    // copy, so docsLinked is false although the status is ok.
    bool mirrorLinked;
  };
  const Case cases[] = {
      {"no installed docs: nothing touched", false, [](const TempHome& h) { makeDirs(h.path("docs")); }, "skipped",
       "npm-global openclaw docs/ not found — skipping template repair", false, false},
      {"both missing", true, [](const TempHome&) {}, "fixed",
       "Symlinked workspace templates: $H/docs, $H/.openclaw/plugin-runtime-deps/docs", true, true},
      {"empty folder and dangling link are replaced", true,
       [](const TempHome& h) {
         makeDirs(h.path("docs"));
         makeDirs(h.path(".openclaw/plugin-runtime-deps"));
         // The ASSERT macros need a function returning void, which this lambda is. A failure here
         // leaves only the lambda, and the case still runs on.
         ASSERT_EQ(::symlink("/nowhere", h.path(".openclaw/plugin-runtime-deps/docs").c_str()), 0);
       },
       "fixed", "Symlinked workspace templates: $H/docs, $H/.openclaw/plugin-runtime-deps/docs", true, true},
      {"user content in ~/docs stops the repair", true,
       [](const TempHome& h) { h.write("docs/mine.md", "keep"); }, "error",
       "failed to repair $H/docs: path exists as a non-empty directory; refusing to replace: $H/docs", false, false},
      {"already reachable", true,
       [](const TempHome& h) {
         h.write("docs/reference/templates/AGENTS.md", "own copy");
         makeDirs(h.path(".openclaw/plugin-runtime-deps"));
         ASSERT_EQ(::symlink(docsOf(h).c_str(), h.path(".openclaw/plugin-runtime-deps/docs").c_str()), 0);
       },
       "ok", "Workspace templates reachable", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Written before setup runs, so a case can already link to the installed docs.
    if (c.installed) home.write(".npm-global/lib/node_modules/openclaw/docs/reference/templates/AGENTS.md", "t");
    c.setup(home);
    RepairStatus r = repairWorkspaceTemplates(home.path());
    std::string want = c.message;
    // Each search starts again from the front until no mark is left. The refusal message needs
    // this, as it names $H/docs twice.
    for (auto p = want.find("$H"); p != std::string::npos; p = want.find("$H")) want.replace(p, 2, home.path());
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, want);
    auto linkTo = [](const std::string& path) {
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      // readlink adds no terminating zero, so the length comes from its result. It gives -1 for a
      // missing path or a real folder, and the empty string then differs from docsOf.
      return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(linkTo(home.path("docs")) == docsOf(home), c.docsLinked);
    EXPECT_EQ(linkTo(home.path(".openclaw/plugin-runtime-deps/docs")) == docsOf(home), c.mirrorLinked);
    if (std::string(c.status) == "error") {
      EXPECT_EQ(home.read("docs/mine.md"), "keep");
    }
  }
}

// The canaries are chosen files of a few packages below each rt-* folder. One that fails to parse
// condemns the whole mirror, healthy runtimes included, whereas broken code in another package
// goes unnoticed.
TEST(ClearCorruptPluginRuntimeDeps, RealNodeChecksTheCanaries) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // under the mirror
    bool nodeOnPath;
    const char* status;
    const char* message;
    // False also for the case without a mirror, where the folder never existed.
    bool mirrorKept;
  };
  // In the broken case rt-a parses, so the message names just rt-b and rt-c, yet rt-a is deleted
  // with them.
  const Case cases[] = {
      {"no mirror", {}, true, "skipped", "No plugin-runtime-deps mirror present", false},
      {"healthy canaries", {{"rt-a/node_modules/grammy/out/index.js", "export const a = 1;\n"},
                            {"rt-a/node_modules/ipaddr.js/lib/ipaddr.js", "module.exports = {};\n"}},
       true, "ok", "plugin-runtime-deps mirror healthy", true},
      {"no canaries at all", {{"rt-a/node_modules/other/index.js", "}{"}}, true, "ok",
       "plugin-runtime-deps mirror healthy", true},
      {"a broken canary clears everything",
       {{"rt-a/node_modules/ipaddr.js/lib/ipaddr.js", "module.exports = {};\n"},
        {"rt-b/node_modules/tslog/esm/index.js", "var x = ;\n"},
        {"rt-c/node_modules/grammy/out/index.js", "function ( {\n"}},
       true, "fixed",
       "Cleared corrupt plugin-runtime-deps mirror (rt-b: node_modules/tslog/esm/index.js parse failed; "
       "rt-c: node_modules/grammy/out/index.js parse failed) — gateway will re-stage on next start",
       false},
      {"without node any canary fails", {{"rt-a/node_modules/grammy/out/index.js", "export const a = 1;\n"}}, false,
       "fixed",
       "Cleared corrupt plugin-runtime-deps mirror (rt-a: node_modules/grammy/out/index.js parse failed) — gateway "
       "will re-stage on next start",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    // PATH shrinks to the bench's own bin folder, so node is not found. The valid module of that
    // case is then reported as a parse failure and the mirror is cleared.
    if (!c.nodeOnPath) env.user.env.set("PATH", env.bin.dir());
    for (auto [rel, text] : c.files) writeFile(env.path(std::string(".openclaw/plugin-runtime-deps/") + rel), text);
    RepairStatus r = clearCorruptPluginRuntimeDeps(env.home());
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(fileExists(env.path(".openclaw/plugin-runtime-deps")), c.mirrorKept);
  }
}

}  // namespace
}  // namespace vandu::host
