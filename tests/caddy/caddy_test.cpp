// The Caddyfile helpers: which file is in use, where a new handle block goes, the web-chat
// route (checked by the real `caddy validate`), the system-Caddy conflict and reload.
#include "caddy/caddy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "caddy/caddy_adapt_check.hpp"
#include "host/host_bench.hpp"
#include "support/faults.hpp"
#include "support/poll.hpp"
#include "support/running_process.hpp"
#include "support/scoped_env.hpp"

namespace vandu::caddy {
namespace {

using namespace vandu::host::testing;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CaddyIndentUnit, FirstIndentedLineDecides) {
  EXPECT_EQ(caddyIndentUnit(splitLines("a {\n    b\n\tc\n}")), "    ");
  EXPECT_EQ(caddyIndentUnit(splitLines("a {\n\tb\n    c\n}")), "\t");
  EXPECT_EQ(caddyIndentUnit(splitLines("a {\n  b\n}")), "\t");
}

// ---- patchCaddyfile -------------------------------------------------------------------------------

constexpr const char* kStandardNoChat =
    "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3000 {\n"
    "            header_up X-Forwarded-Proto https\n        }\n    }\n    handle {\n"
    "        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n        }\n    }\n}\n";

TEST(PatchCaddyfile, AddsTheRouteBeforeTheCatchAllAndCaddyAcceptsIt) {
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"four blanks", kStandardNoChat,
       "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3000 {\n"
       "            header_up X-Forwarded-Proto https\n        }\n    }\n"
       "    handle_path /vanduchat* {\n        reverse_proxy 127.0.0.1:42000 {\n"
       "            header_up X-Forwarded-Proto https\n        }\n    }\n\n"
       "    handle {\n        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n"
       "        }\n    }\n}\n"},
      {"only an address block: before its brace, one level in, tab unit", ":3080 {\n}\n",
       ":3080 {\n\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000 {\n\t\t\theader_up X-Forwarded-Proto https\n"
       "\t\t}\n\t}\n\n}\n"},
      {"route with a forward_auth gate: at the site's top level, after it",
       ":3080 {\n    route {\n        forward_auth 127.0.0.1:3081 {\n            uri /api/auth/verify\n        }\n"
       "        file_server\n    }\n}\n",
       ":3080 {\n    route {\n        forward_auth 127.0.0.1:3081 {\n            uri /api/auth/verify\n        }\n"
       "        file_server\n    }\n    handle_path /vanduchat* {\n        reverse_proxy 127.0.0.1:42000 {\n"
       "            header_up X-Forwarded-Proto https\n        }\n    }\n\n}\n"},
      {"tabs, before the last brace", ":3080 {\n\tencode gzip\n\trespond \"hi\"\n}\n",
       ":3080 {\n\tencode gzip\n\trespond \"hi\"\n\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000 {\n"
       "\t\t\theader_up X-Forwarded-Proto https\n\t\t}\n\t}\n\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.path("Caddyfile"), c.before, 0640);
    chatSetupStep step = patchCaddyfile(dir.path("Caddyfile"), 42000);
    EXPECT_EQ(step.Name, "patch_caddyfile");
    EXPECT_EQ(step.Status, "fixed");
    EXPECT_EQ(step.Detail, "added /vanduchat route (port 42000)");
    std::string after = readFile(dir.path("Caddyfile"));
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(fileMode(dir.path("Caddyfile")), 0640u) << "the file keeps its mode";
    auto [valid, out] = testing::adaptCaddyfileText(after);
    ASSERT_TRUE(valid) << out;
    EXPECT_TRUE(testing::routeReachable(out, "/vanduchat*")) << out;
  }
}

TEST(PatchCaddyfile, LeavesFilesAloneWhenItShould) {
  // A caddy whose check of the text to be written (`adapt --validate` of a staged
  // ".Caddyfile.tmp-XXXXXX") reads the live file beside it instead, which lacks the new route:
  // whatever the front pick found, the checked write alone sees the route unreached.
  const std::string routeMissing =
      "if [ \"$1 $2\" = 'adapt --validate' ]; then\n  n=$#\n  for a in \"$@\"; do\n"
      "    case \"$a\" in */.Caddyfile.tmp-*) a=\"${a%/*}/Caddyfile\" ;; esac\n    set -- \"$@\" \"$a\"\n  done\n"
      "  shift \"$n\"\nfi\nexec /usr/bin/caddy \"$@\"\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    const char* status;
    const char* detail;
    std::string caddy = "";  // a fake caddy's script; empty: the real one
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "skip", "Caddyfile not present yet at "},
      {"route there", ":3080 {\n\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000\n\t}\n}\n", "skip",
       "vanduchat route already present"},
      {"route there via localhost", ":3080 {\n\thandle_path /vanduchat* {\n\t\treverse_proxy localhost:42000\n\t}\n}\n",
       "skip", "vanduchat route already present"},
      {"route on another port", ":3080 {\n\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:4\n\t}\n}\n", "skip",
       "vanduchat route present (port may differ — check manually)"},
      {"no insertion point", "# nothing here\n", "error",
       "Could not find insertion point in Caddyfile (no site of the Caddyfile serves :3080) — add a site for the front: "
       "\":3080 {\", its directives and \"}\", then add this manually (or run this command again):\n"
       "    handle_path /vanduchat* {\n"
       "        reverse_proxy 127.0.0.1:42000 {\n            header_up X-Forwarded-Proto https\n        }\n    }"},
      {"mentioned only in a comment", ":3080 {\n\t# vanduchat goes here one day\n\trespond x\n}\n", "skip",
       "vanduchat route present (port may differ — check manually)"},
      // Caddy sends a site whose address has a path only the requests for that path.
      {"a site whose address has a path", "http://localhost/ {\n\treverse_proxy 127.0.0.1:3081\n}\n", "error",
       "Could not find insertion point in Caddyfile (the site \"http://localhost/\" (line 1) has the path \"/\" in its "
       "address, so Caddy sends it only the requests for that path, and a route for /vanduchat/ there would not be "
       "reached) — write the address \"http://localhost/\" of the site \"http://localhost/\" (line 1) without its "
       "path, as \"http://localhost\", or add a site for the front: \":3080 {\", its directives and \"}\", then add "
       "this manually"},
      {"the checked text does not reach the route", std::string(kStandardNoChat), "error",
       "Could not find insertion point in Caddyfile (a request for http://127.0.0.1:3080/vanduchat/ would not reach "
       "the /vanduchat route: ",
       routeMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    if (!c.caddy.empty()) env.bin.addScript("caddy", c.caddy);
    std::string path = env.path("Caddyfile");
    if (c.content) writeFile(path, *c.content);
    chatSetupStep step = patchCaddyfile(path, 42000);
    EXPECT_EQ(step.Status, c.status);
    EXPECT_THAT(step.Detail, ::testing::StartsWith(c.detail));
    if (c.content) {
      EXPECT_EQ(readFile(path), *c.content);
    } else {
      EXPECT_FALSE(fileExists(path));
    }
  }
}

