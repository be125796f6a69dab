// The chat relay's text log, the warning sink, and `systemctl --user` through a fake systemctl.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/time.hpp"
#include "host/chat_relay_log.hpp"
#include "host/systemd.hpp"
#include "host/warnings.hpp"
#include "support/fake_bin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::host {
namespace {

// Collects warnings for the life of the object.
struct Warnings {
  std::vector<std::string> got;
  Warnings() {
    // The sink holds this object's address, so the object must stay where it was built; a copy
    // would receive nothing.
    setWarningSink([this](const std::string& m) { got.push_back(m); });
  }
  // Runs before got is destroyed. Left in place, the sink would write a later warning into a dead
  // vector.
  ~Warnings() { setWarningSink({}); }
};

TEST(ChatRelayLog, AppendsOneLinePerCall) {
  bench::TempDir tmp;
  Warnings w;
  const std::string path = tmp.path("chat-relay.log");
  // Stamps are written in UTC: 10:11:12.5+02:00 becomes 08:11:12.5Z in the file. The half second
  // is kept, and the whole second of the next call gets no fraction.
  chatRelayLogTo(path, base::parseRFC3339("2026-03-25T10:11:12.5+02:00"), "ERROR", "notice failed: x");
  chatRelayLogTo(path, base::parseRFC3339("2026-03-25T10:11:13Z"), "info", "second");
  // The level is written as given, upper or lower case, and the second call adds to the file
  // instead of replacing it.
  EXPECT_EQ(bench::readFile(path), "2026-03-25T08:11:12.5Z [ERROR] notice failed: x\n2026-03-25T10:11:13Z [info] second\n");
  // Message previews: the user's alone, also when an older release made the file readable to all.
  EXPECT_EQ(bench::fileMode(path), 0600);
  // Loosens the mode by hand, to show that an append to an existing file sets it back to 0600 and
  // not only the creation of a new one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  chatRelayLogTo(path, base::now(), "info", "third");
  EXPECT_EQ(bench::fileMode(path), 0600);
  EXPECT_TRUE(w.got.empty());
}

// The log path is a symbolic link to another file. The write must not follow it, or log text would
// end up in a file of the link maker's choosing.
TEST(ChatRelayLog, PlantedLinkGetsNothingSilently) {
  bench::TempDir tmp;
  Warnings w;
  bench::writeFile(tmp.path("target"), "keep");
  ASSERT_EQ(::symlink(tmp.path("target").c_str(), tmp.path("chat-relay.log").c_str()), 0);
  chatRelayLogTo(tmp.path("chat-relay.log"), base::now(), "info", "x");
  EXPECT_EQ(bench::readFile(tmp.path("target")), "keep");
  // w.got[0] is evaluated only when the check fails, and then the vector has an element, so the
  // index is valid.
  EXPECT_TRUE(w.got.empty()) << w.got[0];
}

TEST(SystemdUser, RuntimeFolderIsFilledInOnlyWhenMissing) {
  // Replaces the look at the real file system, so the result does not depend on which accounts are
  // logged in on the machine.
  auto exists = [](const std::string& dir) { return dir == "/run/user/1000"; };
  struct Case {
    // A null pointer stands for an unset variable, which the table keeps apart from one set to the
    // empty string; both are filled in.
    const char* current;
    uid_t uid;
    // No value means there is nothing to set: either a folder is already given, as with /custom,
    // or the account's own folder does not exist.
    std::optional<std::string> want;
  };
  // The stub knows only /run/user/1000, so uid 0 and uid 1001 get nothing, while 1000 gets its
  // folder unless /custom is already set.
  for (const auto& c : std::vector<Case>{{nullptr, 1000, "/run/user/1000"},
                                         {"/custom", 1000, std::nullopt},
                                         {"", 1000, "/run/user/1000"},
                                         {nullptr, 0, std::nullopt},
                                         {nullptr, 1001, std::nullopt}}) {
    EXPECT_EQ(userRuntimeDirFor(c.current, c.uid, exists), c.want) << (c.current ? c.current : "unset") << " " << c.uid;
  }
}

TEST(SystemdUser, RunsSystemctlAndWarnsOnFailure) {
  bench::FakeBin bin;
  // Only this exact command line is told to fail; the two commands run first succeed and raise no
  // warning.
  bin.add("systemctl")
      .on("--user restart broken.service", {.out = "Job failed.\n", .err = "  see journal  \n", .exitCode = 1});
  bench::ScopedEnv env;
  // The fake folder comes first, so the lookup finds the fake systemctl before a real one.
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  Warnings w;

  systemctlUserCmd({"daemon-reload"});
  systemctlUserCmd({"enable", "--now", "vandu-ssh-reaper.timer"});
  EXPECT_TRUE(w.got.empty());
  std::vector<std::string> passed;
  // With a callback given, the failure goes there and not to the warning sink.
  systemctlUserCmd({"restart", "broken.service"}, [&](const std::string& m) { passed.push_back(m); });
  // Standard output comes first, then standard error, and the joined text is trimmed only at its
  // ends: the line break and the two blanks before "see journal" stay, the blanks after it go.
  EXPECT_EQ(passed, (std::vector<std::string>{
                        "systemctl --user restart broken.service failed: exit status 1 — Job failed.\n  see journal"}));
  // The --user word is put in front of the caller's arguments, and the failing command is run
  // once, with no retry.
  EXPECT_EQ(bin.calls("systemctl"), (std::vector<std::vector<std::string>>{
                                        {"--user", "daemon-reload"},
                                        {"--user", "enable", "--now", "vandu-ssh-reaper.timer"},
                                        {"--user", "restart", "broken.service"}}));

  // Now systemctl cannot be found at all, which is a failure to start and not an exit status. It
  // is reported as a warning too and does not throw.
  env.set("PATH", "/nonexistent");
  systemctlUserCmd({"daemon-reload"});
  // Exactly one also shows that the earlier restart failure did not reach the sink. As an ASSERT
  // it guards the index on the next line.
  ASSERT_EQ(w.got.size(), 1u);
  // Only the beginning is compared, because the rest is the reason the program could not be
  // started.
  EXPECT_TRUE(w.got[0].starts_with("systemctl --user daemon-reload failed: ")) << w.got[0];
}

// The shell texts are the exact command lines the snippets have always held, and an argument
// that the shell would split or expand stays one word.
TEST(SystemdShellText, ExactTextsOfTheSnippets) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Words without special characters stay bare; others go in single quotes, where the shell
  // expands nothing. A single quote cannot stand inside such quotes, so it's becomes 'it'\''s':
  // close, an escaped quote, open again. The empty word must be written as '' or it would vanish
  // from the command.
  const Case cases[] = {
      {systemctlUserShell({"restart", "caddy.service"}), "systemctl --user restart caddy.service"},
      {systemctlUserShell({"daemon-reload"}), "systemctl --user daemon-reload"},
      {systemctlUserShell({"is-active", "openclaw-gateway.service"}), "systemctl --user is-active openclaw-gateway.service"},
      {systemctlUserShell({"show", "openclaw-gateway.service", "--property=SubState"}),
       "systemctl --user show openclaw-gateway.service --property=SubState"},
      {systemctlSystemShell({"is-active", "caddy.service"}), "systemctl is-active caddy.service"},
      {systemctlSystemShell({"cat", "caddy.service"}), "systemctl cat caddy.service"},
      {sudoSystemctlShell({"reload", "caddy"}), "sudo systemctl reload caddy"},
      {journalctlUserShell({"-u", "openclaw-gateway", "-n", "20", "--no-pager"}),
       "journalctl --user -u openclaw-gateway -n 20 --no-pager"},
      {journalctlSystemShell({"-u", "caddy", "-n", "10", "--no-pager"}), "journalctl -u caddy -n 10 --no-pager"},
      {systemctlUserShell({"restart", "my app.service"}), "systemctl --user restart 'my app.service'"},
      {systemctlUserShell({"stop", "a;b", "$HOME", "it's", ""}), "systemctl --user stop 'a;b' '$HOME' 'it'\\''s' ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Checks the quoting by effect: a real bash parses the text and the fake programs record the words
// they got.
TEST(SystemdShellText, TheShellHandsOverTheWordsUnchanged) {
  bench::FakeBin bin;
  bin.add("systemctl");
  bin.add("journalctl");
  bench::ScopedEnv env;
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  // Unquoted, each of these after "stop" would change: the blank splits a word, the semicolon ends
  // the command, $HOME and * expand, the quote opens a string and the empty word disappears.
  const std::vector<std::string> odd = {"stop", "my app.service", "a;b", "$HOME", "it's", "*", ""};
  // With && journalctl runs only after systemctl succeeded, so its recorded call also shows that
  // the first command ended where it should.
  std::string script = systemctlUserShell(odd) + " && " + journalctlUserShell({"-u", "x y", "--no-pager"});
  ASSERT_TRUE(base::runSucceeds({"bash", "-c", script}, base::discardingOutput())) << script;
  // The expected call is --user followed by the odd words untouched, the empty one included.
  std::vector<std::string> want = {"--user"};
  want.insert(want.end(), odd.begin(), odd.end());
  EXPECT_EQ(bin.calls("systemctl"), (std::vector<std::vector<std::string>>{want}));
  EXPECT_EQ(bin.calls("journalctl"), (std::vector<std::vector<std::string>>{{"--user", "-u", "x y", "--no-pager"}}));
}

}  // namespace
}  // namespace vandu::host

namespace vandu::host {
namespace {

// A unit's environment read as systemd reads it: the unit file of the first folder that has it,
// its drop-ins by name, Environment= words (quotes, escapes, "%h", "%%", an empty line clearing
// them) and EnvironmentFile= lines, which win over Environment=; a value that cannot be told here
// leaves the reading incomplete. What unitEnvironmentLine writes comes back unchanged.
TEST(UnitFileEnvironment, ReadsTheUnitAndItsDropInsAsSystemdDoes) {
  struct Case {
    const char* name;
    std::string unit;  // the lines after [Service] ("": no unit file)
    std::vector<std::pair<std::string, std::string>> files;  // more files, relative to the home
    // The whole expected environment. A value that starts with <home> gets the case's temporary
    // home put in, since that path is not known when the table is written.
    std::map<std::string, std::string> want;
    // False when part of the environment could not be told; want then still lists what was read,
    // as A=1 in the case of the broken section header.
    bool complete = true;
  };
  // Holds the characters with a meaning in an Environment= line: blank, double quote, backslash,
  // percent sign and tab. The value must come back unchanged after being written and read.
  const std::string awkward = "a b\"c\\d%e\tf";
  // Source text is escaped twice, once for C++ and once for the unit file: a\\x41\\tb is a\x41\tb
  // in the file and reads as aA, a tab, b. Precedence shows in the drop-in case: a.conf sets A=a
  // and B=a, b.conf then sets A=b, so A is b, B stays a, and note.txt is not read for want of the
  // .conf ending. In UnsetEnvironment=A B=9 C=3, A goes by name and C because its value matches,
  // but B=2 stays.
  const Case cases[] = {
      {"plain, quoted and escaped words", "Environment=A=1 \"B=two words\" C='x y'\nEnvironment=D=a\\x41\\tb\n", {},
       {{"A", "1"}, {"B", "two words"}, {"C", "x y"}, {"D", "aA\tb"}}},
      {"specifiers", "Environment=H=%h/x P=100%%\n", {}, {{"H", "<home>/x"}, {"P", "100%"}}},
      {"a specifier not read here", "Environment=H=%H\n", {}, {}, false},
      {"an empty Environment= clears what came before", "Environment=A=1\nEnvironment=\nEnvironment=B=2\n", {}, {{"B", "2"}}},
      {"what unitEnvironmentLine writes", unitEnvironmentLine("W", awkward) + "\n", {}, {{"W", awkward}}},
      {"an environment file wins over Environment=", "EnvironmentFile=%h/env\nEnvironment=A=unit B=unit\n",
       {{"env", "# comment\n; comment\nA=file\nC=\"quoted \\\"x\\\"\"\nD='single $x'\nE=bare\\ value  \n"}},
       {{"A", "file"}, {"B", "unit"}, {"C", "quoted \"x\""}, {"D", "single $x"}, {"E", "bare value"}}},
      {"a missing environment file the unit allows", "EnvironmentFile=-%h/none\nEnvironment=A=1\n", {}, {{"A", "1"}}},
      {"a missing environment file", "EnvironmentFile=%h/none\n", {}, {}, false},
      {"drop-ins by name, after the unit", "Environment=A=unit\n",
       {{".config/systemd/user/caddy.service.d/b.conf", "[Service]\nEnvironment=A=b\n"},
        {".config/systemd/user/caddy.service.d/a.conf", "[Service]\nEnvironment=A=a B=a\n"},
        {".config/systemd/user/caddy.service.d/note.txt", "[Service]\nEnvironment=A=txt\n"}},
       {{"A", "b"}, {"B", "a"}}},
      {"lines outside [Service] and continued lines", "Environment=A=1 \\\n  B=2\n[Install]\nEnvironment=C=3\n", {},
       {{"A", "1"}, {"B", "2"}}},
      // Lines, words and environment files as systemd 252 parses them.
      {"a comment inside a continued line is dropped, the line goes on",
       "Environment=A=1 \\\n# B=2 \\\n C=3\nEnvironment=D=4\n", {}, {{"A", "1"}, {"C", "3"}, {"D", "4"}}},
      {"an escaped backslash at the end continues nothing", "Environment=A=x\\\\\nEnvironment=B=2\n", {},
       {{"A", "x\\"}, {"B", "2"}}},
      {"a blank after the backslash continues nothing", "Environment=A=1 \\ \nEnvironment=B=2\n", {},
       {{"A", "1"}, {"B", "2"}}},
      {"a quoted value continued keeps the next line's blanks", "Environment=\"A=x \\\n  y\"\n", {}, {{"A", "x    y"}}},
      {"words after a broken escape are ignored, those before stand", "Environment=A=1 B=\\q C=3\n", {}, {{"A", "1"}}},
      {"an invalid name is ignored", "Environment=1A=x B-C=y D=z\n", {}, {{"D", "z"}}},
      {"UnsetEnvironment= by name and by assignment", "Environment=A=1 B=2 C=3\nUnsetEnvironment=A B=9 C=3\n", {},
       {{"B", "2"}}},
      {"an environment file path with .. is ignored", "EnvironmentFile=%h/sub/../x.env\n",
       {{"x.env", "A=1\n"}}, {}},
      {"an environment file glob, files in name order", "EnvironmentFile=-%h/env.d/*.env\n",
       {{"env.d/b.env", "A=b\n"}, {"env.d/a.env", "A=a\nB=a\n"}, {"env.d/c.txt", "A=txt\n"}}, {{"A", "b"}, {"B", "a"}}},
      {"a glob that matches nothing, allowed", "EnvironmentFile=-%h/none.d/*.env\nEnvironment=A=1\n", {}, {{"A", "1"}}},
      {"a glob that matches nothing, required", "EnvironmentFile=%h/none.d/*.env\n", {}, {}, false},
      {"environment file: quoted stretches join, a bare backslash keeps the next character",
       "EnvironmentFile=%h/e\n",
       {{"e", "A=\"a\" \"b\"\nB='x'y\nC=one\\\ntwo\nD=\"q\\n\\$\"\n  E = spaced  \nexport F=1\nG\n"}},
       {{"A", "ab"}, {"B", "xy"}, {"C", "onetwo"}, {"D", "q\\n$"}, {"E", "spaced"}}},
      {"environment file: a comment ending in a backslash swallows the next line", "EnvironmentFile=%h/e\n",
       {{"e", "# note \\\nA=hidden\nB=seen\n"}}, {{"B", "seen"}}},
      {"an empty EnvironmentFile= clears the earlier ones", "EnvironmentFile=%h/a\nEnvironmentFile=\nEnvironmentFile=%h/b\n",
       {{"a", "A=a\n"}, {"b", "B=b\n"}}, {{"B", "b"}}},
      {"an unknown escape in an environment file's double quotes is kept", "EnvironmentFile=%h/e\n",
       {{"e", "A=\"x\\qy\"\n"}}, {{"A", "x\\qy"}}},
      {"a section header without its bracket spoils the file", "Environment=A=1\n[Broken\n", {}, {{"A", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home per case, so files from one case cannot be picked up by the next.
    bench::TempHome home;
    // The [Service] header is written here, so a case's text starts inside that section; a case
    // that needs another section opens it itself.
    home.write(".config/systemd/user/caddy.service", "[Unit]\nDescription=x\n\n[Service]\n" + c.unit);
    for (const auto& [name, content] : c.files) home.write(name, content);
    const UnitEnvironment env = unitFileEnvironment({home.path(".config/systemd/user")}, "caddy.service", home.path());
    // Found holds for the incomplete cases too: it tells whether a unit file exists, not whether
    // it could be read in full.
    EXPECT_TRUE(env.found);
    EXPECT_EQ(env.complete, c.complete);
    // A copy, because the table is const and the home path still has to be filled in.
    std::map<std::string, std::string> want = c.want;
    for (auto& [name, value] : want) {
      // The mark <home> is 6 characters long, so substr(6) of "<home>/x" leaves "/x" to follow the
      // real path.
      if (value.starts_with("<home>")) value = home.path() + value.substr(6);
    }
    // Compares the whole map, so a variable that should have been ignored or cleared fails the
    // case as much as a missing one.
    EXPECT_EQ(env.values, want);
  }
  bench::TempHome none;
  // With no unit file in the folders searched, the result says so through found and nothing is
  // thrown.
  EXPECT_FALSE(unitFileEnvironment({none.path(".config/systemd/user")}, "caddy.service", "HOME").found);
}

}  // namespace
}  // namespace vandu::host
