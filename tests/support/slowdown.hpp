// Time budgets that scale with the machine. A test gives the budget it needs on an ordinary idle
// machine; scaled() multiplies it by the slowdown factor of the moment, so a fresh two-core machine
// under load gets proportionally more time and no test asserts an absolute speed.
//
//   #include "support/slowdown.hpp"
//
//   const auto deadline = std::chrono::steady_clock::now() + bench::scaled(std::chrono::seconds(20));
//   ASSERT_TRUE(waitForPort(port, bench::scaled(std::chrono::seconds(10))));
//
// runProgram() already scales RunOptions::timeout, and CTest's own time limits (the TIMEOUT of
// every test in tests/CMakeLists.txt) are scaled by the run's factor (below) when CTest reads the
// test list (support/ctest_slowdown.cmake). Use scaled() for every other wall-clock budget: waits for a
// server to answer, a page to load, a gateway turn, a file to appear.
//
// The factor of a wait is taken when the wait starts: the larger of the run's factor and the load
// per core at that moment (the one-minute load average over the processors this process may run
// on, its CPU affinity, which is every online one unless the run is pinned), so a machine
// that gets busier while the run goes gives the later waits more time. The run's factor is
// VANDU_TEST_SLOWDOWN when set (CTest sets it for every test from one measurement taken when the
// run starts; set by hand it replaces the measurement); otherwise it is measured once per test
// process with the same small calibrated workload (measureSlowdown). It is never below 1. The
// Node suites follow the same rule (support/bench.cjs).
#pragma once

#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

namespace vandu::bench {

// The slowdown factor for a wait that starts now (>= 1): the larger of runSlowdown() and
// loadPerCore().
double slowdown();

// This run's factor (>= 1), decided on first use: VANDU_TEST_SLOWDOWN, or measured.
double runSlowdown();

// The one-minute load average over the processors this process may run on, now; 0 when unknown.
double loadPerCore();
// The processors this process may run on (sched_getaffinity), or the online ones when that fails.
long usableCores();
// The same from the text of /proc/loadavg and a number of processors.
double loadPerCoreOf(std::string_view loadavg, long cores);

// `budget` times the slowdown factor of now, rounded up to whole milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> budget) {
  const double ms = std::chrono::duration<double, std::milli>(budget).count() * slowdown();
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(ms)));
}

// The value of a command's own --timeout for work that must finish, so that limit grows with the
// machine as the bench's own do: `budget` scaled, in whole seconds rounded up, followed by `unit`
// ("s" for a flag that takes a duration: "--timeout", scaledTimeoutArg(60s, "s") gives "60s" on an
// idle machine; "" for a flag in seconds).
std::string scaledTimeoutArg(std::chrono::seconds budget, std::string_view unit);

// A bound on a child's memory, measured for the plain build: in a sanitizer build (the tests are
// built like the programs they run) AddressSanitizer's shadow memory, red zones and quarantine of
// freed blocks (256 MiB by default) come on top, so the bound grows by that quarantine and the
// block sizes twice over (a 200 MiB bound measured 613 MB under ASan).
constexpr long long memoryBudget(long long bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return 3 * bytes + (256LL << 20);
#else
  return bytes;
#endif
}

// Runs the calibrated workload on every processor this process may use, at the same time, and
// returns how much slower it ran than on an ordinary idle machine (>= 1, at most 20): a machine
// with fewer free processors than it has, or slower ones, gets a larger factor.
double measureSlowdown();

}  // namespace vandu::bench
