// The instance's domain: the domain file first, else a guess from the host name.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "buildinfo.hpp"
#include "identity/files.hpp"
#include "support/temp_home.hpp"

namespace vandu::identity {
namespace {

using vandu::bench::TempHome;

TEST(DetermineDomain, DomainFileThenHostName) {
  const std::string zone = buildinfo::InstanceZone;
  TempHome home;
  home.write(".vandu/domain", "  box.example.net \n");
  EXPECT_EQ(determineDomain(home.path()), "box.example.net");

  // The host name is only changed inside a private UTS namespace (forked child).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  struct Case {
    std::string hostname;
    std::string want;
  };
  // The prefix "openclaw-" is dropped, and the zone is added only where the name lacks it:
  // "openclaw-abc" with or without the zone gives "abc" plus zone once.
  const Case cases[] = {
      {"openclaw-abc", "abc" + zone},
      {"openclaw-abc" + zone, "abc" + zone},
      {"plain", "plain" + zone},
  };
  TempHome blank;
  // A domain file holding only blanks counts as none, so the host name decides.
  blank.write(".vandu/domain", "   \n");
  for (const auto& c : cases) {
    std::string host = c.hostname;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The new host name stays in the child's namespace, so the child must call determineDomain
    // itself and send the answer back through the pipe.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) ::_exit(2);
      std::string got = determineDomain(blank.path());
      (void)!::write(fds[1], got.data(), got.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // Reading ends at end of file, which comes only because the parent has closed its own write
    // end too.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 2 means the namespace or host name could not be set, so there is no answer to
    // compare.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, c.want) << host;
  }
}

}  // namespace
}  // namespace vandu::identity
