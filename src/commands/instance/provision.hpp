// `provision`: the whole bring-up of a test instance in five numbered steps (test user, instance
// and the wait for its VM, configuration, the wait for the gateway, summary), and the bounded
// polling loop with a spinner that its waits use. Time and sleeping are injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands/instance/test_user.hpp"

namespace vandu::commands {

using PollSleep = std::function<void(std::chrono::milliseconds)>;

// Real sleeping.
void sleepFor(std::chrono::milliseconds d);

// Calls check(1), check(2) … up to maxAttempts, sleeping `interval` after every attempt that is
// not done (the last one included). Returns when a check reports done or after the last attempt;
// an exception from `check` ends the loop and is passed on. A spinner with `msg` turns on
// standard output meanwhile, unless NoColor (then nothing is shown). The caller judges the
// outcome of a loop that ran out from what its checks recorded.
void pollWithSpinner(const std::string& msg, int maxAttempts, std::chrono::milliseconds interval,
                     const std::function<bool(int attempt)>& check, const PollSleep& sleep = sleepFor);

struct ProvisionOptions {
  std::string server{};
  std::string telegram{};
  bool saveTokens = false;
};

// What the command takes from its surroundings; tests replace the clock and the sleeping.
struct ProvisionEnv {
  std::function<std::int64_t()> unixSeconds;  // the current Unix time
  PollSleep sleep = sleepFor;
  TestUserSettings testUser;
  std::chrono::milliseconds pollInterval{5000};
};

// The environment of a real run: the system clock, real sleeping, the build's test-user settings.
ProvisionEnv defaultProvisionEnv();

void runProvision(const std::vector<std::string>& args, const ProvisionOptions& opts,
                  const ProvisionEnv& env);

}  // namespace vandu::commands
