// Time budgets that scale with the machine. A test gives the budget it needs on an ordinary idle
// machine; scaled() multiplies it by the slowdown factor of this run, so a fresh two-core machine
// under load gets proportionally more time and no test asserts an absolute speed.
//
//   #include "support/slowdown.hpp"
//
//   const auto deadline = std::chrono::steady_clock::now() + bench::scaled(std::chrono::seconds(20));
//   ASSERT_TRUE(waitForPort(port, bench::scaled(std::chrono::seconds(10))));
//
// runProgram() already scales RunOptions::timeout, and CTest's own time limits (the TIMEOUT of
// every test in tests/CMakeLists.txt) are scaled by the same factor when CTest reads the test list
// (support/ctest_slowdown.cmake). Use scaled() for every other wall-clock budget: waits for a
// server to answer, a page to load, a gateway turn, a file to appear.
//
// The factor is VANDU_TEST_SLOWDOWN when set (CTest sets it for every test from one measurement
// taken when the run starts); otherwise it is measured once per test process with the same small
// calibrated workload (measureSlowdown). It is never below 1.
#pragma once

#include <chrono>
#include <cmath>

namespace vandu::bench {

// This run's slowdown factor (>= 1), decided on first use.
double slowdown();

// `budget` times the slowdown factor, rounded up to whole milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> budget) {
  const double ms = std::chrono::duration<double, std::milli>(budget).count() * slowdown();
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(ms)));
}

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
