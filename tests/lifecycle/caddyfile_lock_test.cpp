// The writers of one Caddyfile in a folder vandu may not write (the sudo path): magic-fix's repair
// and the update heal at once keep both edits, a temporary file left by a writer killed part-way
// is removed by the next, and a change made meanwhile by a writer that takes no lock is kept, the
// edit made again on top of it. The folder is a read-only bind mount of a writable twin in a
// private mount namespace; the fake sudo runs each command on the twin.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "apps/caddy_route.hpp"
#include "base/proc.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_repair.hpp"
#include "host/host_bench.hpp"
#include "support/faults.hpp"
#include "lifecycle/update.hpp"

namespace vandu::lifecycle {
namespace {

using namespace vandu::host::testing;
using namespace std::chrono_literals;

// A custom Caddyfile (an app route makes it one) that magic-fix gives the web-chat route and the
// update heal the original-URI header of the app's login gate.
constexpr const char* kLockCaddyfile =
    "{\n    admin off\n}\n:3080 {\n    @notes path /apps/notes /apps/notes/*\n    handle @notes {\n"
    "        forward_auth 127.0.0.1:3081 {\n            uri /api/auth/verify\n            copy_headers Cookie\n"
    "        }\n        uri strip_prefix /apps/notes\n        reverse_proxy 127.0.0.1:3100\n    }\n"
    "    handle {\n        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n"
    "        }\n    }\n}\n";
constexpr const char* kChatRoute = "handle_path /vanduchat* {";
constexpr const char* kUriHeader = "header_up X-Forwarded-Uri {http.request.orig_uri}";

// A home whose Caddy unit names <ro>/Caddyfile, where <ro> is a read-only view of <rw> inside
// the namespace, and a fake sudo that runs its command with <ro> read as <rw>. Flag files steer
// the fake, each taken by the first call that finds it: "pause-at-mv" (wait for "go" before the
// rename, saying so by "paused"), "kill-at-chmod" (kill the writer that called sudo),
// "edit-at-chown" (append a line to the live file, as a writer that takes no lock would).
struct ReadOnlyFolderBench {
  HostEnv env;
  std::string rw, ro, flags;
  ReadOnlyFolderBench() : rw(env.path("caddy-rw")), ro(env.path("caddy-ro")), flags(env.path("flags")) {
    for (const std::string& d : {rw, ro, flags}) std::filesystem::create_directories(d);
    env.bin.add("systemctl");
    env.user.home.write(".openclaw/extensions/vanduchat/index.ts", "// the web-chat plugin\n");
    env.user.home.write(".config/systemd/user/caddy.service",
                        "[Service]\nExecStart=/usr/bin/caddy run --config " + ro + "/Caddyfile\n");
    env.bin.addScript("sudo", fmt::format(R"(ro='{0}'; rw='{1}'; flags='{2}'
args=()
for a in "$@"; do args+=("${{a//"$ro"/"$rw"}}"); done
take() {{ mv "$flags/$1" "$flags/$1.taken" 2>/dev/null; }}
case "${{args[0]}}" in
  chmod) if take kill-at-chmod; then kill -KILL "$PPID"; exit 1; fi ;;
  chown) if take edit-at-chown; then printf '# changed by hand\n' >> "$rw/Caddyfile"; fi ;;
  mv) if take pause-at-mv; then : > "$flags/paused"; while [ ! -e "$flags/go" ]; do sleep 0.01; done; fi ;;
esac
out=$("${{args[@]}}") || exit $?
[ -z "$out" ] || printf '%s\n' "${{out//"$rw"/"$ro"}}"
)",
                                          ro, rw, flags));
  }
  std::string caddyfile() const { return ro + "/Caddyfile"; }
  void flag(const std::string& name) const { writeFile(flags + "/" + name, ""); }
  bool flagged(const std::string& name) const { return std::filesystem::exists(flags + "/" + name); }
  // The temporary files beside the live Caddyfile.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(rw)) {
      if (e.path().filename().string().starts_with(".Caddyfile.tmp-")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Runs `fn` in a child whose mount namespace shows <rw> read-only at <ro>, and returns its text.
  std::string inNamespace(const std::function<std::string()>& fn) const {
    return inPrivateMounts(
        [&] {
          if (::mount(rw.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
              ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            throw std::runtime_error("read-only bind mount: " + std::string(std::strerror(errno)));
          }
        },
        fn);
  }
};

// A writer run in a child process of its own (inside the namespace).
pid_t startWriter(const std::function<void()>& writer) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      writer();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  return pid;
}

