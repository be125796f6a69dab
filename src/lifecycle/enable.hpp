// Feature enablement for instances set up before a feature existed: the steps of `enable
// bundles` (update, self-repair, init, the dashboard server's unit, restarts, a health probe of
// the dashboard) and the result record both `enable` subcommands print.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json_record.hpp"

namespace vandu::lifecycle {

struct EnableStep {
  std::string Name{};
  bool OK = false;
  std::string Detail{};
};
VANDU_JSON_RECORD(EnableStep, field(&EnableStep::Name, "name"), field(&EnableStep::OK, "ok"),
                  field(&EnableStep::Detail, "detail", omitEmpty))

struct EnableResult {
  bool OK = true;
  std::vector<EnableStep> Steps{};
  std::string Detail{};
};
VANDU_JSON_RECORD(EnableResult, field(&EnableResult::OK, "ok"), field(&EnableResult::Steps, "steps"),
                  field(&EnableResult::Detail, "detail", omitEmpty))

// The unit of the dashboard server written when it is missing (ExecStart uses `nodePath`).
std::string vanduAPIUnit(const std::string& nodePath);
// The installer script run by step 4 (with `set -e`).
std::string vanduAPIUnitInstaller();

struct EnableEnv {
  std::string vanduBinary{};  // the executable the steps run; empty: vanduBinary()
  base::Clock clock = base::Clock::real();
  std::chrono::milliseconds stepTimeout{120000};
  std::chrono::milliseconds probeTimeout{10000};
  std::string probeURL = "http://localhost:3081/api/pinned-apps";
};

// `bash -c command` with standard output and error together; stopped after `timeout`. Throws
// (with the output kept in `output`) when it was stopped or exited non-zero.
std::string execBash(const std::string& command, std::chrono::milliseconds timeout,
                     const std::vector<std::string>& args = {}, std::string* output = nullptr);

// The full path of the running executable, or "vandu" when it cannot be determined.
std::string vanduBinary();

// The five steps and the probe; every step runs even after a failure.
EnableResult runEnableBundles(const EnableEnv& env = {});

// The advice of a failed `enable bundles`.
std::string enableBundlesAdvice();

}  // namespace vandu::lifecycle
