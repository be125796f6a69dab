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

namespace vandu::commands {

// The screen-clear sequence written before every step of --watch: cursor home, clear screen.
inline constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// The --include text cut at every ",", pieces trimmed, empty pieces dropped, order kept.
std::vector<std::string> splitInclude(const std::string& text);

// The text of a value of the free-form parts: "" when missing or null, a number's text as it
// came, a string itself, true/false, and Go's %v form for lists and objects.
std::string numToString(const nlohmann::json& value);

// The whole view on standard output.
void renderAgentState(const api::AgentState& state);

// The refresh timer of --watch. `wait` blocks until the deadline (or longer) and returns
// whether the loop goes on; when it is empty the loop sleeps until each deadline and never
// ends by itself (only an interrupt ends the process).
struct WatchTimer {
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  std::function<bool(std::chrono::steady_clock::time_point deadline)> wait{};
};

// The timer `agent-state --watch` uses; tests of the loop replace it in-process.
WatchTimer& agentStateWatchTimer();

// The watch loop: clear the screen and run `step` at once (its error ends the loop and is
// thrown), then on every tick of `timer` clear the screen and run `step` again; a failure of a
// later step is printed on standard error as "error: <text>" and the loop goes on.
void watchLoop(const std::function<void()>& step, const WatchTimer& timer);

cli::CommandPtr newInstanceAgentStateCmd();

}  // namespace vandu::commands
