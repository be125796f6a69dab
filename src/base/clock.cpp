/*
 * Fills the three functions of Clock with stateless lambdas over the standard clocks and thread
 * sleep.
 */
#include "base/clock.hpp"

#include <thread>

namespace vandu::base {

Clock Clock::real() {
  return Clock{
      .now = [] { return Steady::now(); },
      .wallNow = [] { return Wall::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

}  // namespace vandu::base