// Inside inPrivateEtcCaddy's child, which has a mount namespace of its own: TMPDIR on a small
// tmpfs with not one byte left, however large the machine's disks are.
void fullTmpdirInChild(const std::string& dir) {
  std::filesystem::create_directories(dir);
  if (::mount("vandu-full-tmp", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    throw std::runtime_error("mount a small tmpfs on " + dir);
  }
  bench::fillDisk(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
}

// A file Caddy refuses as it stands (a listener wrapper Caddy 2.6 rejects on validation) is the
// owner's to mend: the refusal says so, with Caddy's first error line and none of the JSON it made.
TEST(PatchCaddyfile, AFileCaddyRefusesAsItStandsIsReportedAsTheOwners) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  HostEnv env;
  const std::string path = env.path("Caddyfile");
  const std::string text =
      "{\n\tservers {\n\t\tlistener_wrappers {\n\t\t\ttls\n\t\t}\n\t}\n}\n:3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  writeFile(path, text);
  const chatSetupStep step = patchCaddyfile(path, 42000);
  EXPECT_EQ(step.Status, "error");
  EXPECT_THAT(step.Detail, ::testing::StartsWith("Caddy refuses the Caddyfile " + path + " as it stands: Error: "));
  EXPECT_THAT(step.Detail, HasSubstr("listener wrapper"));
  EXPECT_THAT(step.Detail, Not(HasSubstr("vanduchat route")));
  EXPECT_THAT(step.Detail, Not(HasSubstr("\"apps\"")));
  EXPECT_EQ(step.Detail.find('\n'), std::string::npos) << step.Detail;
  EXPECT_EQ(readFile(path), text);
}

TEST(PatchCaddyfile, FallsBackToSudoWhenTheFolderRefusesTheWrite) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  // A site Caddy refuses (a directive it does not know) that still has a place for the route.
  std::string refused = kStandardNoChat;
  refused.insert(refused.find("    handle {"), "    no_such_directive\n");
  struct Case {
    const char* name;
    int sudoExit;
    const char* status;
    const char* detail;
    std::string before = kStandardNoChat;
    bool tmpdirFull = false;
    const char* cause = "";  // where the text goes no further than the check: what the detail names
  };
  const Case cases[] = {
      {"sudo writes it", 0, "fixed", "added /vanduchat route (port 42000)"},
      {"sudo refuses too", 1, "error",
       "write Caddyfile: /etc/caddy/Caddyfile is not writable and sudo failed: sudo mktemp: exit status 1"},
      // Checked as a private copy first: a text Caddy refuses never reaches sudo. The owner's file
      // is refused as it stands too, so the refusal is its own, with Caddy's line and no JSON.
      {"Caddy refuses the text", 0, "error",
       "Caddy refuses the Caddyfile /etc/caddy/Caddyfile as it stands: Error: adapting config using caddyfile: "
       "/etc/caddy/Caddyfile:10: unrecognized directive: no_such_directive (nothing changed) — ",
       refused, false, "no_such_directive"},
      // A copy that cannot be written is the write's failure, not Caddy refusing the text.
      {"the private copy cannot be written (TMPDIR full)", 0, "error", "write Caddyfile: ", kStandardNoChat, true,
       "no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    // sudo makes a temporary file beside the live one, gets the text on stdin for it (the fake
    // keeps it where the test can read it), and renames it over the live file.
    const std::string temp = "/etc/caddy/.Caddyfile.tmp-Ab12Cd";
    env.bin.addScript("sudo", "[ " + std::to_string(c.sudoExit) + " = 0 ] || exit " + std::to_string(c.sudoExit) +
                                  "\ncase \"$1\" in mktemp) echo " + temp + " ;; tee) cat > " + env.path("tee-input") +
                                  " ;; esac\n");
    const std::string fullTmp = env.path("full-tmp");
    std::string detail = inPrivateEtcCaddy(
        c.before,
        [&] {
          if (c.tmpdirFull) fullTmpdirInChild(fullTmp);
          chatSetupStep step = patchCaddyfile("/etc/caddy/Caddyfile", 42000);
          return step.Status + "|" + step.Detail;
        },
        /*readOnly=*/true);
    EXPECT_THAT(detail, ::testing::StartsWith(std::string(c.status) + "|" + c.detail));
    using Calls = std::vector<std::vector<std::string>>;
    if (c.sudoExit != 0) {
      EXPECT_EQ(env.bin.calls("sudo"), (Calls{{"mktemp", "/etc/caddy/.Caddyfile.tmp-XXXXXX"}}));
      continue;
    }
    if (c.status == std::string("error")) {
      EXPECT_THAT(detail, HasSubstr(c.cause));
      EXPECT_TRUE(env.bin.calls("sudo").empty()) << "nothing goes in through sudo";
      continue;
    }
    // The live file is never opened for writing: only the temporary file is, then renamed.
    EXPECT_EQ(env.bin.calls("sudo"), (Calls{{"mktemp", "/etc/caddy/.Caddyfile.tmp-XXXXXX"},
                                            {"tee", "--", temp},
                                            {"chmod", "--reference=/etc/caddy/Caddyfile", "--", temp},
                                            {"chown", "--reference=/etc/caddy/Caddyfile", "--", temp},
                                            {"mv", "-f", "--", temp, "/etc/caddy/Caddyfile"}}));
    std::string sent = readFile(env.path("tee-input"));
    EXPECT_THAT(sent, HasSubstr("handle_path /vanduchat* {"));
    auto [valid, out] = caddyValidate(sent);
    EXPECT_TRUE(valid) << out;
  }
}

// ---- The checked write in a folder this user may write ------------------------------------------

// A caddy whose first reading of a staged text (".Caddyfile.tmp-XXXXXX") appends a line to the
// live file before the real reading, as an editor that takes no lock would while Caddy checks.
void caddyEditingWhileItChecks(HostEnv& env, const std::string& live) {
  env.bin.addScript("caddy", fmt::format(R"(if [ ! -e '{1}' ]; then
  for a in "$@"; do
    case "$a" in */.Caddyfile.tmp-*) : > '{1}'; printf '# changed by hand\n' >> '{0}' ;; esac
  done
fi
exec /usr/bin/caddy "$@"
)",
                                         live, env.path("edited")));
}

// The live file is read again right before the rename: the edit made meanwhile stays, and the
// route is added again on top of it (that text checked too).
TEST(PatchCaddyfile, AnEditMadeWhileCaddyChecksTheTextStaysBesideTheRoute) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  HostEnv env;
  const std::string live = env.path("Caddyfile");
  writeFile(live, kStandardNoChat);
  caddyEditingWhileItChecks(env, live);
  const chatSetupStep step = patchCaddyfile(live, kWebChatPort);
  EXPECT_EQ(step.Status, "fixed") << step.Detail;
  const std::string text = readFile(live);
  EXPECT_THAT(text, HasSubstr("    handle_path /vanduchat* {\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n}\n# changed by hand\n"));
  // The text was checked twice: once as made from the first reading, once made again.
  std::size_t checks = 0;
  for (const auto& call : env.bin.calls("caddy")) checks += std::count(call.begin(), call.end(), "--validate");
  EXPECT_EQ(checks, 2u);
}

