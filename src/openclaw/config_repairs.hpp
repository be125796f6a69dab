// Repairs that force single values in ~/.openclaw/openclaw.json, for magic-fix: text-to-speech
// never speaks on its own (messages.tts.auto "off") and heartbeats run with a light context
// (agents.defaults.heartbeat.lightContext true). The file is edited as a generic tree, so keys
// this program does not know survive; a file that already holds the value, or is not valid JSON,
// is never rewritten.
#pragma once

#include <string>

namespace vandu::openclaw {

// Each returns whether the file changed. Members on the way that are not objects are replaced by
// objects. Throws vandu::Error "read config: …", "parse config: …", "marshal config: …" or
// "write config: …".
bool forceTtsAutoOff(const std::string& configPath);
bool forceHeartbeatLightContextTrue(const std::string& configPath);

}  // namespace vandu::openclaw