// Root for the mount namespace, and the real caddy for the checks.
#define VANDU_REQUIRE_READ_ONLY_FOLDER()                                                         \
  do {                                                                                           \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";                   \
    if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";        \
  } while (0)

TEST(CaddyfileLock, MagicFixAndTheUpdateHealAtOnceOnAReadOnlyFolderKeepBothEdits) {
  VANDU_REQUIRE_READ_ONLY_FOLDER();
  ReadOnlyFolderBench b;
  const auto magicFix = [&] { caddy::fixCaddyfile(b.caddyfile(), b.env.home(), 3000); };
  const auto update = [&] { healCaddyForwardAuthReturn(b.env.home(), [](const std::string&) {}); };
  const std::string got = b.inNamespace([&] {
    std::string report;
    for (int round = 0; round < 4; ++round) {
      writeFile(b.rw + "/Caddyfile", kLockCaddyfile);
      for (const char* f : {"paused", "go", "pause-at-mv.taken"}) std::filesystem::remove(b.flags + "/" + f);
      b.flag("pause-at-mv");
      // The first writer stops right before it renames its text over the live file; the second
      // starts then, and either waits for the first (the lock) or finishes before it.
      const bool fixFirst = round % 2 == 0;
      const pid_t first = startWriter(fixFirst ? std::function<void()>(magicFix) : update);
      if (!bench::pollUntil([&] { return b.flagged("paused"); }, 60s)) return report + "the first writer never reached its rename";
      const pid_t second = startWriter(fixFirst ? std::function<void()>(update) : magicFix);
      int secondStatus = 0;
      bool secondDone = false;
      const bool settled = bench::waitUntilEndedOrBlockedOnALock(second, secondStatus, secondDone);
      b.flag("go");
      ::waitpid(first, nullptr, 0);
      if (!secondDone) ::waitpid(second, &secondStatus, 0);
      const std::string text = readFile(b.rw + "/Caddyfile");
      report += fmt::format("{} first: settled {}, web-chat route {}, gate header {}\n", fixFirst ? "magic-fix" : "update",
                            settled, text.find(kChatRoute) != std::string::npos,
                            text.find(kUriHeader) != std::string::npos);
    }
    return report;
  });
  EXPECT_EQ(got,
            "magic-fix first: settled true, web-chat route true, gate header true\n"
            "update first: settled true, web-chat route true, gate header true\n"
            "magic-fix first: settled true, web-chat route true, gate header true\n"
            "update first: settled true, web-chat route true, gate header true\n");
  EXPECT_TRUE(b.temporaries().empty());
}

// Every writer on the sudo path: a temporary file that a writer killed part-way left is removed
// by the next one, and a change another writer (one that takes no lock) made while the text was
// on its way is kept, the writer's edit made again on top of it.
TEST(CaddyfileLock, TheSudoPathSweepsKilledWritersTemporariesAndKeepsAChangeMadeMeanwhile) {
  VANDU_REQUIRE_READ_ONLY_FOLDER();
  struct Writer {
    const char* name;
    std::function<void(const ReadOnlyFolderBench&)> run;
    const char* edit;  // what its edit puts into the file
  };
  const Writer writers[] = {
      {"web-chat patcher", [](const auto& b) { caddy::patchCaddyfile(b.caddyfile(), caddy::kWebChatPort); }, kChatRoute},
      {"magic-fix", [](const auto& b) { caddy::fixCaddyfile(b.caddyfile(), b.env.home(), 3000); }, kChatRoute},
      {"update heal", [](const auto& b) { healCaddyForwardAuthReturn(b.env.home(), [](const std::string&) {}); }, kUriHeader},
      {"app create", [](const auto& b) { apps::addCaddyRoute(b.caddyfile(), "shop", 3200); }, "@shop path /apps/shop"},
      {"app delete", [](const auto& b) { apps::removeCaddyAppRouteOnDisk(b.caddyfile(), "notes"); }, ""},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    ReadOnlyFolderBench b;
    const std::string got = b.inNamespace([&] {
      std::string report;
      writeFile(b.rw + "/Caddyfile", kLockCaddyfile);
      // Killed once its temporary file holds the text.
      b.flag("kill-at-chmod");
      int status = 0;
      ::waitpid(startWriter([&] { w.run(b); }), &status, 0);
      report += fmt::format("killed {}, left {} temporary file(s), file unchanged {}\n",
                            WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, b.temporaries().size(),
                            readFile(b.rw + "/Caddyfile") == kLockCaddyfile);
      // The next run: the leftover goes, and a change made while its text waits is kept.
      b.flag("edit-at-chown");
      ::waitpid(startWriter([&] { w.run(b); }), &status, 0);
      const std::string text = readFile(b.rw + "/Caddyfile");
      const bool edited = *w.edit ? text.find(w.edit) != std::string::npos : text.find("@notes") == std::string::npos;
      report += fmt::format("left {} temporary file(s), its edit {}, the change made meanwhile {}\n",
                            b.temporaries().size(), edited, text.find("# changed by hand\n") != std::string::npos);
      return report;
    });
    EXPECT_EQ(got,
              "killed true, left 1 temporary file(s), file unchanged true\n"
              "left 0 temporary file(s), its edit true, the change made meanwhile true\n");
  }
}

