// The agent-state operation.
#include "api/agent_state.hpp"

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in agent_state.hpp.
VANDU_JSON_CODEC(AgentStateInstance)
VANDU_JSON_CODEC(AgentStateAgent)
VANDU_JSON_CODEC(AgentStateApprovals)
VANDU_JSON_CODEC(AgentStateChat)
VANDU_JSON_CODEC(AgentStateEvents)
VANDU_JSON_CODEC(AgentStateVM)
VANDU_JSON_CODEC(AgentStateTile)
VANDU_JSON_CODEC(AgentStateApp)
VANDU_JSON_CODEC(AgentState)

AgentState GetAgentState(Client& c, std::string_view id, const std::vector<std::string>& include,
                         std::string_view eventsSince, std::string* raw) {
  // Throws before the path is built, so an empty id sends no request.
  if (id.empty()) throw Error("instance id required");
  std::string joined;
  // Names are joined in the caller's order, without escaping or removing duplicates here: "a",
  // "b", "a" becomes "a,b,a".
  for (const auto& name : include) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  Query q;
  // Each parameter is added only when its argument is non-empty.
  q.addIf(!eventsSince.empty(), "events_since", eventsSince)
      .addIf(!include.empty(), "include", joined);
  std::string body = c.Get(withQuery(apiPath("/api/v1/instances/{}/agent_state", id), q.form()));
  // Copied before parsing, so the caller still has the response text if decoding throws. A null
  // raw skips the copy.
  if (raw) *raw = body;
  return parseAnswer<AgentState>(body, "decoding agent_state response", {.keepNumberText = true});
}

}  // namespace vandu::api
