// `provision`: the whole bring-up of a test instance in five numbered steps (test user, instance
// and the wait for its VM, configuration, the wait for the gateway, summary), and the bounded
// polling loop with a spinner that its waits use. Time and sleeping come from the run context.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "commands/instance/test_user.hpp"

namespace vandu::commands {

// Calls check(1), check(2) … up to maxAttempts, sleeping `interval` on the context's clock after
// every attempt that is not done (the last one included). Returns when a check reports done or
// after the last attempt; an exception from `check` ends the loop and is passed on. A spinner
// with `msg` turns on the context's standard output meanwhile, unless NoColor (then nothing is
// shown). The caller judges the outcome of a loop that ran out from what its checks recorded.
void pollWithSpinner(const RunContext& ctx, const std::string& msg, int maxAttempts,
                     std::chrono::milliseconds interval, const std::function<bool(int attempt)>& check);

struct ProvisionOptions {
  std::string server{};
  std::string telegram{};
  bool saveTokens = false;
};

// What the command takes from the build besides the run context: the test-user settings, and
// the interval of its two waits.
struct ProvisionEnv {
  TestUserSettings testUser;
  std::chrono::milliseconds pollInterval{5000};
};

// The environment of a real run: the build's test-user settings.
ProvisionEnv defaultProvisionEnv();

// The command's body. The default name "test-<n>" takes its number from the context's wall clock.
void runProvision(const RunContext& ctx, const std::vector<std::string>& args, const ProvisionOptions& opts,
                  const ProvisionEnv& env);

}  // namespace vandu::commands