// Under the lock no writer is between making a temporary file and renaming it: the write first
// removes those that killed writers left beside the Caddyfile, however young and whoever made
// them, and only the Caddyfile's own; so does a run that finds nothing to change.
TEST(PatchCaddyfile, TheWriteSweepsOnlyTheCaddyfilesOwnLeftoverTemporaries) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  HostEnv env;
  writeFile(env.path("Caddyfile"), kStandardNoChat);
  struct Leftover {
    const char* name;
    bool swept;
    uid_t owner = ::geteuid();
  };
  const Leftover leftovers[] = {
      {".Caddyfile.tmp-Ab12Cd", true},
      {".Caddyfile.tmp-Ot4er1", true, 65534},    // another account's (where this one may give it away)
      {".api-server.js.tmp-Ab12Cd", false},      // another file's
      {".Caddyfile.old.tmp-Ab12Cd", false},      // another file's, named after the Caddyfile
      {".Caddyfile.tmp-notes", false},           // not the writers' pattern
  };
  const auto plant = [&] {
    for (const Leftover& l : leftovers) {
      writeFile(env.path(l.name), "a killed writer's copy");
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(env.path(l.name).c_str(), l.owner, l.owner), 0);
      }
    }
  };
  plant();
  ASSERT_EQ(patchCaddyfile(env.path("Caddyfile"), kWebChatPort).Status, "fixed");
  for (const Leftover& l : leftovers) EXPECT_EQ(fileExists(env.path(l.name)), !l.swept) << l.name;
  plant();
  ASSERT_EQ(patchCaddyfile(env.path("Caddyfile"), kWebChatPort).Status, "skip");
  for (const Leftover& l : leftovers) EXPECT_EQ(fileExists(env.path(l.name)), !l.swept) << "nothing to change: " << l.name;
}

// ---- lockCaddyfile --------------------------------------------------------------------------------

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a child process taking lockCaddyfile(second) waits while this process holds
// lockCaddyfile(first): it is seen waiting for a flock before it ends, and it gets the lock once
// `first` is let go.
std::string secondWaitsForFirst(const std::string& first, const std::string& second) {
  // The child is made before this process takes its lock: a child forked after would share it.
  int go[2];
  if (::pipe(go) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    try {
      const base::FileLock lock = lockCaddyfile(second);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  std::optional<base::FileLock> held(lockCaddyfile(first));
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  bool ended = false;
  const bool waited = bench::waitUntilEndedOrBlockedOnALock(pid, status, ended, std::chrono::seconds(20));
  held.reset();
  if (!ended) ::waitpid(pid, &status, 0);
  return fmt::format("waited {}, took it then {}", waited && !ended, WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// One Caddyfile has one lock, whatever path leads to it (a home's link, links from two homes, a
// linked folder): the flock of the real file's folder. Nothing is created for it, in the folder or
// in a home; not in /etc/caddy either, where root may write.
TEST(LockCaddyfile, EveryPathToOneFileTakesOneLockAndCreatesNothing) {
  TempDir dir("caddyfile-lock");
  const std::string folder = dir.path("etc-caddy");
  std::filesystem::create_directories(folder);
  writeFile(folder + "/Caddyfile", kStandardNoChat);
  for (const char* home : {"a", "b"}) {
    std::filesystem::create_directories(dir.path(home));
    std::filesystem::create_symlink(folder + "/Caddyfile", dir.path(std::string(home) + "/Caddyfile"));
  }
  std::filesystem::create_directory_symlink(folder, dir.path("linked"));
  struct Case {
    const char* name;
    std::string first, second;
  };
  const Case cases[] = {
      {"a home's link, then the real path", dir.path("a/Caddyfile"), folder + "/Caddyfile"},
      {"the real path, then a home's link", folder + "/Caddyfile", dir.path("a/Caddyfile")},
      {"links from two homes", dir.path("a/Caddyfile"), dir.path("b/Caddyfile")},
      {"a linked folder, then a home's link", dir.path("linked/Caddyfile"), dir.path("b/Caddyfile")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secondWaitsForFirst(c.first, c.second), "waited true, took it then true");
  }
  EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"Caddyfile"});
  EXPECT_EQ(entriesOf(dir.path("a")), std::vector<std::string>{"Caddyfile"});

  if (privateEtcCaddyUnavailable() || ::access("/usr/bin/caddy", X_OK) != 0) return;
  const std::string got = inPrivateEtcCaddy(kStandardNoChat, [] {
    const chatSetupStep step = patchCaddyfile("/etc/caddy/Caddyfile", kWebChatPort);
    return step.Status + " " + fmt::format("{}", fmt::join(entriesOf("/etc/caddy"), " "));
  });
  EXPECT_EQ(got, "fixed Caddyfile");
}

// A writer that waited for the lock of a folder that was replaced meanwhile (the folder at the path
// is another one now) does not write under the old folder's lock: it waits for the lock of the
// folder there now, which another writer holds, and then edits what that writer left.
TEST(LockCaddyfile, AWriterThatWaitedWhileTheFolderWasReplacedTakesTheNewFoldersLock) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  HostEnv env;
  const std::string folder = env.path("etc-caddy");
  std::filesystem::create_directories(folder);
  writeFile(folder + "/Caddyfile", kStandardNoChat);
  std::filesystem::create_symlink(folder + "/Caddyfile", env.path("Caddyfile"));
  // The writer is made before this process takes a lock: a child forked after would share it.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    ::_exit(patchCaddyfile(env.path("Caddyfile"), kWebChatPort).Status == "fixed" ? 0 : 1);
  }
  ::close(go[0]);
  std::optional<base::FileLock> old(lockCaddyfile(env.path("Caddyfile")));
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  bool ended = false;
  const bool waitedOld = bench::waitUntilEndedOrBlockedOnALock(writer, status, ended) && !ended;
  // The folder is replaced by another holding the same file, whose lock another writer takes.
  std::filesystem::rename(folder, env.path("etc-caddy.old"));
  std::filesystem::create_directories(folder);
  writeFile(folder + "/Caddyfile", kStandardNoChat);
  std::optional<base::FileLock> replaced(base::FileLock::onFolder(folder));
  old.reset();
  const bool waitedNew = bench::waitUntilEndedOrBlockedOnALock(writer, status, ended) && !ended;
  // That writer's edit, made while it holds the new folder's lock.
  writeFile(folder + "/Caddyfile", std::string(kStandardNoChat) + "# kept from the writer of the new folder\n");
  replaced.reset();
  if (!ended) ::waitpid(writer, &status, 0);
  const std::string text = readFile(folder + "/Caddyfile");
  EXPECT_EQ(fmt::format("waited for the old folder {}, then for the new one {}, exit {}, route {}, other edit {}, old "
                        "folder unchanged {}",
                        waitedOld, waitedNew, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                        text.find("handle_path /vanduchat* {") != std::string::npos,
                        text.find("# kept from the writer of the new folder\n") != std::string::npos,
                        readFile(env.path("etc-caddy.old/Caddyfile")) == kStandardNoChat),
            "waited for the old folder true, then for the new one true, exit 0, route true, other edit true, old folder "
            "unchanged true");
}

// ---- detectCaddyfile ------------------------------------------------------------------------------