// Two paths to one file: a home's link to the read-only view (the sudo path) and the writable
// folder itself. The one lock is the folder's, whichever path a writer took: while the first
// waits right before its rename, the second waits for it, and both routes stay.
TEST(CaddyfileLock, TwoPathsToOneFileAtOnceKeepBothEdits) {
  VANDU_REQUIRE_READ_ONLY_FOLDER();
  ReadOnlyFolderBench b;
  std::filesystem::create_symlink(b.caddyfile(), b.env.path("Caddyfile"));
  const auto throughLink = [&] { apps::addCaddyRoute(b.env.path("Caddyfile"), "hive", 3201); };
  const auto throughFolder = [&] { apps::addCaddyRoute(b.rw + "/Caddyfile", "shop", 3200); };
  const std::string got = b.inNamespace([&] {
    writeFile(b.rw + "/Caddyfile", kLockCaddyfile);
    b.flag("pause-at-mv");
    const pid_t first = startWriter(throughLink);
    if (!bench::pollUntil([&] { return b.flagged("paused"); }, 60s)) return std::string("the first writer never reached its rename");
    const pid_t second = startWriter(throughFolder);
    int firstStatus = 0, secondStatus = 0;
    bool secondDone = false;
    const bool settled = bench::waitUntilEndedOrBlockedOnALock(second, secondStatus, secondDone);
    b.flag("go");
    ::waitpid(first, &firstStatus, 0);
    if (!secondDone) ::waitpid(second, &secondStatus, 0);
    const std::string text = readFile(b.rw + "/Caddyfile");
    return fmt::format("settled {}, second waited {}, exits {} {}, hive {}, shop {}", settled, !secondDone || settled,
                       WEXITSTATUS(firstStatus), WEXITSTATUS(secondStatus),
                       text.find("@hive path /apps/hive") != std::string::npos,
                       text.find("@shop path /apps/shop") != std::string::npos);
  });
  EXPECT_EQ(got, "settled true, second waited true, exits 0 0, hive true, shop true");
  EXPECT_TRUE(b.temporaries().empty());
}

