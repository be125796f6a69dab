// The slowdown factor of a wait: the larger of the run's factor (VANDU_TEST_SLOWDOWN, or a short
// calibrated workload, hashing and starting small processes on every usable processor at once,
// timed against an idle machine) and the load per usable core when the wait starts.
#include "support/slowdown.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vandu::bench {

namespace {

using Clock = std::chrono::steady_clock;

// What one worker does: CPU work and process start-ups, the two things the bench's tests spend
// their time on. About 0.15 s on one idle core of the machines the bench was tuned on.
void workload() {
  std::vector<unsigned char> block(1 << 20, 0x5a);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 16; ++i) {
      SHA256(block.data(), block.size(), digest);
      block[static_cast<size_t>(i)] = digest[0];
    }
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
}

// The workload's time on one idle processor of an ordinary machine.
constexpr double kIdleSeconds = 0.15;
constexpr double kMaxFactor = 20.0;

double runOnce(int workers) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) threads.emplace_back(workload);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double parseFactor(const char* text) {
  char* end = nullptr;
  double f = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(f > 0) || f > 1000) {
    throw std::runtime_error(fmt::format("VANDU_TEST_SLOWDOWN must be a positive number, not '{}'", text));
  }
  return std::max(1.0, f);
}

}  // namespace

double measureSlowdown() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int workers = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  workers = std::clamp(workers, 1, 64);
  // The better of two rounds: a passing burst of work elsewhere should not set the whole run.
  double best = runOnce(workers);
  best = std::min(best, runOnce(workers));
  return std::clamp(best / kIdleSeconds, 1.0, kMaxFactor);
}

double runSlowdown() {
  static double factor = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* given = std::getenv("VANDU_TEST_SLOWDOWN");
    factor = (given != nullptr && *given != '\0') ? parseFactor(given) : measureSlowdown();
  });
  return factor;
}

double loadPerCoreOf(std::string_view loadavg, long cores) {
  if (cores < 1) return 0;
  // The first field, "12.34": its whole part and its fraction.
  double load = 0;
  size_t i = 0;
  for (; i < loadavg.size() && loadavg[i] >= '0' && loadavg[i] <= '9'; ++i) load = load * 10 + (loadavg[i] - '0');
  if (i == 0) return 0;
  if (i < loadavg.size() && loadavg[i] == '.') {
    double place = 0.1;
    for (++i; i < loadavg.size() && loadavg[i] >= '0' && loadavg[i] <= '9'; ++i, place /= 10) {
      load += (loadavg[i] - '0') * place;
    }
  }
  return load / static_cast<double>(cores);
}

long usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return ::sysconf(_SC_NPROCESSORS_ONLN);
}

double loadPerCore() {
  // Read with plain system calls into a buffer on the stack: forked children of a threaded test
  // process wait too. The cores are the ones this process may run on (a run pinned to two
  // processors of a busy 64-core machine has two), asked each time: the affinity can change.
  const long cores = usableCores();
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 ? loadPerCoreOf(std::string_view(text, static_cast<size_t>(n)), cores) : 0;
}

double slowdown() { return std::max(runSlowdown(), loadPerCore()); }

std::string scaledTimeoutArg(std::chrono::seconds budget, std::string_view unit) {
  return fmt::format("{}{}", (scaled(budget).count() + 999) / 1000, unit);
}

}  // namespace vandu::bench