TEST(DetectCaddyfile, UnitThenHomeFilesThenSystemThenDefault) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // relative to home
    bool system;
    const char* wantRel;  // relative to home, or an absolute path
    const char* kind;
  };
  const char* unitRel = ".config/systemd/user/caddy.service";
  const Case cases[] = {
      {"unit names a file with %h",
       {{unitRel, "[Service]\nExecStart=/usr/bin/caddy run --config %h/sites/Caddyfile --adapter caddyfile\n"},
        {"sites/Caddyfile", ":1 {\n}\n"},
        {"Caddyfile", ":2 {\n}\n"}},
       true, "sites/Caddyfile", "user"},
      {"ExecReload line counts too",
       {{unitRel, "ExecReload=/usr/bin/caddy reload --config %h/r/Caddyfile\n"}, {"r/Caddyfile", "x"}},
       true, "r/Caddyfile", "user"},
      {"unit names a missing file: home files next",
       {{unitRel, "ExecStart=/usr/bin/caddy run --config %h/gone\nExecReload=caddy reload --config %h/r\n"},
        {"r", "x"},
        {".openclaw/Caddyfile", "x"}},
       true, ".openclaw/Caddyfile", "user"},
      {"~/Caddyfile first of the home files", {{"Caddyfile", "x"}, {".config/caddy/Caddyfile", "x"}}, true,
       "Caddyfile", "user"},
      {"~/.config/caddy/Caddyfile", {{".config/caddy/Caddyfile", "x"}}, true, ".config/caddy/Caddyfile", "user"},
      {"system file when the home has none", {}, true, "/etc/caddy/Caddyfile", "system"},
      {"nothing anywhere: ~/Caddyfile", {}, false, "Caddyfile", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    for (auto [rel, text] : c.files) home.write(rel, text);
    std::string got = inPrivateEtcCaddy(c.system ? std::optional<std::string>(":80 {\n}\n") : std::nullopt, [&] {
      auto loc = detectCaddyfile(home.path());
      return loc.Path + "|" + loc.Kind;
    });
    std::string want = c.wantRel[0] == '/' ? c.wantRel : home.path(c.wantRel);
    EXPECT_EQ(got, want + "|" + c.kind);
  }
}

// The search as an account (not root) that may not examine every candidate: a candidate it cannot
// examine (a folder on its way it may not enter, a link loop) may be the file in use, so the search
// stops there and says which file, why and what to change; a candidate that is not there (ENOENT,
// ENOTDIR) is passed over as before, and one found earlier is taken without looking further.
TEST(DetectCaddyfile, ACandidateThisAccountCannotExamineIsNotAbsent) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  // The chmod named is the one that decides for this user: the others' bits of root's folder, the
  // owner's of its own (no sudo), the group's of a folder of one of its groups (the kernel checks a
  // member against the group's bits alone).
  const auto blocked = [](const std::string& file, const std::string& folder, const std::string& chmod = "sudo chmod o+x") {
    return fmt::format("unexamined: cannot tell which Caddyfile is in use ({} cannot be examined): permission denied — "
                       "the folder {} does not let this user through: give this user search access to it (for "
                       "instance `{} {}`), or point Caddy's unit at a Caddyfile this user can read, then "
                       "run magic-fix again",
                       file, folder, chmod, folder);
  };
  const char* unitRel = ".config/systemd/user/caddy.service";
  struct Case {
    const char* name;
    mode_t etcCaddy;  // the mode of /etc/caddy, root's, which holds a Caddyfile
    std::function<void(const TempHome&)> prepare;
    std::string want;  // "<path>|<kind>" or "unexamined: <reason>", the home written "~"
    std::optional<gid_t> etcCaddyGroup = std::nullopt;  // /etc/caddy's group, of which the user is a member
  };
  const gid_t usersGroup = 4242;
  const Case cases[] = {
      {"/etc/caddy 0700, nothing in the home", 0700, [](const TempHome&) {}, blocked("/etc/caddy/Caddyfile", "/etc/caddy")},
      {"~/Caddyfile found before the folder it may not enter", 0700, [](const TempHome& h) { h.write("Caddyfile", "x"); },
       "~/Caddyfile|user"},
      {"~/Caddyfile a link into the folder it may not enter", 0700,
       [](const TempHome& h) { std::filesystem::create_symlink("/etc/caddy/Caddyfile", h.path("Caddyfile")); },
       blocked("~/Caddyfile", "/etc/caddy")},
      {"the unit names a file in the folder it may not enter, ~/Caddyfile there", 0700,
       [&](const TempHome& h) {
         h.write(unitRel, "[Service]\nExecStart=/usr/bin/caddy run --config /etc/caddy/Caddyfile\n");
         h.write("Caddyfile", "x");
       },
       blocked("/etc/caddy/Caddyfile", "/etc/caddy")},
      {"~/.openclaw it may not enter, a later ~/.config/caddy/Caddyfile", 0755,
       [](const TempHome& h) {
         h.write(".config/caddy/Caddyfile", "x");
         std::filesystem::create_directories(h.path(".openclaw"));
         std::filesystem::permissions(h.path(".openclaw"), std::filesystem::perms::none);
       },
       blocked("~/.openclaw/Caddyfile", "~/.openclaw", "chmod u+x")},
      // The others' o+x lets everyone through but the members of the folder's group.
      {"a member of the folder's group is told the group's chmod: /etc/caddy 0701 of its group", 0701,
       [](const TempHome&) {}, blocked("/etc/caddy/Caddyfile", "/etc/caddy", "sudo chmod g+x"), usersGroup},
      {"~/Caddyfile a link loop", 0755,
       [](const TempHome& h) { std::filesystem::create_symlink(h.path("Caddyfile"), h.path("Caddyfile")); },
       "unexamined: cannot tell which Caddyfile is in use (~/Caddyfile cannot be examined): too many levels of symbolic "
       "links"},
      // The printed remedies made as printed: the search goes on.
      {"/etc/caddy 0700 given o+x, nothing in the home", 0701, [](const TempHome&) {}, "/etc/caddy/Caddyfile|system"},
      {"/etc/caddy 0701 of the user's group given g+x", 0711, [](const TempHome&) {}, "/etc/caddy/Caddyfile|system",
       usersGroup},
      {"~/.openclaw given u+x, a later ~/.config/caddy/Caddyfile", 0755,
       [](const TempHome& h) {
         h.write(".config/caddy/Caddyfile", "x");
         std::filesystem::create_directories(h.path(".openclaw"));
         std::filesystem::permissions(h.path(".openclaw"), std::filesystem::perms::owner_exec);
       },
       "~/.config/caddy/Caddyfile|user"},
      // Not there: passed over.
      {"~/.openclaw a file: passed over", 0755, [](const TempHome& h) { h.write(".openclaw", "x"); },
       "/etc/caddy/Caddyfile|system"},
      {"a dangling link ~/Caddyfile and /etc/caddy open: passed over", 0755,
       [](const TempHome& h) { std::filesystem::create_symlink(h.path("gone"), h.path("Caddyfile")); },
       "/etc/caddy/Caddyfile|system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    c.prepare(env.user.home);
    std::string got = asAccountWithPrivateEtcCaddy(
        65534, {env.home()}, env.bin, c.etcCaddy, ":80 {\n}\n",
        [&] {
          try {
            const CaddyfileLocation loc = detectCaddyfile(env.home());
            return loc.Path + "|" + loc.Kind;
          } catch (const CaddyfileUnexamined& e) {
            return "unexamined: " + e.reason("magic-fix");
          }
        },
        c.etcCaddyGroup);
    for (std::size_t at; (at = got.find(env.home())) != std::string::npos;) got.replace(at, env.home().size(), "~");
    EXPECT_EQ(got, c.want);
  }
  // Without a Caddyfile anywhere it may look, the standard place stays the answer.
  HostEnv env;
  EXPECT_EQ(asAccountWithPrivateEtcCaddy(65534, {env.home()}, env.bin, 0755, std::nullopt,
                                         [&] { return detectCaddyfile(env.home()).Path; }),
            env.path("Caddyfile"));
}

