// The fleet views of staff: `fleet` (overview of all instances, servers and chat health),
// `gateway-check` (a server-side gateway health check of all running instances),
// `hetzner sync-names` (server names and orphan tags at the hosting provider) and `live-status`
// (subscribers, running instances, AI budget).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/operator_views.hpp"
#include "base/time.hpp"
#include "cli/command.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

// ---- fleet ---------------------------------------------------------------------------------------

// The last-active cell of one overview instance: the latest readable time of last_active,
// last_user_message and last_openclaw_activity as "<age> ago" (green under 24 hours, red from
// 7 days on, yellow between), or "never" in gray; the colours only when color is on.
std::string fleetLastActive(const nlohmann::json& instance, const base::Time& now, bool color);

// The table view of an overview that is a JSON object; `chatHealth` is the chat-health answer
// when it was asked for and read as a JSON object (the section is left out otherwise).
void renderFleet(const base::IO& io, const nlohmann::json& overview, const std::optional<nlohmann::json>& chatHealth,
                 const base::Time& now);

// ---- gateway-check -----------------------------------------------------------------------------

// The gateway-check poll: a poll every `interval`, for at most `limit` in all.
struct GatewayCheckPoll {
  std::chrono::milliseconds interval{std::chrono::seconds(2)};
  std::chrono::milliseconds limit{std::chrono::minutes(10)};
};

// Triggers a check behind the approval gate, polls it on the context's clock until it reads
// "completed" (or the time limit ends the wait with an error naming --last) and prints the
// results.
void triggerGatewayCheck(const RunContext& ctx, const GatewayCheckPoll& poll = {});
// Prints the latest check (the answer's bytes under -o json).
void showLastGatewayCheck(const RunContext& ctx);
// The results: JSON under -o json, else the key-value lines, issues and warnings.
void printGatewayCheckResults(const RunContext& ctx, const api::GatewayCheck& check);

// ---- hetzner sync-names ------------------------------------------------------------------------

// The one child of `hetzner` (built by newHetznerCmd).
cli::CommandPtr newHetznerSyncNamesCmd();

// "renamed=2 error=1": the known outcome keys with a count above 0 in their fixed order, or
// "no changes".
std::string summaryLine(const std::map<std::string, std::int64_t>& summary);

}  // namespace vandu::commands
