// Turning the audio features on and off and reading their state, on this machine or on an
// instance: one runner for both. The machine is reached through a TranscriptionTarget (python3
// here, or the service's remote exec there); the local form sets up speech-to-text only, the
// remote form text-to-speech too. Each step goes through the caller's StepFunc (the command shows
// it under a spinner) and its failure is thrown as "<what failed>: <error>". Nothing is printed:
// the outcome is returned for the command to render.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "openclaw/transcription.hpp"

namespace vandu::openclaw {

// One python3 script to run on the target machine.
struct TranscriptionScript {
  std::string script;
  std::vector<std::pair<std::string, std::string>> env;  // added to the environment (local form)
  bool errorLineFails = true;  // remote form: an "ERROR:" line in the output fails the step
};

struct TranscriptionTarget {
  bool local = false;
  std::string name;  // "local", or the instance's name
  // Runs the script; returns its output; throws on failure.
  std::function<std::string(const TranscriptionScript&)> runScript;
  // Restarts the OpenClaw gateway there; throws on failure.
  std::function<void()> restartGateway;
  // Writes one setup-events entry (event, level, data).
  std::function<void(const std::string&, const std::string&, const nlohmann::json&)> logEvent;
  base::Clock clock = base::Clock::real();
};

// This machine: the scripts run with `python3 -c` (their combined output trimmed; a non-zero exit
// fails with the exit status and the output), the gateway restarts through systemd.
TranscriptionTarget localTranscriptionTarget(
    std::function<void(const std::string&, const std::string&, const nlohmann::json&)> logEvent,
    const base::Clock& clock);

// Runs one step: `label` names it while `work` runs; returns what `work` returns.
using TranscriptionStepFunc = std::function<std::string(const std::string& label, const std::function<std::string()>& work)>;

// What an enable or disable changed: speech-to-text always, text-to-speech on the remote form.
struct TranscriptionChange {
  std::string instance;  // the target's name
  bool withTTS = false;
};

// Looks up the AI key, writes the audio (and, remotely, TTS) settings and the credential, and
// restarts the gateway.
TranscriptionChange enableTranscription(const TranscriptionTarget& target, const TranscriptionStepFunc& step);
// Removes the audio (and, remotely, TTS) settings and the credential, and restarts the gateway.
TranscriptionChange disableTranscription(const TranscriptionTarget& target, const TranscriptionStepFunc& step);

// The state read from the target: the local record, or the remote one with its TTS half.
struct TranscriptionState {
  bool local = false;
  LocalTranscriptionStatus localStatus;
  TranscriptionStatus status;
};
TranscriptionState readTranscriptionStatus(const TranscriptionTarget& target, const TranscriptionStepFunc& step);

}  // namespace vandu::openclaw
