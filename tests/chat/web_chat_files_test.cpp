// The web-chat files on an instance: the listener check on a fake clock with scripted `fuser`
// and `journalctl`, the check against the embedded copies and its fingerprint, the refresh of the
// update run, the link to OpenClaw's package, and the session key of a command the agent runs.
#include "chat/web_chat_files.hpp"

#include <unistd.h>

#include <filesystem>

#include "chat/session_key.hpp"
#include "support/bench.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"

namespace vandu::chat {
namespace {

namespace fs = std::filesystem;
using namespace vandu::bench;
using ::testing::HasSubstr;

// ---- verifyVanduchatPort ---------------------------------------------------------------------------

TEST(VerifyVanduchatPort, ThirtyAttemptsThreeSecondsApartThenTheJournal) {
  struct Case {
    const char* name;
    int failuresBeforeListening;  // -1: never listens
    std::string journal;
    std::string status;
    std::string detail;
  };
  const Case cases[] = {
      {"listening at once", 0, "", "ok", "VanduChat listening on port 42000 (pid 42000/tcp:  4242)"},
      {"listening on the third try", 2, "", "ok", "VanduChat listening on port 42000 (pid 42000/tcp:  4242)"},
      {"never, with a journal", -1, "plugin crashed\nagain\n", "error",
       "VanduChat not listening on port 42000 after 90s\n\nGateway journal (last 20 lines):\nplugin crashed\nagain"},
      {"never, empty journal", -1, "", "error", "VanduChat not listening on port 42000 after 90s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBin bin;
    // Each fuser call is a new process, so the number of calls so far has to live in a file. A
    // folder per case starts every count at 0.
    TempDir state("fuser");
    // Fails (exit 1, nothing printed) the given number of times, then answers like fuser does.
    bin.addScript("fuser", "n=$(cat '" + state.path("n") + "' 2>/dev/null || echo 0); echo $((n+1)) > '" + state.path("n") +
                               "'\nif [ " + std::to_string(c.failuresBeforeListening) + " -lt 0 ] || [ $n -lt " +
                               std::to_string(c.failuresBeforeListening) + " ]; then exit 1; fi\n"
                               "printf '42000/tcp:' >&2; printf '  4242'\n");
    bin.add("journalctl", {.out = c.journal});
    ScopedEnv env;
    // The fakes come first and shadow the real programs. The system folders stay on the path
    // because the script itself needs `cat`.
    env.set("PATH", bin.dir() + ":/usr/bin:/bin");
    FakeClock clock;
    // The fake clock records the pauses instead of waiting, so the cases that never succeed do not
    // take a minute and a half of real time.
    caddy::chatSetupStep step = verifyVanduchatPort(42000, clock.clock());
    EXPECT_EQ(step.Name, "verify_plugin");
    EXPECT_EQ(step.Status, c.status);
    // fuser prints the port label to stderr and the process IDs to stdout, so the expected
    // "42000/tcp:  4242" shows that both streams end up in the detail. An empty journal drops its
    // whole section, heading included.
    EXPECT_EQ(step.Detail, c.detail);
    // Success comes on the attempt after the last failure: 2 failures make 3 attempts. A port that
    // never listens uses up all 30.
    std::size_t attempts = c.failuresBeforeListening < 0 ? 30 : c.failuresBeforeListening + 1;
    EXPECT_EQ(bin.calls("fuser").size(), attempts);
    // Pauses fall only between attempts, in milliseconds. One attempt means no pause, 3 attempts
    // mean two, and 30 mean 29, with no wait after the last failure.
    EXPECT_EQ(clock.sleeps, std::vector<long>(attempts - 1, 3000));
    // The journal is read only once the attempts are used up, never on success.
    EXPECT_EQ(bin.calls("journalctl").size(), c.status == "error" ? 1u : 0u);
  }
}

// ---- the check and the refresh ---------------------------------------------------------------------

struct Installed {
  TempHome home;
  // Puts the embedded bytes where the check and the refresh look for them. Until this is called
  // the home has none of these files, which is the "not installed" state of the tests below.
  void installAll() const {
    for (const auto& [name, bytes] : vanduchatPluginFiles()) home.write(".openclaw/extensions/vanduchat/" + name, bytes);
    for (const auto& [name, bytes] : chatRelayHookFiles()) home.write(".openclaw/hooks/chat-relay/" + name, bytes);
  }
};

TEST(VerifyChatFiles, StatusPerFileAndAFingerprintOfTheEmbeddedBytesOnly) {
  Installed none;
  verifyChatResult missing = verifyChatFiles(none.home.path());
  EXPECT_FALSE(missing.Success);
  ASSERT_EQ(missing.Files.size(), vanduchatPluginFiles().size() + chatRelayHookFiles().size());
  // 26 plugin files and 2 hook files. The fixed number makes a change to either set show up here,
  // which the comparison of sizes above cannot do.
  ASSERT_EQ(missing.Files.size(), 28u);
  std::string expectedList;
  for (const auto& f : missing.Files) {
    EXPECT_EQ(f.Status, "missing") << f.Name;
    EXPECT_EQ(f.DiskMD5, "");
    // Rebuilds the text behind the fingerprint: one "name:md5" line per file, in the order of the
    // result, using the embedded hashes only. Changing the order or the separator would change the
    // fingerprint of identical files.
    expectedList += f.Name + ":" + f.EmbeddedMD5 + "\n";
  }
  EXPECT_EQ(missing.Fingerprint, md5Bytes(expectedList));
  // The well-known MD5 value for "abc" ties md5Bytes to the standard; the comparison above would
  // also hold for a wrong hash used on both sides.
  EXPECT_EQ(md5Bytes("abc"), "900150983cd24fb0d6963f7d28e17f72");

  Installed edited;
  edited.installAll();
  edited.home.write(".openclaw/extensions/vanduchat/index.ts", "changed");
  verifyChatResult indexOnly = verifyChatFiles(edited.home.path());
  EXPECT_TRUE(indexOnly.Success) << "index.ts is not loaded by the gateway";
  // The same fingerprint for an empty home and an edited one shows that it identifies the embedded
  // set, not the state of the disk.
  EXPECT_EQ(indexOnly.Fingerprint, missing.Fingerprint);
  // The overall result tolerates index.ts, but its own entry still reports the mismatch.
  for (const auto& f : indexOnly.Files) EXPECT_EQ(f.Status, f.Name == "index.ts" ? "mismatch" : "ok") << f.Name;

  edited.home.write(".openclaw/hooks/chat-relay/handler.ts", "changed");
  // Unlike index.ts, the hook's handler counts towards success, so a single changed byte string
  // there fails the whole check.
  EXPECT_FALSE(verifyChatFiles(edited.home.path()).Success);
}

// The callbacks capture `this`, so the object has to stay where it was made: a copy's log would
// still write into the vectors of the original.
struct RefreshBench {
  Installed inst;
  std::vector<std::string> warnings, successes, logLines;
  RefreshLog log{.warn = [this](const std::string& m) { warnings.push_back(m); },
                 .success = [this](const std::string& m) { successes.push_back(m); },
                 .log = [this](const std::string& m) { logLines.push_back(m); }};
  std::string home() const { return inst.home.path(); }
};

TEST(UpdateVanduchatFiles, RewritesWhatDiffersAndTellsWhetherTheGatewayMustRestart) {
  {
    RefreshBench b;  // not installed
    // Without a plugin folder the refresh does nothing: it creates no folder and reports nothing
    // through any of the three callbacks.
    EXPECT_FALSE(updateVanduchatFiles(b.home(), false, b.log));
    EXPECT_FALSE(fs::exists(vanduchatPluginDir(b.home())));
    EXPECT_TRUE(b.logLines.empty() && b.successes.empty() && b.warnings.empty());
  }
  {
    RefreshBench b;
    b.inst.installAll();
    b.inst.home.write(".npm-global/lib/node_modules/openclaw/package.json", R"({"name":"openclaw"})");
    b.inst.home.write(".openclaw/extensions/vanduchat/index.ts", "old");
    // False means that no restart is needed: index.ts was rewritten, but it is not among the files
    // the gateway loads, hence the empty runtime_changed list.
    EXPECT_FALSE(updateVanduchatFiles(b.home(), false, b.log));
    EXPECT_EQ(b.inst.home.read(".openclaw/extensions/vanduchat/index.ts"), vanduchatPluginFiles().at("index.ts"));
    EXPECT_EQ(b.logLines, (std::vector<std::string>{"VanduChat files updated count=1 files=[index.ts] runtime_changed=[]"}));
    EXPECT_EQ(b.successes, (std::vector<std::string>{"Updated 1 VanduChat file(s)"}));
    // The refresh also restores the link to OpenClaw's package, which the home was given above for
    // this purpose.
    EXPECT_EQ(fs::read_symlink(vanduchatPluginDir(b.home()) + "/node_modules/openclaw"),
              b.home() + "/.npm-global/lib/node_modules/openclaw");
  }
  {
    RefreshBench b;
    b.inst.installAll();
    b.inst.home.write(".openclaw/hooks/chat-relay/handler.ts", "old");
    EXPECT_TRUE(updateVanduchatFiles(b.home(), true, b.log));
    // Stops before indexing an empty vector. Only the first line is pinned, because this home has
    // no OpenClaw package and further lines are left open.
    ASSERT_FALSE(b.logLines.empty());
    EXPECT_EQ(b.logLines[0],
              "VanduChat files updated count=1 files=[hooks/chat-relay/handler.ts] runtime_changed=[hooks/chat-relay/handler.ts]");
    EXPECT_TRUE(b.successes.empty()) << "automatic mode is quiet";
    EXPECT_EQ(b.inst.home.read(".openclaw/hooks/chat-relay/handler.ts"), chatRelayHookFiles().at("handler.ts"));
    EXPECT_FALSE(b.inst.home.exists(".openclaw/hooks/package.json")) << "the refresh never writes it";
  }
  {
    RefreshBench b;  // plugin there, no hook folder: hook files are not created
    b.inst.home.write(".openclaw/extensions/vanduchat/index.ts", "old");
    // The changed index.ts alone would give false; the restart is due to the runtime files that
    // had to be created.
    EXPECT_TRUE(updateVanduchatFiles(b.home(), true, b.log)) << "dist/index.js and client.ts were missing";
    EXPECT_FALSE(fs::exists(chatRelayHookDir(b.home())));
  }
}

TEST(EnsureOpenclawSymlink, ReplacesAStaleLinkAndReportsAMissingPackage) {
  TempHome home;
  const std::string plugin = home.path(".openclaw/extensions/vanduchat");
  home.write(".npm-global/lib/node_modules/openclaw/package.json", "{\n  \"name\": \"openclaw\"\n}\n");
  fs::create_directories(plugin + "/node_modules");
  // The old link points nowhere. A plain exists() follows links and would call it absent, yet
  // creating a new link over it would fail, so the link itself has to be detected and removed.
  fs::create_symlink("/nowhere/openclaw", plugin + "/node_modules/openclaw");
  ensureOpenclawSymlink(plugin, home.path());
  EXPECT_EQ(fs::read_symlink(plugin + "/node_modules/openclaw"), home.path(".npm-global/lib/node_modules/openclaw"));

  // The folder is still there, but the name in package.json no longer matches, so it must not be
  // accepted as OpenClaw.
  home.write(".npm-global/lib/node_modules/openclaw/package.json", R"({"name":"not-openclaw"})");
  // /usr/local is searched as well, so a real install there would be found and no error raised.
  // The stale link has already been checked by this point.
  if (fs::exists("/usr/local/lib/node_modules/openclaw")) GTEST_SKIP() << "this machine has OpenClaw in /usr/local";
  ScopedEnv env;
  // Closes the last place searched, so that an `openclaw` on the machine's own PATH cannot satisfy
  // the lookup.
  env.set("PATH", "/nonexistent");
  try {
    ensureOpenclawSymlink(plugin, home.path());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no openclaw install found (checked ~/.npm-global, /usr/local, $PATH)");
  }
}

// ---- session keys ----------------------------------------------------------------------------------

TEST(ResolveVanduChatSession, ExplicitThenEnvironmentThenWorkingFolder) {
  struct Case {
    const char* name;
    const char* explicitKey;
    const char* env;  // null: unset
    std::string want;
  };
  TempDir ws("ws");
  const std::string deep = ws.path(".openclaw/workspace-p_ab12cd34/src/lib/util");
  fs::create_directories(deep);
  const Case cases[] = {
      {"explicit, trimmed", "  p_x1 ", " p_env ", "p_x1"},
      {"blank explicit falls through to the trimmed variable", "   ", "  p_ab99  ", "p_ab99"},
      {"neither: the working folder three levels below the project", "", nullptr, "p_ab12cd34"},
      {"blank variable: the working folder", "", "  ", "p_ab12cd34"},
  };
  // The working folder belongs to the whole process, so it is saved here and put back after the
  // loop. The checks in between are EXPECTs, which do not return early and skip that step.
  const fs::path before = fs::current_path();
  fs::current_path(deep);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own scope and sets or clears the variable, so a real VANDU_SESSION_KEY on
    // the machine does not decide the result.
    ScopedEnv env;
    if (c.env) env.set("VANDU_SESSION_KEY", c.env);
    else env.unset("VANDU_SESSION_KEY");
    EXPECT_EQ(resolveVanduChatSession(c.explicitKey), c.want);
  }
  fs::current_path(before);

  struct DirCase {
    std::string dir;
    std::string want;
  };
  const DirCase dirs[] = {
      {"/home/openclaw/.openclaw/workspace-p_ab12cd34", "p_ab12cd34"},
      {"/home/openclaw/.openclaw/workspace-p_ab12cd34/a/b/c/", "p_ab12cd34"},
      {"/home/openclaw/.openclaw/workspace/apps/x", ""},
      {"/srv/workspace-p_outer/workspace/inner", ""},
      {"/srv/workspace-p_AB12/x", ""},
      {"/srv/workspace-p_ok1/workspace-p_AB12/x", "p_ok1"},
      {"/tmp", ""},
      {"/", ""},
  };
  // Most of these folders need not exist, as the answer depends on the names in the path. A plain
  // "workspace" ends the walk with no key, even below workspace-p_outer, whereas an invalid key
  // such as p_AB12 is passed over and the walk goes on up to p_ok1.
  for (const auto& d : dirs) EXPECT_EQ(sessionFromWorkspaceDir(d.dir), d.want) << d.dir;
}

}  // namespace
}  // namespace vandu::chat
