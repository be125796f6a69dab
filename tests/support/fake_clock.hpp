// A clock for the waits, polls and time-outs under test: it stands still until the code under
// test sleeps (or the test moves it), so a bound of minutes runs in no time, and it records
// every sleep in order.
//
//   bench::FakeClock fake;
//   pollSomething(fake.clock());
//   EXPECT_EQ(fake.sleeps, (std::vector<long>{2000, 2000}));
#pragma once

#include <chrono>
#include <vector>

#include "base/clock.hpp"

namespace vandu::bench {

class FakeClock {
 public:
  FakeClock() = default;
  // The Clock hands out lambdas that point here, so the fake stays where it was made.
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  base::Clock::Steady::time_point steady{std::chrono::hours(1)};
  base::Clock::Wall::time_point wall{std::chrono::seconds(1700000000)};  // 2023-11-14T22:13:20Z
  std::vector<long> sleeps;  // milliseconds, in the order slept

  // Moves both times on, as time spent working (not recorded as a sleep).
  void advance(std::chrono::milliseconds d) {
    steady += d;
    wall += d;
  }

  // The clock to inject: reads the two times here, and a sleep records itself and moves them.
  base::Clock clock() {
    return base::Clock{
        .now = [this] { return steady; },
        .wallNow = [this] { return wall; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(static_cast<long>(d.count()));
              advance(d);
            },
    };
  }
};

}  // namespace vandu::bench