// The sudo path checks its text as a copy in a private folder of $TMPDIR: one that a killed
// writer left (with its copy of the Caddyfile) is removed by the next writer; a folder in use (its
// flock held), another user's, or one of another name stays, and so does a file put in a leftover
// that is not the copy (with the folder that holds it).
TEST(CaddyfileLock, TheSudoPathSweepsTheCheckFoldersOfKilledWriters) {
  VANDU_REQUIRE_READ_ONLY_FOLDER();
  ReadOnlyFolderBench b;
  const std::string tmp = b.env.path("tmp");
  std::filesystem::create_directories(tmp);
  b.env.bin.addScript("caddy", fmt::format(R"(if {{ [ "$1" = validate ] || [ "$2" = --validate ]; }} && mv '{0}/kill-at-validate' '{0}/kill-at-validate.taken' 2>/dev/null; then
  kill -KILL "$PPID"; exit 1
fi
exec /usr/bin/caddy "$@"
)",
                                           b.flags));
  for (const char* planted : {"vandu-caddyfile-Held01", "vandu-caddyfile-Other1", "vandu-caddyfile-notes.d",
                              "vandu-caddyfile-Kept01"}) {
    writeFile(tmp + "/" + planted + "/Caddyfile", kLockCaddyfile);
  }
  // A leftover with a file of somebody's own beside the copy: only the copy goes.
  writeFile(tmp + "/vandu-caddyfile-Kept01/notes.txt", "not a copy of a Caddyfile");
  ASSERT_EQ(::chown((tmp + "/vandu-caddyfile-Other1").c_str(), 65534, 65534), 0);
  base::UniqueFd held(::open((tmp + "/vandu-caddyfile-Held01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const auto checkFolders = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto writer = [&] {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    apps::addCaddyRoute(b.caddyfile(), "shop", 3200);
  };
  const std::string got = b.inNamespace([&] {
    writeFile(b.rw + "/Caddyfile", kLockCaddyfile);
    b.flag("kill-at-validate");
    int status = 0;
    ::waitpid(startWriter(writer), &status, 0);
    std::string report = fmt::format("killed {}, {} folders; ", WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
                                     checkFolders().size());
    ::waitpid(startWriter(writer), &status, 0);
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(tmp + "/vandu-caddyfile-Kept01")) {
      kept.push_back(e.path().filename().string());
    }
    return report + fmt::format("then exit {}, route {}, left {}, in the one with a file of its own {}", WEXITSTATUS(status),
                                readFile(b.rw + "/Caddyfile").find("@shop path /apps/shop") != std::string::npos,
                                fmt::join(checkFolders(), " "), fmt::join(kept, " "));
  });
  EXPECT_EQ(got,
            "killed true, 5 folders; then exit 0, route true, left vandu-caddyfile-Held01 vandu-caddyfile-Kept01 "
            "vandu-caddyfile-Other1 vandu-caddyfile-notes.d, in the one with a file of its own notes.txt");
}

// Two Caddyfiles in two read-only folders, two locks: while one writer's copy is read by Caddy in
// its private folder of $TMPDIR (to find the front, or to check the text before sudo writes it),
// the other writer runs whole, sweeping the folders of killed writers. The folder in use is held,
// so it stays: both writers succeed, each with its route.
TEST(CaddyfileLock, WritersOfTwoReadOnlyFoldersAtOnceKeepEachOthersCheckFolders) {
  VANDU_REQUIRE_READ_ONLY_FOLDER();
  ReadOnlyFolderBench b;
  const std::string tmp = b.env.path("tmp");
  std::filesystem::create_directories(tmp);
  // Caddy's reading of a copy stops where a flag says (the front's reading, or the check of the
  // text to write), until "go"; then it says whether the copy it was given is still there. The flag
// "paused" holds the copy's path and appears whole (renamed into place), never empty.
  b.env.bin.addScript("caddy", fmt::format(R"(flags='{0}'; config=; prev=
for a in "$@"; do [ "$prev" = --config ] && config=$a; prev=$a; done
kind=front; for a in "$@"; do [ "$a" = --validate ] && kind=check; done
if [ "$1" = adapt ] && mv "$flags/pause-at-$kind" "$flags/pause-at-$kind.taken" 2>/dev/null; then
  printf '%s' "$config" > "$flags/paused.part" && mv "$flags/paused.part" "$flags/paused"
  while [ ! -e "$flags/go" ]; do sleep 0.01; done
  [ -e "$config" ] || : > "$flags/copy-gone"
fi
exec /usr/bin/caddy "$@"
)",
                                           b.flags));
  const auto writer = [&](const char* folder, const char* name, int port) {
    return startWriter([=, &b] {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      apps::addCaddyRoute(b.ro + "/" + folder + "/Caddyfile", name, port);
    });
  };
  for (const char* pause : {"front", "check"}) {
    SCOPED_TRACE(pause);
    for (const char* f : {"paused", "go", "copy-gone", "pause-at-front.taken", "pause-at-check.taken"}) {
      std::filesystem::remove(b.flags + "/" + f);
    }
    const std::string got = b.inNamespace([&] {
      for (const char* folder : {"a", "b"}) writeFile(b.rw + "/" + folder + "/Caddyfile", kLockCaddyfile);
      b.flag(std::string("pause-at-") + pause);
      const pid_t first = writer("a", "hive", 3201);
      if (!bench::pollUntil([&] { return b.flagged("paused"); }, 60s)) return std::string("the first writer never paused");
      const std::string copy = readFile(b.flags + "/paused");
      int firstStatus = 0, secondStatus = 0;
      ::waitpid(writer("b", "shop", 3200), &secondStatus, 0);
      b.flag("go");
      ::waitpid(first, &firstStatus, 0);
      std::size_t left = 0;
      for (const auto& e : std::filesystem::directory_iterator(tmp)) left += e.path().filename().string().starts_with("vandu-caddyfile-");
      return fmt::format("paused in its folder {}, exits {} {}, hive {}, shop {}, the copy in use stayed {}, folders left {}",
                         copy.starts_with(tmp + "/vandu-caddyfile-"), WEXITSTATUS(firstStatus), WEXITSTATUS(secondStatus),
                         readFile(b.rw + "/a/Caddyfile").find("@hive path /apps/hive") != std::string::npos,
                         readFile(b.rw + "/b/Caddyfile").find("@shop path /apps/shop") != std::string::npos,
                         !b.flagged("copy-gone"), left);
    });
    EXPECT_EQ(got, "paused in its folder true, exits 0 0, hive true, shop true, the copy in use stayed true, folders left 0");
  }
}

