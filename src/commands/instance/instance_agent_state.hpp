// `vandu instance agent-state`: everything the service can observe of one instance's AI agent
// in one screen (agent, approvals, chat, VM, events, apps), once or as a live monitor.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/agent_state.hpp"
#include "cli/command.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

// The screen-clear sequence written before every step of --watch: cursor home, clear screen.
inline constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// The --include text cut at every ",", pieces trimmed, empty pieces dropped, order kept.
std::vector<std::string> splitInclude(const std::string& text);

// The text of a value of the free-form parts: "" when missing or null, a number's text as it
// came, a string itself, true/false, and Go's %v form for lists and objects.
std::string numToString(const nlohmann::json& value);

// The whole view on standard output.
void renderAgentState(const base::IO& io, const api::AgentState& state);

struct AgentStateOptions {
  bool watch = false;                     // --watch
  std::string include = "apps,events,vm";  // --include
  std::string eventsSince{};              // --events-since
};

// The refresh interval of --watch.
inline constexpr std::chrono::milliseconds kWatchInterval{std::chrono::seconds(5)};

// The command's body: one snapshot, or with --watch the watch loop until the process is
// interrupted.
void runInstanceAgentState(const RunContext& ctx, const AgentStateOptions& opts, const std::string& nameOrID);

// The watch loop: clear the screen and run `step` at once (its error ends the loop and is
// thrown), then on every tick of `interval` clear the screen and run `step` again; a failure of a
// later step is printed on standard error as "error: <text>" and the loop goes on. It never ends
// by itself (an interrupt ends the process); it waits on the context's clock, and an exception
// from the clock's sleep ends it.
void watchLoop(const RunContext& ctx, const std::function<void()>& step,
               std::chrono::milliseconds interval = kWatchInterval);

cli::CommandPtr newInstanceAgentStateCmd();

}  // namespace vandu::commands
