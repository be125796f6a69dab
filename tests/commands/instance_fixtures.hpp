// Fixtures of the tests of the instance tree (list, lifecycle, exec, ssh, grant, repair) and
// provision: an admin identity, a quiet background check, instance records, a jq check of JSON
// output; in-process runs of a command body against the fake API use TestRun (run_fixture.hpp).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "output/output.hpp"
#include "run_fixture.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::instancetest {

inline constexpr const char* kID = "aaaaaaaa-1111-2222-3333-444444444444";
inline constexpr const char* kID2 = "bbbbbbbb-1111-2222-3333-444444444444";

inline void answerAdmin(bench::FakeAPI& api) {
  api.on("GET", "/api/v1/me", 200,
         R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})");
}

// A runner whose workspace check finds a fresh cache, so it sends nothing of its own.
inline void quiet(bench::CliRunner& cli) {
  const std::string now = base::formatRFC3339Nano(base::inLocal(base::now()));
  cli.home().write(".config/vandu/workspace_check.json",
                   nlohmann::json{{"checked_at", now}, {"update_count", 0}}.dump(), 0600);
}

// A fake API that knows the caller as an admin and a runner whose background check stays quiet;
// each test class adds the answers its commands need.
class AdminBench : public ::testing::Test {
 protected:
  AdminBench() : cli(api) {
    answerAdmin(api);
    quiet(cli);
  }
  bench::FakeAPI api;
  bench::CliRunner cli;
};

// The instance list the resolver reads: names alpha (kID) and bravo (kID2).
inline nlohmann::json twoInstances() {
  return nlohmann::json::array(
      {{{"id", kID}, {"name", "alpha"}, {"status", "running"}, {"server_name", "host-1"},
        {"domain", "alpha.example"}, {"ipv6_address", "2001:db8::1"}},
       {{"id", kID2}, {"name", "bravo"}, {"status", "stopped"}, {"server", "HOST-2"},
        {"domain", "bravo.example"}, {"extra_key", 1}}});
}

// Requests other than the identity lookup.
inline std::vector<bench::RecordedRequest> commandRequests(const bench::FakeAPI& api) {
  std::vector<bench::RecordedRequest> out;
  for (const auto& r : api.requests()) {
    if (!(r.method == "GET" && r.path == "/api/v1/me")) out.push_back(r);
  }
  return out;
}

// Whether `text` is one JSON document that jq accepts.
inline bool jqParses(const std::string& text) {
  bench::RunOptions o;
  o.input = text;
  bench::RunResult r = bench::runProgram("jq", {"-e", "."}, o);
  return r.exitCode == 0;
}

using testfix::Format;
using testfix::TestRun;

}  // namespace vandu::instancetest

namespace vandu::instancetest {

// A 403 that asks for approval c1, as the service sends it.
inline bench::Reply approvalChallenge() {
  return bench::Reply::json(403, {{"error", "confirmation_required"},
                                  {"confirmation_id", "c1"},
                                  {"confirmation_url", "https://x/c1"},
                                  {"message", "Approve this action"}});
}

// The approval c1 is granted at the first poll.
inline void approveAtOnce(bench::FakeAPI& api) {
  api.on("GET", "/api/v1/confirmations/c1", 200, R"({"status":"approved"})");
}

// An admin bench whose resolver finds alpha and bravo and whose approvals pass at once.
class ResolvingBench : public AdminBench {
 protected:
  ResolvingBench() {
    api.on("GET", "/api/v1/instances", 200, twoInstances());
    approveAtOnce(api);
  }
};

}  // namespace vandu::instancetest