constexpr uid_t kUser = 65534;

// A file or folder of the accounts bench, with its mode and owner.
void accountFile(const std::string& path, const std::string& text, mode_t mode, uid_t owner = 0) {
  writeFile(path, text, mode);
  if (::chown(path.c_str(), owner, owner) != 0) throw std::runtime_error("chown " + path);
}
void accountFolder(const std::string& path, mode_t mode, uid_t owner = 0) {
  std::filesystem::create_directories(path);
  if (::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), owner, owner) != 0) {
    throw std::runtime_error("folder " + path);
  }
}

// Root and an account (kUser) on a tmpfs at /mnt inside a private mount namespace: the Caddyfile
// /mnt/caddy/Caddyfile (its folder of mode `mode`, the file `before`), each account's home with a
// link to it, and a sudo that runs its command as root (a set-user-ID copy of setpriv). Flag
// files in /mnt/flags steer the stand-ins, each taken by the first call that finds it:
// "pause-at-<program>" (sudo's first word, or "caddy") says "paused" and waits for "go"; the
// helper that holds the lock through sudo writes its process id to "helper.pid".
void prepareAccounts(mode_t mode, const std::string& before) {
  if (::mount("vandu-accounts", "/mnt", "tmpfs", 0, "mode=0755") != 0) throw std::runtime_error("tmpfs on /mnt");
  accountFolder("/mnt/caddy", mode);
  accountFile("/mnt/caddy/Caddyfile", before, 0644);
  accountFolder("/mnt/flags", 0777);
  accountFolder("/mnt/bin", 0755);
  std::filesystem::copy_file("/usr/bin/setpriv", "/mnt/bin/asroot");
  if (::chmod("/mnt/bin/asroot", 04755) != 0) throw std::runtime_error("chmod asroot");
  const std::string pause = R"(take() { mv "/mnt/flags/$1" "/mnt/flags/$1.taken" 2>/dev/null; }
pause() {
  if take "pause-at-$1"; then
    : > /mnt/flags/paused
    while [ ! -e /mnt/flags/go ]; do sleep 0.01; done
  fi
}
)";
  accountFile("/mnt/bin/sudo", "#!/bin/bash\n" + pause + R"(pause "$1"
[ "$1" = sh ] && echo $$ > /mnt/flags/helper.pid
exec /mnt/bin/asroot --reuid=0 --regid=0 --clear-groups -- "$@"
)",
              0755);
  accountFile("/mnt/bin/caddy", "#!/bin/bash\n" + pause + "pause caddy\nexec /usr/bin/caddy \"$@\"\n", 0755);
  // Caddy has no admin endpoint here (admin off): app private restarts its unit instead.
  accountFile("/mnt/bin/systemctl", "#!/bin/sh\nexit 0\n", 0755);
  accountFolder("/mnt/root", 0700);
  accountFolder("/mnt/root/tmp", 0700);
  accountFolder("/mnt/user", 0700, kUser);
  accountFolder("/mnt/user/tmp", 0700, kUser);
  for (const char* home : {"/mnt/root", "/mnt/user"}) {
    std::filesystem::create_symlink("/mnt/caddy/Caddyfile", std::string(home) + "/Caddyfile");
    accountFolder(std::string(home) + "/.openclaw/extensions/vanduchat", 0755, home == std::string("/mnt/user") ? kUser : 0);
    accountFile(std::string(home) + "/.openclaw/extensions/vanduchat/index.ts", "// the web-chat plugin\n", 0644);
  }
}

