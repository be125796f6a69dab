// Audio features of OpenClaw on an instance: speech-to-text of inbound voice notes and
// text-to-speech answers through the service's AI proxy. The settings live in
// ~/.openclaw/openclaw.json (tools.media.audio, messages.tts) and the credential in
// ~/.openclaw/agents/main/agent/auth-profiles.json; they are edited by the python3 scripts here,
// which keep key order and unknown keys and write with two-space indentation, non-ASCII escaped
// and no final line break. The same scripts run locally (`python3 -c`) or on an instance through
// the service's remote exec (remoteCommand quotes them for the shell).
#pragma once

#include <string>

#include "base/json_record.hpp"

namespace vandu::openclaw {

// The speech endpoints' base: the service's public origin + "/api/v1/ai".
std::string transcriptionAIBase();

// Prints the service AI key or "NOT_FOUND". `local` adds models.providers.vandu.apiKey as a
// fallback for files without a top-level "providers".
std::string keyLookupScript(bool local);
// Writes tools.media.audio; prints "ERROR: openclaw.json not found" and exits 1 without the file.
std::string enableAudioScript();
// Writes messages.tts; stops quietly without the file.
std::string enableTTSScript();
// Adds the profile "openai:vandu-transcription" and lastGood.openai. `keyFromEnv`: the key comes
// in VANDU_API_KEY (local); otherwise the script looks it up on the machine it runs on.
std::string addAuthProfileScript(bool keyFromEnv);
// Removes tools.media.audio; `dropEmptyMedia` then removes an emptied tools.media too.
std::string disableAudioScript(bool dropEmptyMedia);
// Removes messages.tts; stops quietly without the file.
std::string disableTTSScript();
// Removes the profile and a lastGood.openai that names it; stops quietly without the file.
std::string removeAuthProfileScript();
// Prints the status record as one JSON object (`withTTS`: the remote record with its TTS half).
std::string statusScript(bool withTTS);

// The shell command that runs `script` with python3, the script single-quoted.
std::string remoteCommand(const std::string& script);

// The first line of `output` that begins with "ERROR:", or "".
std::string scriptErrorLine(const std::string& output);

struct TranscriptionStatus {
  bool enabled = false;
  bool echoTranscript = false;
  std::string provider;
  std::string model;
  std::string baseUrl;
  bool hasAuthProfile = false;
  bool ttsEnabled = false;
  std::string ttsProvider;
  std::string ttsModel;
  std::string ttsVoice;
};
VANDU_JSON_RECORD(TranscriptionStatus, field(&TranscriptionStatus::enabled, "enabled"),
                  field(&TranscriptionStatus::echoTranscript, "echoTranscript"),
                  field(&TranscriptionStatus::provider, "provider"), field(&TranscriptionStatus::model, "model"),
                  field(&TranscriptionStatus::baseUrl, "baseUrl"),
                  field(&TranscriptionStatus::hasAuthProfile, "hasAuthProfile"),
                  field(&TranscriptionStatus::ttsEnabled, "ttsEnabled"),
                  field(&TranscriptionStatus::ttsProvider, "ttsProvider"),
                  field(&TranscriptionStatus::ttsModel, "ttsModel"), field(&TranscriptionStatus::ttsVoice, "ttsVoice"))

struct LocalTranscriptionStatus {
  bool enabled = false;
  bool echoTranscript = false;
  std::string provider;
  std::string model;
  std::string baseUrl;
  bool hasAuthProfile = false;
};
VANDU_JSON_RECORD(LocalTranscriptionStatus, field(&LocalTranscriptionStatus::enabled, "enabled"),
                  field(&LocalTranscriptionStatus::echoTranscript, "echoTranscript"),
                  field(&LocalTranscriptionStatus::provider, "provider"),
                  field(&LocalTranscriptionStatus::model, "model"),
                  field(&LocalTranscriptionStatus::baseUrl, "baseUrl"),
                  field(&LocalTranscriptionStatus::hasAuthProfile, "hasAuthProfile"))

// Decode the probe's output; throws when it is not the expected JSON object.
TranscriptionStatus parseTranscriptionStatus(const std::string& output);
LocalTranscriptionStatus parseLocalTranscriptionStatus(const std::string& output);

}  // namespace vandu::openclaw