// ---- resolveSystemCaddyConflict -----------------------------------------------------------------

TEST(ResolveSystemCaddyConflict, StopsARunningSystemCaddyOnlyWithAUserUnit) {
  struct Case {
    const char* name;
    bool userUnit;
    std::vector<const char*> isActive;  // answers of `systemctl is-active caddy.service` in turn
    const char* status;
    const char* detail;
    bool stopped;
  };
  const Case cases[] = {
      {"no user unit", false, {"active"}, "ok", "no user Caddy configured", false},
      {"system Caddy not running", true, {"inactive"}, "ok", "no system Caddy conflict", false},
      {"stopped", true, {"active", "inactive"}, "fixed", "stopped system Caddy (was blocking port 2019)", true},
      {"still running", true, {"active", "active"}, "error", "could not stop system Caddy (port 2019 conflict)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    if (c.userUnit) env.user.home.write(".config/systemd/user/caddy.service", "[Service]\n");
    std::string answers;
    for (const char* a : c.isActive) answers += std::string(a) + "\n";
    writeFile(env.path("answers"), answers);
    // Each is-active call takes the next answer; "active" exits 0, anything else 3.
    env.bin.addScript("systemctl", "a=$(head -1 " + env.path("answers") + "); sed -i 1d " + env.path("answers") +
                                       "; echo \"$a\"; [ \"$a\" = active ]");
    env.bin.add("sudo");
    chatSetupStep step = resolveSystemCaddyConflict(env.home());
    EXPECT_EQ(step.Name, "system_caddy_check");
    EXPECT_EQ(step.Status, c.status);
    EXPECT_EQ(step.Detail, c.detail);
    using Calls = std::vector<std::vector<std::string>>;
    Calls stops = {{"systemctl", "stop", "caddy"}, {"systemctl", "disable", "caddy"}};
    EXPECT_EQ(env.bin.calls("sudo"), c.stopped ? stops : Calls{});
  }
}

// ---- reloadCaddy -------------------------------------------------------------------------------------

// The patched Caddyfile under the real Caddy, on the loopback of a sandbox: /vanduchat/x reaches
// the plugin's port as /x, marked as HTTPS for the plugin; other paths keep their handler.
TEST(PatchCaddyfile, TheRouteCarriesChatTrafficToThePluginUnderARealCaddy) {
  VANDU_REQUIRE_SANDBOX();
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  // The front as ":3080 {", as the two host names the front's requests name on 3080, with its
  // brace on the next line, and bound to 127.0.0.1 beside a site on every address of port 3080:
  // the kernel hands every connection to 127.0.0.1 to the bound listener. Each takes Host
  // 127.0.0.1:3080 and localhost:3080.
  const char* const fronts[] = {":3080 {", "http://127.0.0.1:3080, http://localhost:3080 {", ":3080\n{",
                                ":3080 {\n\trespond \"all\"\n}\n:3080 {\n\tbind 127.0.0.1"};
  for (const char* front : fronts) {
    SCOPED_TRACE(front);
    TempDir dir("caddy-run");
    writeFile(dir.path("Caddyfile"),
              fmt::format("{{\n\tadmin off\n}}\n{}\n\thandle {{\n\t\trespond \"home\"\n\t}}\n}}\n", front));
    ASSERT_EQ(patchCaddyfile(dir.path("Caddyfile"), 42000).Status, "fixed");
    writeFile(dir.path("plugin.py"),
              "import http.server\n"
              "class H(http.server.BaseHTTPRequestHandler):\n"
              "    def do_GET(self):\n"
              "        body = ('path=%s proto=%s' % (self.path, self.headers.get('X-Forwarded-Proto'))).encode()\n"
              "        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()\n"
              "        self.wfile.write(body)\n"
              "    def log_message(self, *a): pass\n"
              "http.server.HTTPServer(('127.0.0.1', 42000), H).serve_forever()\n");
    const std::string script = R"sh(
/usr/bin/python3 "$DIR/plugin.py" & py=$!
caddy run --adapter caddyfile --config "$DIR/Caddyfile" > "$DIR/caddy.log" 2>&1 & cd=$!
for i in $(seq 1 "$UP_TRIES"); do
  [ "$(curl -s http://127.0.0.1:3080/ 2>/dev/null)" = home ] && curl -s http://127.0.0.1:42000/ping >/dev/null 2>&1 && break
  sleep 0.1
done
echo "chat=$(curl -s http://127.0.0.1:3080/vanduchat/x?y=1)"
echo "localhost=$(curl -s -H 'Host: localhost:3080' http://127.0.0.1:3080/vanduchat/x?y=1)"
echo "other=$(curl -s http://127.0.0.1:3080/elsewhere)"
for i in $(seq 1 20); do curl -s http://127.0.0.1:3080/elsewhere; echo; done | sort | uniq -c | sed 's/^ */each=/'
kill $py $cd; wait 2>/dev/null
exit 0
)sh";
    RunResult r = runProgram("bash", {"-c", script}, testing::caddyProbeOptions(dir.path()));
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.out, HasSubstr("chat=path=/x?y=1 proto=https\n")) << r << readFile(dir.path("caddy.log"));
    EXPECT_THAT(r.out, HasSubstr("localhost=path=/x?y=1 proto=https\n")) << r;
    EXPECT_THAT(r.out, HasSubstr("other=home\n"));
    EXPECT_THAT(r.out, HasSubstr("each=20 home\n")) << r;
  }
}

