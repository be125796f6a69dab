// A process with a given environment; see running_process.hpp.
#include "support/running_process.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/poll.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

// Forks a child that turns into `sleep 600` with the given environment, and kills and reaps it on
// destruction. The constructor returns straight after fork, when the child may still be a copy of
// the test, so callers wait until /proc shows the exec.
RunningWithEnvironment::RunningWithEnvironment(const std::vector<std::string>& env, std::optional<uid_t> uid) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char sleep[] = "sleep";
  char seconds[] = "600";
  char* argv[] = {sleep, seconds, nullptr};
  pid_ = ::fork();
  if (pid_ != 0) return;
  // Groups go first and the uid last: once the uid is dropped, the group calls would no longer be
  // permitted.
  if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
              ::setresuid(*uid, *uid, *uid) != 0)) {
    ::_exit(127);
  }
  ::execve("/bin/sleep", argv, envp.data());
  ::_exit(127);
}

RunningWithEnvironment::~RunningWithEnvironment() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool RunningWithEnvironment::started() const {
  if (pid_ <= 0) return false;
  try {
    // The length 6 keeps the NUL that ends argv[0] in cmdline, so "sleepy" does not match.
    return readFile("/proc/" + std::to_string(pid_) + "/cmdline").starts_with(std::string("sleep\0", 6));
  } catch (const std::exception&) {
    return false;
  }
}

bool RunningWithEnvironment::waitStarted() const {
  // A child that exited with 127 stays a zombie with an empty cmdline, so failure shows only as a
  // timeout.
  return pid_ > 0 && pollUntil([this] { return started(); }, std::chrono::seconds(10));
}

}  // namespace vandu::bench
