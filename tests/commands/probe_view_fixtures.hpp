// Fixtures of the tests of the probe views (config, inspect, test-api, audit, gateway-logs): a
// fake API that knows the caller and answers the remote-exec endpoint from a script, and a jq
// helper for the JSON forms.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "operator_view_fixtures.hpp"
#include "support/bench.hpp"

namespace vandu::probetest {

using testfix::kInstanceID;

// The rule under each section heading of the probe views.
inline const std::string kRule = "─────────────────────────────────";

inline const std::string kExecPath = std::string("/api/v1/instances/") + kInstanceID + "/exec";

// The remote-exec answer of a command that printed `stdout`.
inline nlohmann::json execReply(const std::string& stdoutText, int exitCode = 0) {
  return {{"stdout", stdoutText}, {"stderr", ""}, {"exit_code", exitCode}};
}

// A fake API with the admin identity and an exec endpoint that answers `stdoutText`.
struct ProbeBench {
  bench::FakeAPI api;
  bench::CliRunner cli{api};

  explicit ProbeBench(const std::string& stdoutText = "") {
    testfix::answerAdminIdentity(api);
    testfix::quietBackgroundChecks(cli);
    api.on("POST", kExecPath, 200, execReply(stdoutText));
  }

  // The `command` and `timeout` of the one exec request sent.
  nlohmann::json sentExec() const {
    auto sent = api.find("POST", kExecPath);
    if (sent.size() != 1) throw std::runtime_error("expected one exec request, got " + std::to_string(sent.size()));
    return sent[0].json();
  }
};

// Runs jq with `args` on `input`; its stdout without the trailing line break, or "<jq failed>".
inline std::string jq(const std::string& input, const std::vector<std::string>& args) {
  bench::RunOptions o;
  o.input = input;
  bench::RunResult r = bench::runProgram("jq", args, o);
  if (r.exitCode != 0) return "<jq failed: " + r.err + ">";
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vandu::probetest