TEST(ReloadCaddy, FallsBackToARestartAndWarnsOnEachFailure) {
  struct Case {
    const char* name;
    int reloadExit;
    int restartExit;
    bool took;  // what reloadCaddy reports
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"reload works", 0, 0, true, {}},
      {"reload fails, restart works", 1, 0, true,
       {"caddy reload via admin API failed (connection refused); restarting caddy service instead"}},
      {"both fail", 1, 5, false,
       {"caddy reload via admin API failed (connection refused); restarting caddy service instead",
        "caddy restart also failed: exit status 5 unit missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    env.bin.add("caddy", {.err = "connection refused\n", .exitCode = c.reloadExit}).on("validate *", {});
    env.bin.add("systemctl", {.out = "unit missing\n", .exitCode = c.restartExit});
    std::vector<std::string> warnings;
    EXPECT_EQ(reloadCaddy("/x/Caddyfile", [&](const std::string& w) { warnings.push_back(w); }), c.took);
    EXPECT_EQ(warnings, c.warnings);
    using Calls = std::vector<std::vector<std::string>>;
    // Caddy is asked about the file before the restart.
    Calls caddyCalls = {{"reload", "--config", "/x/Caddyfile", "--force"}};
    if (c.reloadExit != 0) caddyCalls.push_back({"validate", "--config", "/x/Caddyfile", "--adapter", "caddyfile"});
    EXPECT_EQ(env.bin.calls("caddy"), caddyCalls);
    Calls restart = {{"--user", "restart", "caddy.service"}};
    EXPECT_EQ(env.bin.calls("systemctl"), c.reloadExit == 0 ? Calls{} : restart);
  }
}

// Only `admin off` in the global options block that opens the file turns the endpoint off.
TEST(AdminEndpointOff, ReadsTheGlobalOptionsBlockOnly) {
  struct Case {
    const char* name;
    const char* text;
    bool off;
  };
  const Case cases[] = {
      {"the instance's file", "{\n    admin off\n}\n:3080 {\n    respond x\n}\n", true},
      {"tabs, comments and other options", "# front\n\n{\n\temail a@b.c\n\tadmin   off  # no reloads\n}\n:80 {\n}\n", true},
      {"after a nested block", "{\n  servers {\n    protocols h1\n  }\n  admin off\n}\n", true},
      {"no global block", ":3080 {\n    respond x\n}\n", false},
      {"admin on an address", "{\n    admin localhost:2019\n}\n:3080 {\n}\n", false},
      {"admin off commented out", "{\n    # admin off\n}\n", false},
      {"inside a nested block", "{\n  servers {\n    admin off\n  }\n}\n", false},
      {"in a site, not the global block", ":3080 {\n    admin off\n}\n", false},
      {"after the global block closed", "{\n    debug\n}\nadmin off\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(adminEndpointOff(c.text), c.off) << c.name;
}

// The global block read as Caddy reads it, each verdict checked against the real `caddy adapt`
// where Caddy loads the text: a block on one line, after a byte-order mark, with quoted braces or
// a continued line counts; commented or quoted text, or a site's line, does not.
TEST(AdminEndpointOff, AgreesWithCaddysReading) {
  struct Case {
    const char* name;
    std::string text;
    bool off;
  };
  const std::string site = ":3080 {\n\trespond x\n}\n";
  const Case cases[] = {
      {"a global block on one line", "{ admin off }\n" + site, true},
      {"after a byte-order mark", "\xEF\xBB\xBF{\n\tadmin off\n}\n" + site, true},
      {"quoted braces before it", "{\n\temail \"a}{b\"\n\tadmin off\n}\n" + site, true},
      {"its word on a continued line", "{\n\tadmin \\\n\t\toff\n}\n" + site, true},
      {"the opening brace shares its line with a comment", "{ # options\n\tadmin off\n}\n" + site, true},
      {"a commented global block", "# {\n#\tadmin off\n# }\n" + site, false},
      {"a comment holding it on the block's line", "{ # admin off\n\tdebug\n}\n" + site, false},
      {"inside a quoted text", "{\n\temail \"a\n\tadmin off\n\"\n}\n" + site, false},
      {"in a site on one line", ":3080 { admin off }\n", false},
      {"in a site after the global block", "{\n\tdebug\n}\n:3080 {\n\tadmin off\n}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adminEndpointOff(c.text), c.off);
    auto [loads, json] = vandu::caddy::testing::adaptCaddyfileText(c.text);
    if (!loads) continue;  // the verdict on a file Caddy refuses matters to no reload
    const nlohmann::json j = nlohmann::json::parse(json);
    EXPECT_EQ(j.contains("admin") && j["admin"].value("disabled", false), c.off) << json;
  }
}

// A Caddy with `admin off` is restarted at once: no reload through the endpoint, no warning
// about one; a failed restart is still reported.
TEST(ReloadCaddy, AdminOffGoesStraightToTheRestart) {
  for (int restartExit : {0, 5}) {
    SCOPED_TRACE(restartExit);
    HostEnv env;
    env.bin.add("caddy", {.err = "connection refused\n", .exitCode = 1}).on("validate *", {});
    env.bin.add("systemctl", {.out = "unit missing\n", .exitCode = restartExit});
    const std::string path = env.path("Caddyfile");
    writeFile(path, "{\n    admin off\n}\n:3080 {\n    respond x\n}\n");
    std::vector<std::string> warnings;
    EXPECT_EQ(reloadCaddy(path, [&](const std::string& w) { warnings.push_back(w); }), restartExit == 0);
    EXPECT_EQ(env.bin.calls("caddy"),
              (std::vector<std::vector<std::string>>{{"validate", "--config", path, "--adapter", "caddyfile"}}));
    using Calls = std::vector<std::vector<std::string>>;
    EXPECT_EQ(env.bin.calls("systemctl"), (Calls{{"--user", "restart", "caddy.service"}}));
    EXPECT_EQ(warnings, restartExit == 0 ? std::vector<std::string>{}
                                         : std::vector<std::string>{"caddy restart failed: exit status 5 unit missing"});
  }
}

// A file Caddy refuses is never restarted onto: the running Caddy keeps serving what it has.
TEST(ReloadCaddy, NeverRestartsOntoAFileCaddyRefuses) {
  for (bool adminOff : {false, true}) {
    SCOPED_TRACE(adminOff);
    HostEnv env;
    env.bin.add("caddy", {.err = "connection refused\n", .exitCode = 1})
        .on("validate *", {.err = "Error: adapting config: unexpected EOF\n", .exitCode = 1});
    env.bin.add("systemctl");
    const std::string path = env.path("Caddyfile");
    writeFile(path, std::string(adminOff ? "{\n    admin off\n}\n" : "") + ":3080 {\n    respond x\n");
    std::vector<std::string> warnings;
    EXPECT_FALSE(reloadCaddy(path, [&](const std::string& w) { warnings.push_back(w); }));
    EXPECT_TRUE(env.bin.calls("systemctl").empty());
    ASSERT_FALSE(warnings.empty());
    EXPECT_THAT(warnings.back(), HasSubstr("so it was not restarted: Error: adapting config: unexpected EOF"));
  }
}

}  // namespace
}  // namespace vandu::caddy

namespace vandu::caddy {
namespace {

// What a request for http://127.0.0.1:3080<path> meets in Caddy's adapted configuration, and what
// the writers' check makes of it: only the route's own upstream, behind the login check exactly
// when asked, counts as reached; a reading that is not whole is never taken as proof.
TEST(FrontRouteUnreached, OnlyTheRoutesOwnUpstreamOnAWholeReadingCounts) {
  const std::string proxy = R"({"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:3090"}]})";
  const std::string gate =
      R"({"handler":"reverse_proxy","handle_response":[{"match":{"status_code":[2]}}],"upstreams":[{"dial":"127.0.0.1:3081"}]})";
  const auto server = [](const std::string& listen, const std::string& handlers, const std::string& extra = "") {
    return fmt::format(R"({{"listen":[{}],"routes":[{{"match":[{{"path":["/apps/ledger/*"]}}],"handle":[{}]}}]{}}})",
                       listen, handlers, extra);
  };
  const auto config = [](const std::string& servers, const std::string& http = "") {
    return fmt::format(R"({{"apps":{{"http":{{{}"servers":{{{}}}}}}}}})", http, servers);
  };
  struct Case {
    const char* name;
    std::string json;
    int gated;
    std::string why;  // empty: reached
    bool answers;     // a reverse_proxy to the route's upstream answers the request
  };
  const Case cases[] = {
      {"its own upstream", config(R"("a":)" + server(R"(":3080")", proxy)), -1, "", true},
      {"another upstream answers first", config(R"("a":)" + server(R"(":3080")", gate + "," + R"({"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:3999"}]})")),
       1, "reverse_proxy 127.0.0.1:3999 in the site :3080 answers it first", false},
      {"behind the login check as asked", config(R"("a":)" + server(R"(":3080")", gate + "," + proxy)), 1, "", true},
      {"open where the login check is asked for", config(R"("a":)" + server(R"(":3080")", proxy)), 1,
       "without the login check", true},
      {"nothing on port 3080 at all", config(R"("a":)" + server(R"(":80")", proxy)), -1, "", false},
      {"port 3080 bound to ::1 only", config(R"("a":)" + server(R"("[::1]:3080")", proxy)), -1,
       "nothing of Caddy's listens on 127.0.0.1:3080 (port 3080 is bound to [::1]:3080 only)", false},
      {"two servers take the address", config(R"("a":)" + server(R"(":3080")", proxy) + R"(,"b":)" + server(R"("0.0.0.0:3080")", proxy)),
       -1, "more than one of Caddy's servers takes connections to 127.0.0.1:3080 (:3080, 0.0.0.0:3080)", false},
      {"a server bound to 127.0.0.1 beside one on another port", config(R"("a":)" + server(R"("127.0.0.1:3080")", proxy) + R"(,"b":)" + server(R"(":4000")", proxy)),
       -1, "", true},
      {"a listener wrapper before the sites", config(R"("a":)" + server(R"(":3080")", proxy, R"(,"listener_wrappers":[{"wrapper":"http_redirect"},{"wrapper":"tls"}])")),
       -1, "the listener_wrappers http_redirect, tls", false},
      {"only the place of TLS among the wrappers", config(R"("a":)" + server(R"(":3080")", proxy, R"(,"listener_wrappers":[{"wrapper":"tls"}])")),
       -1, "", true},
      {"protocols without h1", config(R"("a":)" + server(R"(":3080")", proxy, R"(,"protocols":["h3"])")), -1,
       "the protocols h3, without h1", false},
      {"protocols with h1", config(R"("a":)" + server(R"(":3080")", proxy, R"(,"protocols":["h1","h2"])")), -1, "", true},
      {"a server setting not read here", config(R"("a":)" + server(R"(":3080")", proxy, R"(,"some_new_setting":true)")), -1,
       "the server setting some_new_setting cannot be read here", false},
      {"port 3080 is Caddy's HTTPS port", config(R"("a":)" + server(R"(":3080")", proxy), R"("https_port":3080,)"), -1,
       "over HTTPS (https_port 3080 in the global options)", false},
      // The front's requests name Host localhost:3080 as well as 127.0.0.1:3080: each must reach the route.
      {"a site for Host 127.0.0.1 only",
       config(R"("a":{"listen":[":3080"],"routes":[{"match":[{"host":["127.0.0.1"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"path":["/apps/ledger/*"]}],"handle":[)" +
              proxy + R"(]}]}]}],"automatic_https":{"skip":["127.0.0.1"]}})"),
       -1, "a request for http://localhost:3080/apps/ledger/ would not reach app \"ledger\": no handler answers it", false},
      {"another route answers Host localhost first",
       config(R"("a":{"listen":[":3080"],"routes":[{"match":[{"host":["localhost"]}],"handle":[{"handler":"static_response","body":"local"}],"terminal":true},{"match":[{"path":["/apps/ledger/*"]}],"handle":[)" +
              proxy + R"(]}],"automatic_https":{"skip":["localhost"]}})"),
       -1, "a request for http://localhost:3080/apps/ledger/ would not reach app \"ledger\": static_response in the site "
       "localhost:3080 answers it first",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = frontRouteUnreached(c.json, "/apps/ledger/", "127.0.0.1:3090", "app \"ledger\"", c.gated);
    if (c.why.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_THAT(why, HasSubstr(c.why));
    }
    EXPECT_EQ(frontRouteAnswers(c.json, "/apps/ledger/", "127.0.0.1:3090"), c.answers)
        << "whether the route's upstream answers the front's requests for both Hosts (127.0.0.1:3080, localhost:3080)";
  }
}

// Placeholders {$NAME} are Caddy's to fill in from its own service's environment (its unit's
// Environment= and EnvironmentFile=): where that differs from this process's for a name the file
// uses, the front cannot be told and no site is picked; where they agree, Caddy's reading holds.
TEST(ReadCaddyFront, PlaceholdersReadOtherwiseByCaddysServiceLeaveTheFrontUntold) {
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  const std::string site = " {\n\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";
  struct Case {
    const char* name;
    std::string caddyfile;
    std::string unit;                             // the [Service] lines of Caddy's user unit ("": no unit)
    std::vector<std::pair<std::string, std::string>> files;  // files in the home (an environment file, a drop-in)
    std::map<std::string, std::string> mine;     // this process's variables
    bool picked;
  };
  const Case cases[] = {
      {"set only for Caddy: a host name that makes the site HTTPS", "{$FRONT}:3080" + site, "Environment=FRONT=localhost\n",
       {}, {}, false},
      {"set only for Caddy, in an environment file", ":{$PORT:3080}" + site, "EnvironmentFile=%h/caddy.env\n",
       {{"caddy.env", "# the front's port\nPORT=\"3090\"\n"}}, {}, false},
      {"set only for Caddy, in a drop-in", ":{$PORT:3080}" + site, "Environment=OTHER=1\n",
       {{".config/systemd/user/caddy.service.d/port.conf", "[Service]\nEnvironment=\"PORT=3090\"\n"}}, {}, false},
      {"set only for this process", ":{$PORT:3080}" + site, "Environment=OTHER=1\n", {}, {{"PORT", "3090"}}, false},
      {"an environment file that cannot be read", ":{$PORT:3080}" + site, "EnvironmentFile=%h/missing.env\n", {}, {}, false},
      {"a missing environment file the unit allows", ":{$PORT:3080}" + site, "EnvironmentFile=-%h/missing.env\n", {}, {},
       true},
      {"the same in both", ":{$PORT:3080}" + site, "Environment=PORT=3080\n", {}, {{"PORT", "3080"}}, true},
      {"the unit clears what an earlier line set", ":{$PORT:3080}" + site, "Environment=PORT=3090\nEnvironment=\n", {}, {},
       true},
      {"no unit: Caddy runs with this environment", ":{$PORT:3080}" + site, "", {}, {}, true},
      {"no placeholder", ":3080" + site, "Environment=PORT=3090\n", {}, {}, true},
      // The user's manager gives each service the user's home, as app routes' link previews use it.
      {"the home, which the user's manager sets", ":3080 {\n\troot * {$HOME}/www\n\tfile_server\n}\n",
       "Environment=OTHER=1\n", {}, {}, true},
      {"the home set otherwise by the unit", ":3080 {\n\troot * {$HOME}/www\n\tfile_server\n}\n",
       "Environment=HOME=/srv\n", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench::UserEnv user;
    user.env.unset("PORT");
    user.env.unset("FRONT");
    for (const auto& [name, value] : c.mine) user.env.set(name, value);
    if (!c.unit.empty()) {
      user.home.write(".config/systemd/user/caddy.service",
                      "[Unit]\nDescription=Caddy\n\n[Service]\nExecStart=/usr/bin/caddy run --config %h/Caddyfile\n" + c.unit);
    }
    for (const auto& [name, content] : c.files) user.home.write(name, content);
    user.home.write("Caddyfile", c.caddyfile);
    const CaddyFront front = readCaddyFront(user.home.path("Caddyfile"), c.caddyfile, {"/"});
    ASSERT_TRUE(front.known);
    const CaddyFront::Pick* pick = front.pick("/");
    ASSERT_NE(pick, nullptr);
    if (c.picked) {
      EXPECT_EQ(pick->site, 0) << pick->why;
      continue;
    }
    EXPECT_EQ(pick->site, -1);
    EXPECT_THAT(pick->why, HasSubstr("cannot be told here: the Caddyfile uses {$"));
    EXPECT_THAT(pick->remedy, HasSubstr("write the Caddyfile without the placeholder"));
    // What Caddy's service sets is not shown: it may be a secret.
    EXPECT_THAT(pick->why, ::testing::Not(HasSubstr("3090")));
    EXPECT_THAT(pick->why, ::testing::Not(HasSubstr("localhost")));
  }
}


// A Caddy that runs is read with its own environment, beside what a restart would give it (the
// manager's answer): where a restart would give a placeholder another value, the front cannot be
// told until Caddy was restarted, by its own manager (with sudo for the system's). Where the
// reading of a restart is not complete and lacks the variable (an environment file of root's that
// systemd reads for a system unit and this user may not, a manager whose own environment cannot be
// read), nothing counts as changed: the running Caddy's value decides. A stopped Caddy whose
// manager's environment cannot be read may read the placeholder any way. Caddy is a real process
// of this user with a known environment, which the fake systemctl names as the unit's main process;
// the reading is made as this user, who is not root.
TEST(ReadCaddyFront, ARunningCaddyIsReadBesideWhatARestartWouldGiveIt) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  const uid_t account = 65534;
  // Caddy, and this process, read the front on 3080; without PORT it would be on 3090.
  const std::string text = ":{$PORT:3090} {\n\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";
  const std::string picked = "site 0";
  const auto refused = [](const std::string& why, const std::string& remedy) {
    return "which site Caddy sends a request for http://127.0.0.1:3080/ to cannot be told here: " + why + " — " +
           remedy;
  };
  const std::string changed =
      "Caddy's service (caddy.service) was changed since Caddy started: {$PORT} on line 1 would have another "
      "value after a restart";
  struct Case {
    const char* name;
    bool system;                    // a unit of the system manager (running as this user), else the user's
    bool running;                   // else stopped
    std::string unitEnvironment;    // Environment= as `systemctl show` gives it
    bool unreadableFile;            // EnvironmentFiles= a file of root's that holds PORT=3080
    bool managerEnvironmentFails;   // `systemctl show-environment` fails
    std::string want;
  };
  const Case cases[] = {
      {"a system unit changed since Caddy started: its restart remedy uses sudo", true, true, "PORT=3090", false, false,
       refused(changed, "restart Caddy (sudo systemctl restart caddy.service)")},
      {"a user unit changed since Caddy started: the user manager restarts it", false, true, "PORT=3090", false, false,
       refused(changed, "restart Caddy (systemctl --user restart caddy.service)")},
      {"an incomplete reading of the start (an environment file this user may not read) counts nothing as changed",
       true, true, "", true, false, picked},
      {"a manager environment that cannot be read makes the reading of the start incomplete: nothing counts as changed",
       false, true, "", false, true, picked},
      {"a manager environment that cannot be read makes the reading of a stopped Caddy incomplete", false, false, "",
       false, true,
       refused("the Caddyfile uses {$PORT} on line 1, and the environment of Caddy's service (caddy.service) "
               "cannot all be read here",
               "write the Caddyfile without the placeholder {$PORT} on line 1 (the value Caddy should use written "
               "in its place)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    env.user.env.set("PORT", "3080");
    env.user.home.write("Caddyfile", text);
    // A folder of root's that this user may not enter.
    TempDir secrets("caddy-secrets");
    writeFile(secrets.path("caddy.env"), "PORT=3080\n", 0600);
    // Caddy as systemd started it: PORT from the manager's environment, the unit or its file.
    const RunningWithEnvironment caddy({"PORT=3080", "HOME=" + env.home(), "LANG=C.UTF-8", "PATH=/usr/bin"}, account);
    ASSERT_TRUE(caddy.waitStarted());
    const std::string scope = c.system ? "" : "--user ";
    env.bin.add("systemctl", {.err = "Failed to connect to bus\n", .exitCode = 1})
        .on(scope + "list-units *", {.out = "caddy.service loaded active running Caddy\n"})
        .on(scope + "list-unit-files *", {.out = "caddy.service enabled enabled\n"})
        .on(scope + "show-environment", c.managerEnvironmentFails
                                             ? FakeAnswer{.err = "Failed to connect to bus\n", .exitCode = 1}
                                             : FakeAnswer{.out = "LANG=C.UTF-8\nPATH=/usr/bin\n"})
        .on(scope + "show *",
            {.out = "Id=caddy.service\nLoadState=loaded\nMainPID=" + (c.running ? std::to_string(caddy.pid()) : "0") +
                    "\nExecStart={ path=/usr/bin/caddy ; argv[]=/usr/bin/caddy run --config " + env.path("Caddyfile") +
                    " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; "
                    "status=0/0 }\nEnvironment=" + c.unitEnvironment + "\nEnvironmentFiles=" +
                    (c.unreadableFile ? secrets.path("caddy.env") + " (ignore_errors=no)" : "") +
                    "\nUnsetEnvironment=\nFragmentPath=" +
                    (c.system ? "/etc/systemd/system/caddy.service" : env.path(".config/systemd/user/caddy.service")) +
                    "\nDropInPaths=\n"});
    const std::string got = asAccountWithPrivateEtcCaddy(account, {env.home()}, env.bin, 0755, std::nullopt, [&] {
      const CaddyFront front = readCaddyFront(env.path("Caddyfile"), text, {"/"});
      const CaddyFront::Pick* pick = front.pick("/");
      if (!front.known || pick == nullptr) return std::string("the front not read");
      return pick->site >= 0 ? fmt::format("site {}", pick->site) : pick->why + " — " + pick->remedy;
    });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vandu::caddy