// A writer as root or as the account, with its home, $TMPDIR and the stand-ins first on PATH.
pid_t writeAs(bool user, const std::function<void()>& write) {
  return startWriter([=] {
    ::setenv("PATH", "/mnt/bin:/usr/bin:/bin", 1);
    ::setenv("HOME", user ? "/mnt/user" : "/mnt/root", 1);
    ::setenv("TMPDIR", user ? "/mnt/user/tmp" : "/mnt/root/tmp", 1);
    if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                 ::setresuid(kUser, kUser, kUser) != 0)) {
      ::_exit(3);
    }
    write();
  });
}

// Whether the bench's sudo runs its command as root: for the account, it touches a file root may.
std::string sudoRunsAsRoot() {
  int status = 0;
  ::waitpid(writeAs(true,
                    [] {
                      if (base::run({"sudo", "touch", "/mnt/caddy/by-sudo"}).ok()) return;
                      throw std::runtime_error("no root");
                    }),
            &status, 0);
  if (!std::filesystem::exists("/mnt/caddy/by-sudo")) return "the sudo stand-in does not run as root";
  std::filesystem::remove("/mnt/caddy/by-sudo");
  return "";
}

// The names in the Caddyfile's folder.
std::string caddyFolderNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/mnt/caddy")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, " "));
}

