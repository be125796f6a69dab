#include "browser/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/error.hpp"
#include "base/fs.hpp"

extern char** environ;

namespace vandu::browser {

pid_t spawnProcess(const SpawnSpec& spec) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
  else if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Sources are moved above every target number first, so that placing one never overwrites
  // another that is still to be placed.
  std::vector<base::UniqueFd> moved;
  auto lift = [&](int fd) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
    if (high < 0) base::throwSystemError("fork/exec", spec.argv.at(0), errno);
    moved.emplace_back(high);
    return high;
  };
  if (spec.outFd >= 0) {
    int out = lift(spec.outFd);
    posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  }
  for (const auto& [src, dst] : spec.fds) posix_spawn_file_actions_adddup2(&fa, lift(src), dst);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& v : spec.setEnv) {
      auto eq = v.find('=');
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(v).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& v : spec.setEnv) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  if (rc != 0) throw Error("fork/exec " + spec.argv[0] + ": " + base::errnoText(rc));
  return pid;
}

void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace vandu::browser
