// A process that runs with exactly the environment a test gives it, for code that reads a running
// service's environment from /proc/<pid>/environ.
//
//   const bench::RunningWithEnvironment caddy({"FRONT_HOST=old", "LANG=C"});
//   ASSERT_TRUE(caddy.waitStarted());
//   … a fake systemctl names caddy.pid() as the unit's main process …
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vandu::bench {

// `sleep` with exactly the environment `env`, as the account `uid` when given (its group too, and
// no other), killed and waited for when this goes.
class RunningWithEnvironment {
 public:
  explicit RunningWithEnvironment(const std::vector<std::string>& env, std::optional<uid_t> uid = std::nullopt);
  ~RunningWithEnvironment();
  RunningWithEnvironment(const RunningWithEnvironment&) = delete;
  RunningWithEnvironment& operator=(const RunningWithEnvironment&) = delete;

  // -1 when it could not be started.
  pid_t pid() const { return pid_; }
  // Whether it runs `sleep` by now (its environment is then the one given).
  bool started() const;
  // Waits (scaled) until it runs `sleep`; false when it does not come.
  bool waitStarted() const;

 private:
  pid_t pid_ = -1;
};

}  // namespace vandu::bench
