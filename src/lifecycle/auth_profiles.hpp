// OpenClaw's credential store of the main agent, ~/.openclaw/agents/main/agent/auth-profiles.json,
// as a hand-over of an instance (set-up of a pre-warmed machine, claim) writes it: the service's
// provider and the transcription provider both keyed with the instance's API key.
#pragma once

#include <string>

namespace vandu::lifecycle {

// Sets the profiles "vandu:default" {type "token", provider "vandu", token apiKey} and
// "openai:vandu-transcription" {type "token", provider "openai", token apiKey} whole, and
// lastGood "vandu" and "openai" to them; every other key and profile is kept. A missing or
// unparsable file (or one that is not a JSON object) starts from {"version":1, "profiles":{},
// "lastGood":{}, "usageStats":{}}. Written with two-space indentation, sorted keys and no final
// newline, mode 0600 (folder made 0755), and only when the bytes differ. Errors: "marshal
// auth-profiles: <cause>", "write auth-profiles: <cause>".
void writeAuthProfiles(const std::string& home, const std::string& apiKey);

}  // namespace vandu::lifecycle
