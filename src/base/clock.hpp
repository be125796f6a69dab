// The clock of waits, polls and time-outs, injectable so that a bound of minutes is tested in
// milliseconds: `now` for measuring time (monotonic), `wallNow` for time stamps, `sleep` for
// pausing. Clock::real() is the system's.
#pragma once

#include <chrono>
#include <functional>

namespace vandu::base {

struct Clock {
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  std::function<Steady::time_point()> now;
  std::function<Wall::time_point()> wallNow;
  std::function<void(std::chrono::milliseconds)> sleep;

  static Clock real();
};

}  // namespace vandu::base
