// Forced interleavings and full file systems; see faults.hpp.
#include "support/faults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/poll.hpp"
#include "support/slowdown.hpp"
#include "support/run.hpp"
#include "support/sandbox.hpp"

namespace vandu::bench {

namespace {

// The blocked waiters on the file (device, inode) in /proc/locks: lines such as
// "12: -> FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF".
int countWaiters(unsigned major, unsigned minor, ino_t inode) {
  std::ifstream in("/proc/locks");
  // Must match the kernel's text exactly: major and minor in hex with at least two digits, the
  // inode in decimal. Major 253, minor 1 and inode 1234 give "fd:01:1234".
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major, minor, inode);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // Only a blocked request has "->" as its second word. The arrow shifts the later fields by
    // one, which puts the file's id at index 6; the line of a lock's holder is passed over.
    if (w.size() < 7 || w[1] != "->") continue;
    if (w[6] == id) ++n;
  }
  return n;
}

// Whether process `pid` is blocked on a flock: "12: -> FLOCK  ADVISORY  WRITE <pid> …".
bool blockedOnAFlock(pid_t pid) {
  std::ifstream in("/proc/locks");
  const std::string id = std::to_string(pid);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() > 5 && w[1] == "->" && w[2] == "FLOCK" && w[5] == id) return true;
  }
  return false;
}

}  // namespace

bool waitUntilEndedOrBlockedOnALock(pid_t pid, int& status, bool& ended, std::chrono::milliseconds timeout) {
  return pollUntil(
      [&] {
        // A child can be reaped only once. When `ended` is already set, waitpid is skipped, so
        // `status` keeps what the earlier wait stored.
        ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
        return ended || blockedOnAFlock(pid);
      },
      timeout);
}

bool waitForLockWaiter(const std::string& lockPath, std::chrono::milliseconds timeout, int waiters) {
  const auto end = std::chrono::steady_clock::now() + scaled(timeout);
  while (true) {
    struct stat st {};
    // The path is looked up afresh each round, because the program under test may not have created
    // the lock file yet or may have replaced it with another inode.
    if (::stat(lockPath.c_str(), &st) == 0 && countWaiters(major(st.st_dev), minor(st.st_dev), st.st_ino) >= waiters) {
      return true;
    }
    // Checked after the look at the locks, so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void mountSmallTmpfs(const Sandbox& box, const std::string& insidePath, std::size_t bytes) {
  std::filesystem::create_directories(box.path(insidePath));
  RunOptions o;
  o.inSandbox = &box;
  // The mount command runs inside the sandbox and so takes the inside path, while the folder above
  // was made from outside through box.path().
  RunResult r = runProgram("mount", {"-t", "tmpfs", "-o", fmt::format("size={},mode=0777", bytes), "vandu-small", insidePath}, o);
  if (r.exitCode != 0) throw std::runtime_error("mount small tmpfs: " + r.describe());
}

std::string fillDisk(const std::string& dir) {
  const std::string path = dir + "/.filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("fill disk: open " + path);
  const std::vector<char> block(4096, 'f');
  // A full disk halves the write size, 4096 to 2048 and so on down to 1, and a refused single byte
  // makes it 0, which ends the loop. A short write just leads to another of the same size.
  for (std::size_t size = block.size(); size > 0;) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSPC) {
        ::close(fd);
        throw std::runtime_error("fill disk: write " + path);
      }
      size /= 2;  // the last pages take smaller writes until not one byte fits
    }
  }
  ::close(fd);
  return path;
}

}  // namespace vandu::bench