#define VANDU_REQUIRE_ACCOUNTS()                                                                  \
  do {                                                                                            \
    VANDU_REQUIRE_READ_ONLY_FOLDER();                                                             \
    if (::access("/mnt", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {                 \
      GTEST_SKIP() << "needs /mnt to mount over and setpriv";                                     \
    }                                                                                             \
  } while (0)

// Root and an account that may not write the Caddyfile's folder (as /etc/caddy is for a user; here
// a folder of the test's own, on a tmpfs at /mnt inside a private mount namespace) write one
// Caddyfile at once, each through a link in its own home: the user through sudo (a stand-in that
// runs its command as root: a set-user-ID copy of setpriv), root directly. While the user's write
// waits right before its rename, root's waits for it, and both edits stay. Where the user may pass
// through the folder but not open it (mode 0711), its lock is the same as root's, taken through
// sudo: magic-fix's repair and the app commands still write the file, never beside root's write.
TEST(CaddyfileLock, RootAndAUserThroughSudoAtOnceKeepBothEdits) {
  VANDU_REQUIRE_ACCOUNTS();
  // The notes app of kLockCaddyfile, public (no login check in its handle).
  std::string publicNotes = kLockCaddyfile;
  const std::string gate =
      "        forward_auth 127.0.0.1:3081 {\n            uri /api/auth/verify\n            copy_headers Cookie\n"
      "        }\n";
  publicNotes.erase(publicNotes.find(gate), gate.size());
  const auto notesPrivate = [&](const std::string& text) {
    const auto handle = text.find("handle @notes {");
    return handle != std::string::npos && text.find("forward_auth", handle) < text.find("reverse_proxy 127.0.0.1:3100");
  };
  struct Case {
    const char* name;
    mode_t mode;         // the Caddyfile's folder
    std::string before;  // the Caddyfile
    std::function<void()> user, root;
    std::function<std::string(const std::string&)> edits;  // what both writers put in, as found
    const char* want;                                       // with both edits kept
  };
  const auto has = [](const std::string& text, const char* what) { return text.find(what) != std::string::npos; };
  const auto appCreate = [](const char* home, const char* name, int port) {
    return [=] { apps::addCaddyRoute(std::string(home) + "/Caddyfile", name, port); };
  };
  const Case cases[] = {
      {"app create and app create, folder 0755", 0755, kLockCaddyfile, appCreate("/mnt/user", "hive", 3201),
       appCreate("/mnt/root", "shop", 3200),
       [&](const std::string& t) {
         return fmt::format("hive {}, shop {}", has(t, "@hive path /apps/hive"), has(t, "@shop path /apps/shop"));
       },
       "hive true, shop true"},
      {"magic-fix and app private, folder 0711", 0711, publicNotes,
       [] { caddy::fixCaddyfile("/mnt/user/Caddyfile", "/mnt/user", 3000); },
       [] {
         // The command asks the service nothing; it only needs a key to start. It replaces the
         // writer's process, so that the wait for a lock is seen in it.
         ::setenv("VANDU_API_KEY", "test-key", 1);
         ::setenv("VANDU_API_URL", "http://127.0.0.1:1", 1);
         const int out = ::open("/mnt/flags/app-private.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(4);
         ::execl(VANDU_BIN, "vandu", "app", "private", "notes", static_cast<char*>(nullptr));
         ::_exit(5);
       },
       [&](const std::string& t) { return fmt::format("web-chat route {}, notes private {}", has(t, kChatRoute), notesPrivate(t)); },
       "web-chat route true, notes private true"},
      {"app create and app create, folder 0711", 0711, kLockCaddyfile, appCreate("/mnt/user", "hive", 3201),
       appCreate("/mnt/root", "shop", 3200),
       [&](const std::string& t) {
         return fmt::format("hive {}, shop {}", has(t, "@hive path /apps/hive"), has(t, "@shop path /apps/shop"));
       },
       "hive true, shop true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = inPrivateMounts([&] { prepareAccounts(c.mode, c.before); },
                                            [&] {
                                              if (std::string why = sudoRunsAsRoot(); !why.empty()) return why;
                                              writeFile("/mnt/flags/pause-at-mv", "");
                                              const pid_t user = writeAs(true, c.user);
                                              if (!bench::pollUntil([] { return std::filesystem::exists("/mnt/flags/paused"); }, 60s)) {
                                                return std::string("the user's write never reached its rename");
                                              }
                                              const pid_t root = writeAs(false, c.root);
                                              int userStatus = 0, rootStatus = 0;
                                              bool rootDone = false;
                                              const bool settled = bench::waitUntilEndedOrBlockedOnALock(root, rootStatus, rootDone);
                                              writeFile("/mnt/flags/go", "");
                                              ::waitpid(user, &userStatus, 0);
                                              if (!rootDone) ::waitpid(root, &rootStatus, 0);
                                              return fmt::format("settled {}, root waited {}, exits {} {}, {}, in the folder {}", settled,
                                                                 !rootDone, WIFEXITED(userStatus) ? WEXITSTATUS(userStatus) : -1,
                                                                 WIFEXITED(rootStatus) ? WEXITSTATUS(rootStatus) : -1,
                                                                 c.edits(readFile("/mnt/caddy/Caddyfile")), caddyFolderNames());
                                            });
    EXPECT_EQ(got, fmt::format("settled true, root waited true, exits 0 0, {}, in the folder Caddyfile", c.want));
  }
}

// The helper that holds the folder's lock through sudo is killed while the account's writer works
// under that lock (paused in Caddy's reading of the file): the lock is free from then on, so the
// writer must not replace the file. It stops with the lost lock, the file and its folder as they
// were, whether the text would have gone in through sudo (a folder of mode 0711) or been renamed
// by the writer itself (a folder it may write but not open, 0733).
TEST(CaddyfileLock, AWriterWhoseSudoLockHolderWasKilledLeavesTheFileAsItWas) {
  VANDU_REQUIRE_ACCOUNTS();
  struct Case {
    const char* name;
    mode_t mode;
    std::function<std::string()> write;  // what the writer said
  };
  const auto appCreate = [] {
    try {
      apps::addCaddyRoute("/mnt/user/Caddyfile", "hive", 3201);
      return std::string("added");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  const auto magicFix = [] { return caddy::fixCaddyfile("/mnt/user/Caddyfile", "/mnt/user", 3000).Message; };
  const Case cases[] = {
      {"app create, folder 0711", 0711, appCreate},
      {"magic-fix, folder 0711", 0711, magicFix},
      {"app create, folder 0733", 0733, appCreate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = inPrivateMounts([&] { prepareAccounts(c.mode, kLockCaddyfile); }, [&] {
      if (std::string why = sudoRunsAsRoot(); !why.empty()) return why;
      std::filesystem::remove("/mnt/flags/helper.pid");
      writeFile("/mnt/flags/pause-at-caddy", "");
      const pid_t writer = writeAs(true, [&] { writeFile("/mnt/flags/said", c.write()); });
      if (!bench::pollUntil([] { return std::filesystem::exists("/mnt/flags/paused"); }, 60s)) {
        return std::string("the writer never reached Caddy's reading");
      }
      if (!std::filesystem::exists("/mnt/flags/helper.pid")) return std::string("no helper holds the lock through sudo");
      const pid_t helper = std::stoi(readFile("/mnt/flags/helper.pid"));
      // The helper is the writer's child: once killed it stays a zombie until the writer reaps it.
      const auto ended = [helper] {
        std::string stat;
        try {
          stat = readFile(fmt::format("/proc/{}/stat", helper));
        } catch (const std::exception&) {
          return true;
        }
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0;
      };
      if (::kill(helper, SIGKILL) != 0 || !bench::pollUntil(ended, 60s)) return std::string("the helper did not end");
      writeFile("/mnt/flags/go", "");
      int status = 0;
      ::waitpid(writer, &status, 0);
      const std::string said = std::filesystem::exists("/mnt/flags/said") ? readFile("/mnt/flags/said") : "nothing";
      return fmt::format("exit {}, lost the lock {}, file unchanged {}, in the folder {}",
                         WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                         said.find("lost the Caddyfile lock (the helper that held it through sudo has ended)") !=
                             std::string::npos,
                         readFile("/mnt/caddy/Caddyfile") == kLockCaddyfile, caddyFolderNames()) +
             "\n" + said;
    });
    EXPECT_THAT(got, ::testing::StartsWith("exit 0, lost the lock true, file unchanged true, in the folder Caddyfile\n"))
        << got;
  }
}

// magic-fix as an account that may not read the Caddyfile (its folder 0700, or the file 0600, both
// root's): the lock is taken through sudo, the file is not read, so nothing is repaired and the
// repair is a failure (no tick) that names what stands in the way and what to change.
TEST(CaddyfileLock, MagicFixOnACaddyfileItMayNotReadFailsAndSaysWhatToChange) {
  VANDU_REQUIRE_ACCOUNTS();
  struct Case {
    const char* name;
    mode_t folder, file;
    const char* want;
  };
  const Case cases[] = {
      {"folder 0700", 0700, 0644,
       "failed true, changed false: Caddyfile not readable: permission denied — the folder /mnt/caddy does not let this "
       "user through: give this user search access to it (for instance `sudo chmod o+x /mnt/caddy`), or point Caddy's "
       "unit at a Caddyfile this user can read, then run magic-fix again"},
      {"file 0600", 0711, 0600,
       "failed true, changed false: Caddyfile not readable: permission denied — this user may not read "
       "/mnt/caddy/Caddyfile: give it read access (for instance `sudo chmod o+r /mnt/caddy/Caddyfile`), or point Caddy's "
       "unit at a Caddyfile this user can read, then run magic-fix again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = inPrivateMounts(
        [&] {
          prepareAccounts(c.folder, kLockCaddyfile);
          if (::chmod("/mnt/caddy/Caddyfile", c.file) != 0) throw std::runtime_error("chmod Caddyfile");
        },
        [&] {
          int status = 0;
          ::waitpid(writeAs(true,
                            [] {
                              const caddy::CaddyfileFix fix = caddy::fixCaddyfile("/mnt/user/Caddyfile", "/mnt/user", 3000);
                              writeFile("/mnt/flags/said", fmt::format("failed {}, changed {}: {}", fix.Failed, fix.Changed,
                                                                       fix.Message));
                            }),
                    &status, 0);
          const std::string said = std::filesystem::exists("/mnt/flags/said") ? readFile("/mnt/flags/said") : "nothing";
          return fmt::format("{}\nunchanged {}, in the folder {}", said, readFile("/mnt/caddy/Caddyfile") == kLockCaddyfile,
                             caddyFolderNames());
        });
    EXPECT_EQ(got, std::string(c.want) + "\nunchanged true, in the folder Caddyfile");
  }
}

}  // namespace
}  // namespace vandu::lifecycle
