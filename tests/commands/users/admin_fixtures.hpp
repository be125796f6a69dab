// Fixtures of the staff command tests (users, find, billing, api-keys, waitlist): in-process runs
// against the fake API on a fixed clock and in a chosen time zone, the approval answers and a
// jq check of JSON output.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "commands/root.hpp"
#include "../run_fixture.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::admintest {

using testfix::Format;
using testfix::TestRun;

// The local zone for one test, put back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const std::string& tz) {
    env_.set("TZ", tz);
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  // Destroyed after env_ has put TZ back, so the C library reads the old zone again.
  struct Reread {
    ~Reread() { tzset(); }
  } reread_;
  bench::ScopedEnv env_;
};

// A 403 that asks for approval c1, as the service sends it.
inline bench::Reply adminApprovalChallenge() {
  return bench::Reply::json(403, {{"error", "confirmation_required"},
                                  {"confirmation_id", "c1"},
                                  {"confirmation_url", "https://x/c1"},
                                  {"message", "Approve this action"}});
}

// Whether `text` is one JSON document that jq accepts.
inline bool adminJqParses(const std::string& text) {
  bench::RunOptions o;
  o.input = text;
  return bench::runProgram("jq", {"-e", "."}, o).exitCode == 0 || text == "null\n";
}

// The exit code the entry point gives for what `fn` threw (0 when it returned), and its text.
struct Outcome {
  int code = 0;
  std::string text;
};
inline Outcome outcomeOf(const std::function<void()>& fn) {
  auto err = TestRun::failure(fn);
  if (!err) return {};
  return {commands::exitCodeForError(err), errorText(err)};
}

// A test on the fake API in UTC.
class AdminRunBench : public ::testing::Test {
 protected:
  ZoneScope zone{"UTC"};
  bench::FakeAPI api;
};

}  // namespace vandu::admintest
