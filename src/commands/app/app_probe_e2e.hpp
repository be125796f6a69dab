// `vandu app probe e2e`: the run function and the text report, for tests that call them in-process.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/context.hpp"

namespace vandu::commands {

struct appProbeE2EOptions {
  std::string plan{};      // "" for ~/apps/<name>/e2e/plan.yaml
  int timeoutS = 120;      // the whole run
  int stepTimeoutMs = 5000;
  std::string chromium{};  // "" to detect one
};

// Checks the name and the plan, runs it and prints the report; throws ExitStatus(1) after the
// report when a scenario failed for good or the browser could not be started.
void runAppProbeE2E(RunContext& ctx, const std::string& nameArg, const appProbeE2EOptions& opts);

// The Chromium that browser::Detect finds, or "".
std::string detectChromium();

// The text report of a run record.
void renderE2E(RunContext& ctx, const nlohmann::json& record);
// A failure's runtime-error lines (page, console, network), each line starting with `indent`.
void renderRuntimeErrors(RunContext& ctx, const nlohmann::json& failure, const std::string& indent);

}  // namespace vandu::commands
