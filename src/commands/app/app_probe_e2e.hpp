// `vandu app probe e2e`: the run function and the text report, for tests that call them in-process.
#pragma once

#include <cstddef>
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

// The line on standard error for a scenario that has ended, its record as the run record holds
// it: "[<index+1>/<total>] ✓ <name> — <ms>ms", "✗" when it failed, " (retried)" after a retry.
void printE2EProgress(const RunContext& ctx, std::size_t index, std::size_t total, const nlohmann::json& scenario);

// The text report of a run record.
void renderE2E(RunContext& ctx, const nlohmann::json& record);
// A failure's runtime-error lines (page, console, network), each line starting with `indent`.
void renderRuntimeErrors(RunContext& ctx, const nlohmann::json& failure, const std::string& indent);

}  // namespace vandu::commands
