// Starting browser and watchdog processes that must outlive the tool or talk over extra pipes,
// which base::run does not do: a new session or process group, output to a file, and fds
// handed to the child at fixed numbers.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vandu::browser {

struct SpawnSpec {
  std::vector<std::string> argv{};  // argv[0] is the program's path
  bool newSession = false;        // setsid: leads its own session and process group
  bool newProcessGroup = false;   // a process group of its own in this session
  int outFd = -1;                 // standard output and error; -1: /dev/null
  std::vector<std::pair<int, int>> fds{};  // (fd here, fd number in the child)
  // Variables set (or replaced) in the child's environment, "NAME=value" each.
  std::vector<std::string> setEnv{};
};

// Starts the process; throws vandu::Error "fork/exec <path>: <reason>".
pid_t spawnProcess(const SpawnSpec& spec);

// Waits for the process on a detached thread, so it never lingers as a zombie while the tool runs.
void reapInBackground(pid_t pid);

}  // namespace vandu::browser
