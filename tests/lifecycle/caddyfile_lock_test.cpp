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
// flock held), another user's, or one of another name stays.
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
  for (const char* planted : {"vandu-caddyfile-Held01", "vandu-caddyfile-Other1", "vandu-caddyfile-notes.d"}) {
    writeFile(tmp + "/" + planted + "/Caddyfile", kLockCaddyfile);
  }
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
    return report + fmt::format("then exit {}, route {}, left {}", WEXITSTATUS(status),
                                readFile(b.rw + "/Caddyfile").find("@shop path /apps/shop") != std::string::npos,
                                fmt::join(checkFolders(), " "));
  });
  EXPECT_EQ(got,
            "killed true, 4 folders; then exit 0, route true, left vandu-caddyfile-Held01 vandu-caddyfile-Other1 "
            "vandu-caddyfile-notes.d");
}

// Root and an account that may not write the Caddyfile's folder (as /etc/caddy is for a user; here
// a folder of the test's own, on a tmpfs at /mnt inside a private mount namespace) write one
// Caddyfile at once, each through a link in its own home: the user through sudo (a stand-in that
// runs its command as root: a set-user-ID copy of setpriv), root directly. While the user's write
// waits right before its rename, root's waits for it, and both routes stay.
TEST(CaddyfileLock, RootAndAUserThroughSudoAtOnceKeepBothEdits) {
  VANDU_REQUIRE_READ_ONLY_FOLDER();
  if (::access("/mnt", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs /mnt to mount over and setpriv";
  }
  constexpr uid_t kUser = 65534;
  const auto file = [](const std::string& path, const std::string& text, mode_t mode, uid_t owner = 0) {
    writeFile(path, text, mode);
    if (::chown(path.c_str(), owner, owner) != 0) throw std::runtime_error("chown " + path);
  };
  const auto folder = [](const std::string& path, mode_t mode, uid_t owner = 0) {
    std::filesystem::create_directories(path);
    if (::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), owner, owner) != 0) {
      throw std::runtime_error("folder " + path);
    }
  };
  const std::string got = inPrivateMounts(
      [] {
        if (::mount("vandu-accounts", "/mnt", "tmpfs", 0, "mode=0755") != 0) throw std::runtime_error("tmpfs on /mnt");
      },
      [&] {
        folder("/mnt/caddy", 0755);
        file("/mnt/caddy/Caddyfile", kLockCaddyfile, 0644);
        folder("/mnt/flags", 0777);
        folder("/mnt/bin", 0755);
        std::filesystem::copy_file("/usr/bin/setpriv", "/mnt/bin/asroot");
        if (::chmod("/mnt/bin/asroot", 04755) != 0) throw std::runtime_error("chmod asroot");
        file("/mnt/bin/sudo", R"(#!/bin/bash
take() { mv "/mnt/flags/$1" "/mnt/flags/$1.taken" 2>/dev/null; }
if [ "$1" = mv ] && take pause-at-mv; then
  : > /mnt/flags/paused
  while [ ! -e /mnt/flags/go ]; do sleep 0.01; done
fi
exec /mnt/bin/asroot --reuid=0 --regid=0 --clear-groups -- "$@"
)",
             0755);
        folder("/mnt/root", 0700);
        folder("/mnt/user", 0700, kUser);
        folder("/mnt/user/tmp", 0700, kUser);
        for (const char* home : {"/mnt/root", "/mnt/user"}) {
          std::filesystem::create_symlink("/mnt/caddy/Caddyfile", std::string(home) + "/Caddyfile");
        }
        const auto as = [&](bool user, const std::function<void()>& write) {
          return startWriter([=] {
            ::setenv("PATH", "/mnt/bin:/usr/bin:/bin", 1);
            ::setenv("HOME", user ? "/mnt/user" : "/mnt/root", 1);
            ::setenv("TMPDIR", user ? "/mnt/user/tmp" : "/tmp", 1);
            if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                         ::setresuid(kUser, kUser, kUser) != 0)) {
              ::_exit(3);
            }
            write();
          });
        };
        // The stand-in makes the user root.
        int status = 0;
        ::waitpid(as(true,
                     [] {
                       if (base::run({"sudo", "touch", "/mnt/caddy/by-sudo"}).ok()) return;
                       throw std::runtime_error("no root");
                     }),
                  &status, 0);
        if (!std::filesystem::exists("/mnt/caddy/by-sudo")) return std::string("the sudo stand-in does not run as root");
        std::filesystem::remove("/mnt/caddy/by-sudo");

        writeFile("/mnt/flags/pause-at-mv", "");
        const pid_t user = as(true, [] { apps::addCaddyRoute("/mnt/user/Caddyfile", "hive", 3201); });
        if (!bench::pollUntil([] { return std::filesystem::exists("/mnt/flags/paused"); }, 60s)) {
          return std::string("the user's write never reached its rename");
        }
        const pid_t root = as(false, [] { apps::addCaddyRoute("/mnt/root/Caddyfile", "shop", 3200); });
        int userStatus = 0, rootStatus = 0;
        bool rootDone = false;
        const bool settled = bench::waitUntilEndedOrBlockedOnALock(root, rootStatus, rootDone);
        writeFile("/mnt/flags/go", "");
        ::waitpid(user, &userStatus, 0);
        if (!rootDone) ::waitpid(root, &rootStatus, 0);
        const std::string text = readFile("/mnt/caddy/Caddyfile");
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator("/mnt/caddy")) left.push_back(e.path().filename().string());
        return fmt::format("settled {}, root waited {}, exits {} {}, hive {}, shop {}, in the folder {}", settled,
                           !rootDone, WIFEXITED(userStatus) ? WEXITSTATUS(userStatus) : -1,
                           WIFEXITED(rootStatus) ? WEXITSTATUS(rootStatus) : -1,
                           text.find("@hive path /apps/hive") != std::string::npos,
                           text.find("@shop path /apps/shop") != std::string::npos, fmt::join(left, " "));
      });
  EXPECT_EQ(got, "settled true, root waited true, exits 0 0, hive true, shop true, in the folder Caddyfile");
}

}  // namespace
}  // namespace vandu::lifecycle
