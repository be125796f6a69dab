// Two settings of openclaw.json that the repairs hold at fixed values: spoken replies off
// (messages.tts.auto = "off") and the heartbeat's light context on
// (agents.defaults.heartbeat.lightContext = true).
#pragma once

#include <string>

namespace vandu::openclaw {

// Each sets its value in the file at `configPath` when it differs, re-encoding the whole tree
// (sorted keys, two-space indentation, no final line feed); returns whether the file changed.
// Every object on the way that is missing or not an object becomes an empty object. A file that
// cannot be read or is not a JSON object is left as it is and the call throws: "read config: …",
// "parse config: …", or "write config: …" when the new file cannot be written.
bool forceTtsAutoOff(const std::string& configPath);
bool forceHeartbeatLightContextTrue(const std::string& configPath);

}  // namespace vandu::openclaw
