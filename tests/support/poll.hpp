// Waiting for a state that comes by itself (a line another thread draws, a process that ends, a
// file that appears) without assuming how fast the machine is, and text that other threads write
// while the test reads it.
//
//   #include "support/poll.hpp"
//
//   LockedText err;                                  // an ostream safe to read while it is written
//   base::IO io(out.stream(), err.stream(), in, {.err = true});
//   ASSERT_TRUE(pollUntil([&] { return err.text().find("ready") != std::string::npos; },
//                         std::chrono::seconds(5)));  // 5 s on an idle machine, scaled
//
// pollUntil scales its budget by the run's slowdown factor (support/slowdown.hpp). It is for
// states that must come; a test that proves something does NOT happen waits a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace vandu::bench {

// Checks `done` every `step` until it holds or the scaled `budget` has passed; checks once more
// at the end, so a state reached just at the deadline counts. True when it held.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds budget,
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

// An output stream for one writing thread (or several) whose text the test reads at any time:
// every write is appended under a lock, nothing is buffered.
class LockedText {
 public:
  LockedText();
  ~LockedText();
  LockedText(const LockedText&) = delete;
  LockedText& operator=(const LockedText&) = delete;

  std::ostream& stream();
  // Everything written so far.
  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vandu::bench
