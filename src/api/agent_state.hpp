// The agent-state snapshot of one instance: what the agent is doing, pending approvals, recent
// chat, and optionally event-log lines, VM figures and apps. Numbers inside the free-form parts
// keep their exact decimal text, so a re-print shows them as the service sent them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

struct AgentStateInstance {
  std::string ID{};
  std::string Name{};
  std::string Domain{};
  std::string Env{};        // the service's environment name
  std::string CheckedAt{};  // time of the snapshot
};
VANDU_JSON_RECORD(AgentStateInstance, field(&AgentStateInstance::ID, "id"),
                  field(&AgentStateInstance::Name, "name"),
                  field(&AgentStateInstance::Domain, "domain"),
                  field(&AgentStateInstance::Env, "env"),
                  field(&AgentStateInstance::CheckedAt, "checked_at"))

struct AgentStateAgent {
  std::optional<std::string> ThinkingSince{};  // none while idle
  std::int64_t PendingDispatchCount = 0;
  base::JsonValue CurrentDispatch{};      // tid, started_at, current_tool, current_label, …
  base::JsonValue LastDispatchSummary{};  // tid, deliveries, skips, errors, elapsed_ms, …
};
VANDU_JSON_RECORD(AgentStateAgent, field(&AgentStateAgent::ThinkingSince, "thinking_since"),
                  field(&AgentStateAgent::PendingDispatchCount, "pending_dispatch_count"),
                  field(&AgentStateAgent::CurrentDispatch, "current_dispatch", omitEmpty),
                  field(&AgentStateAgent::LastDispatchSummary, "last_dispatch_summary", omitEmpty))

struct AgentStateApprovals {
  std::optional<std::vector<nlohmann::json>> Pending{};  // exec approvals waiting for a human
  std::optional<std::map<std::string, std::int64_t>> AllowlistSummary{};
  base::JsonValue DevicePairing{};
};
VANDU_JSON_RECORD(AgentStateApprovals, field(&AgentStateApprovals::Pending, "pending"),
                  field(&AgentStateApprovals::AllowlistSummary, "allowlist_summary"),
                  field(&AgentStateApprovals::DevicePairing, "device_pairing"))

struct AgentStateChat {
  std::int64_t Count = 0;
  std::optional<std::vector<nlohmann::json>> Recent{};
};
VANDU_JSON_RECORD(AgentStateChat, field(&AgentStateChat::Count, "count"),
                  field(&AgentStateChat::Recent, "recent"))

struct AgentStateEvents {
  std::optional<std::string> SinceTS{};  // the lower time bound that was applied
  std::optional<std::vector<nlohmann::json>> Lines{};
};
VANDU_JSON_RECORD(AgentStateEvents, field(&AgentStateEvents::SinceTS, "since_ts"),
                  field(&AgentStateEvents::Lines, "lines"))

struct AgentStateVM {
  std::optional<bool> Available{};
  std::string Error{};
  std::string OpenClawVersion{};
  std::string GatewayService{};
  std::string GatewaySubState{};
  std::string GatewayStartedAt{};
  std::string GatewayHealth{};
  base::Number CPUPct{};
  base::Number MemPct{};
  base::Number DiskPct{};
  std::optional<std::int64_t> Sessions{};
  std::optional<std::int64_t> GatewayRestarts24h{};
  std::optional<std::vector<std::int64_t>> PortsListening{};
};
VANDU_JSON_RECORD(AgentStateVM, field(&AgentStateVM::Available, "available", omitEmpty),
                  field(&AgentStateVM::Error, "error", omitEmpty),
                  field(&AgentStateVM::OpenClawVersion, "openclaw_version"),
                  field(&AgentStateVM::GatewayService, "gateway_service"),
                  field(&AgentStateVM::GatewaySubState, "gateway_sub_state"),
                  field(&AgentStateVM::GatewayStartedAt, "gateway_started_at"),
                  field(&AgentStateVM::GatewayHealth, "gateway_health"),
                  field(&AgentStateVM::CPUPct, "cpu_pct", omitEmpty),
                  field(&AgentStateVM::MemPct, "mem_pct", omitEmpty),
                  field(&AgentStateVM::DiskPct, "disk_pct", omitEmpty),
                  field(&AgentStateVM::Sessions, "sessions", omitEmpty),
                  field(&AgentStateVM::GatewayRestarts24h, "gateway_restarts_24h", omitEmpty),
                  field(&AgentStateVM::PortsListening, "ports_listening"))

struct AgentStateTile {
  std::int64_t Count = 0;
  std::string Icon{};
  std::string Color{};
  std::string Description{};
  std::string Href{};
};
VANDU_JSON_RECORD(AgentStateTile, field(&AgentStateTile::Count, "count"),
                  field(&AgentStateTile::Icon, "icon"), field(&AgentStateTile::Color, "color"),
                  field(&AgentStateTile::Description, "description"),
                  field(&AgentStateTile::Href, "href"))

struct AgentStateApp {
  std::string Name{};
  base::JsonValue Service{};
  std::optional<std::map<std::string, std::int64_t>> Files{};
  base::JsonValue SpecMD{};
  base::JsonValue DB{};
  AgentStateTile DashboardTile{};
  bool CaddyRoutePresent = false;
};
VANDU_JSON_RECORD(AgentStateApp, field(&AgentStateApp::Name, "name"),
                  field(&AgentStateApp::Service, "service"),
                  field(&AgentStateApp::Files, "files"),
                  field(&AgentStateApp::SpecMD, "spec_md"), field(&AgentStateApp::DB, "db"),
                  field(&AgentStateApp::DashboardTile, "dashboard_tile"),
                  field(&AgentStateApp::CaddyRoutePresent, "caddy_route_present"))

struct AgentState {
  AgentStateInstance Instance{};
  AgentStateAgent Agent{};
  AgentStateApprovals Approvals{};
  AgentStateChat Chat{};
  std::optional<AgentStateEvents> Events{};
  std::optional<AgentStateVM> VM{};
  std::optional<std::vector<AgentStateApp>> Apps{};  // none when the answer has no apps
};
VANDU_JSON_RECORD(AgentState, field(&AgentState::Instance, "instance"),
                  field(&AgentState::Agent, "agent"), field(&AgentState::Approvals, "approvals"),
                  field(&AgentState::Chat, "chat"),
                  field(&AgentState::Events, "events", omitEmpty),
                  field(&AgentState::VM, "vm", omitEmpty),
                  field(&AgentState::Apps, "apps", omitEmpty))

// GET the snapshot. `include` names extra sections ("apps", "events", "vm"); `eventsSince` is an
// RFC 3339 lower bound for the events. `raw`, when given, receives the answer's body as soon as
// the request succeeded, so the caller has it also when decoding fails. An empty id fails with
// "instance id required" before any request; a body that does not decode fails with
// "decoding agent_state response: …".
AgentState GetAgentState(Client& c, std::string_view id, const std::vector<std::string>& include,
                         std::string_view eventsSince, std::string* raw = nullptr);

}  // namespace vandu::api
