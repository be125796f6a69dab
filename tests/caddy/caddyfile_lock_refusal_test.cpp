// A writer of the Caddyfile that cannot take the file's lock changes nothing and says why: the
// web-chat patch of setup chat (patchCaddyfile) and magic-fix's repair (fixCaddyfile), run as an
// account that may pass through the Caddyfile's folder but not open it (mode 0711, root's, as
// /etc/caddy can be; here on a tmpfs at /mnt in a private mount namespace), so that the lock is
// taken through sudo, and sudo refuses. A sudo that would still write the file (it refuses the
// lock's helper alone) shows that nothing but the missing lock keeps the writer out; one that runs
// everything shows that the writers edit the same file once they hold the lock.
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "caddy/caddy.hpp"
#include "caddy/caddy_repair.hpp"
#include "host/host_bench.hpp"
#include "support/in_child.hpp"

namespace vandu::caddy {
namespace {

constexpr uid_t kRefusedUser = 65534;

// A custom Caddyfile without the /gateway route and the web-chat route: both writers have an edit
// to make.
constexpr const char* kRefusedCaddyfile =
    "{\n\tadmin off\n}\n:3080 {\n\trespond /health \"ok\" 200\n\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";

// What `fn` returns when run as kRefusedUser with HOME=/mnt/user and /mnt/bin first on PATH, in a
// child process of its own; "(failed)" when it could not become that user.
std::string asRefusedUser(const std::function<std::string()>& fn) {
  return bench::inChild(
      [] {
        ::setenv("PATH", "/mnt/bin:/usr/bin:/bin", 1);
        ::setenv("HOME", "/mnt/user", 1);
        ::setenv("TMPDIR", "/mnt/user/tmp", 1);
        const bool became = ::setgroups(0, nullptr) == 0 && ::setresgid(kRefusedUser, kRefusedUser, kRefusedUser) == 0 &&
                            ::setresuid(kRefusedUser, kRefusedUser, kRefusedUser) == 0;
        return std::string(became ? "" : "(failed)");
      },
      fn);
}

TEST(CaddyfileLockRefusal, AWriterWhoseLockSudoRefusesLeavesTheFileAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another account";
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  if (::access("/mnt", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs /mnt to mount over and setpriv";
  }
  // The stand-in for sudo's own run of a command as root: a set-user-ID copy of setpriv.
  const std::string asRoot = "exec /mnt/bin/asroot --reuid=0 --regid=0 --clear-groups -- \"$@\"\n";
  const std::string refusal = "sudo: a password is required";
  struct Case {
    const char* name;
    std::string sudo;  // the body of the fake sudo
    bool locks;        // sudo takes the lock for the writer
  };
  const Case cases[] = {
      {"sudo refuses every command", "echo '" + refusal + "' >&2\nexit 1\n", false},
      {"sudo refuses the lock's helper alone",
       "for a in \"$@\"; do\n  if [ \"$a\" = vandu-caddyfile-lock ]; then echo '" + refusal + "' >&2; exit 1; fi\ndone\n" +
           asRoot,
       false},
      {"sudo runs every command", asRoot, true},
  };
  const std::string path = "/mnt/caddy/Caddyfile";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = host::testing::inPrivateMounts(
        [] {
          if (::mount("vandu-lock-refusal", "/mnt", "tmpfs", 0, "mode=0755") != 0) {
            throw std::runtime_error(std::string("tmpfs on /mnt: ") + std::strerror(errno));
          }
        },
        [&] {
          const auto folder = [](const std::string& p, mode_t mode, uid_t owner) {
            std::filesystem::create_directories(p);
            if (::chmod(p.c_str(), mode) != 0 || ::chown(p.c_str(), owner, owner) != 0) {
              throw std::runtime_error("folder " + p);
            }
          };
          folder("/mnt/caddy", 0711, 0);
          bench::writeFile(path, kRefusedCaddyfile, 0644);
          folder("/mnt/bin", 0755, 0);
          std::filesystem::copy_file("/usr/bin/setpriv", "/mnt/bin/asroot");
          if (::chmod("/mnt/bin/asroot", 04755) != 0) throw std::runtime_error("chmod asroot");
          bench::writeFile("/mnt/bin/sudo", "#!/bin/bash\n" + c.sudo, 0755);
          folder("/mnt/user", 0700, kRefusedUser);
          folder("/mnt/user/tmp", 0700, kRefusedUser);
          // Magic-fix adds the web-chat route where its plugin is installed.
          folder("/mnt/user/.openclaw/extensions/vanduchat", 0755, kRefusedUser);
          bench::writeFile("/mnt/user/.openclaw/extensions/vanduchat/index.ts", "// the web-chat plugin\n", 0644);

          const std::string chat = asRefusedUser([&] {
            const chatSetupStep step = patchCaddyfile(path, kWebChatPort);
            return step.Status + ": " + step.Detail;
          });
          const bool chatWrote = bench::readFile(path) != kRefusedCaddyfile;
          bench::writeFile(path, kRefusedCaddyfile, 0644);
          const std::string fix = asRefusedUser([&] {
            const CaddyfileFix f = fixCaddyfile(path, "/mnt/user", 3000);
            return fmt::format("changed {}, failed {}: {}", f.Changed, f.Failed, f.Message);
          });
          const bool fixWrote = bench::readFile(path) != kRefusedCaddyfile;
          return fmt::format("setup chat wrote {}, said {}\nmagic-fix wrote {}, said {}", chatWrote, chat, fixWrote, fix);
        });
    const std::string lockFailed =
        fmt::format("lock Caddyfile {}: open /mnt/caddy: permission denied; sudo could not lock it: {}", path, refusal);
    if (c.locks) {
      EXPECT_EQ(got, "setup chat wrote true, said fixed: added /vanduchat route (port 42000)\n"
                     "magic-fix wrote true, said changed true, failed false: Caddyfile fixed (added /gateway route, "
                     "added /vanduchat route)");
    } else {
      EXPECT_EQ(got, fmt::format("setup chat wrote false, said error: {}\nmagic-fix wrote false, said changed false, "
                                 "failed true: Failed to write Caddyfile: {}",
                                 lockFailed, lockFailed));
    }
  }
}

}  // namespace
}  // namespace vandu::caddy
