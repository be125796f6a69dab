/*
 * Turns the transcription feature on or off, or reads its state, by running the Python scripts
 * through a target that hides whether the machine is local or remote. Work goes through the
 * caller's step function, which receives a label and the work to do. A step that throws ends the
 * sequence, and what earlier steps wrote stays. Enabling and disabling finish with a gateway
 * restart and an event; reading the status does neither.
 */
#include "openclaw/transcription_setup.hpp"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "host/gateway_restart.hpp"

namespace vandu::openclaw {

namespace {

// One step through the caller's StepFunc; its failure wrapped as `errorText: …`.
std::string runStep(const TranscriptionStepFunc& step, const std::string& label, const char* errorText,
                    const std::function<std::string()>& work) {
  try {
    // The catch block returns nothing itself, so wrapError has to leave by throwing.
    return step(label, work);
  } catch (...) {
    wrapError(errorText, std::current_exception());
  }
}

std::string runScriptStep(const TranscriptionTarget& target, const TranscriptionStepFunc& step,
                          const std::string& label, const char* errorText, std::string script,
                          std::vector<std::pair<std::string, std::string>> env = {}, bool errorLineFails = true) {
  // The work function refers to run and target by reference, so the step function has to call it
  // before returning and must not store it.
  const TranscriptionScript run{std::move(script), std::move(env), errorLineFails};
  return runStep(step, label, errorText, [&] { return target.runScript(run); });
}

// The restart with its three setup-events entries (attempt, then ok or failed with the time taken).
void restartWithLog(const TranscriptionTarget& target, const TranscriptionStepFunc& step, const std::string& phase) {
  // The attempt is logged before the restart, so it is on record even if the restart never
  // returns. Both times come from the target's clock: 10000 ms at the start and 12500 ms at the
  // end give an elapsed_ms of 2500.
  runStep(step, "Restarting gateway", "failed to restart gateway", [&] {
    const std::string& name = target.name;
    target.logEvent("gateway_restart_attempt", "warn", {{"phase", phase}, {"target", name}});
    const auto start = target.clock.now();
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(target.clock.now() - start).count();
    };
    try {
      target.restartGateway();
    } catch (const std::exception& e) {
      target.logEvent("gateway_restart_failed", "error",
                      {{"phase", phase}, {"target", name}, {"error", e.what()}, {"elapsed_ms", elapsed()}});
      // Rethrown so that runStep can add its own text; the event above has the bare message. The
      // empty string returned on success only satisfies the work function's signature.
      throw;
    }
    target.logEvent("gateway_restart_ok", "warn", {{"phase", phase}, {"target", name}, {"elapsed_ms", elapsed()}});
    return std::string();
  });
}

}  // namespace

TranscriptionTarget localTranscriptionTarget(
    std::function<void(const std::string&, const std::string&, const nlohmann::json&)> logEvent,
    const base::Clock& clock) {
  TranscriptionTarget t;
  t.local = true;
  t.name = "local";
  // Failure is judged by the exit status alone, which suffices because the scripts that print an
  // "ERROR:" line also exit with 1. That line is part of the output and so reaches the exception
  // text.
  t.runScript = [](const TranscriptionScript& s) {
    base::RunOptions o = base::combinedOutput();
    o.env = s.env;
    auto r = base::run({"python3", "-c", s.script}, o);
    std::string out(base::trimSpace(r.out));
    if (!r.ok()) throw Error(r.statusText() + (out.empty() ? "" : ": " + out));
    return out;
  };
  t.restartGateway = [] {
    std::string out;
    // An empty return value means success; otherwise it is the reason, and the unit's output is
    // added when there is some.
    const std::string failure = host::restartGatewayUnit(&out);
    if (!failure.empty()) throw Error(failure + (out.empty() ? "" : ": " + out));
  };
  t.logEvent = std::move(logEvent);
  t.clock = clock;
  return t;
}

TranscriptionChange enableTranscription(const TranscriptionTarget& target, const TranscriptionStepFunc& step) {
  const bool local = target.local;
  // The lookup comes first so that nothing is written when there is no key. Output is trimmed
  // because print ends it with a line break.
  const std::string key(base::trimSpace(runScriptStep(target, step,
                                                      local ? "Reading local config" : "Reading instance config",
                                                      "failed to read config", keyLookupScript(local))));
  if (key.empty() || key == "NOT_FOUND") {
    throw Error(local ? "no Vandu AI API key found — is Vandu AI activated?"
                      : "no Vandu AI API key found on instance — is Vandu AI activated?");
  }
  runScriptStep(target, step, "Enabling audio transcription", "failed to write audio config", enableAudioScript());
  if (!local) {
    runScriptStep(target, step, "Enabling text-to-speech", "failed to write TTS config", enableTTSScript());
  }
  // Locally the key just found is handed over in the environment, because the lookup built into
  // the credentials script lacks the extra local places and could miss it. Remotely the script
  // repeats the same lookup on the instance, and the key read here serves only as a check.
  if (local) {
    runScriptStep(target, step, "Registering transcription credentials", "failed to register credentials",
                  addAuthProfileScript(true), {{"VANDU_API_KEY", key}});
  } else {
    runScriptStep(target, step, "Registering audio credentials", "failed to register credentials",
                  addAuthProfileScript(false));
  }
  // Restarting last means the gateway comes up with the settings and the credentials both in
  // place.
  restartWithLog(target, step, "transcription_enable");
  target.logEvent("transcription_enabled", "info",
                  {{"instance", target.name}, {"target", local ? "local" : "remote"}});
  return {target.name, !local};
}

// Undoes the edits without looking for a key, so it also works after the key is gone. Only the
// remote form removes an emptied tools.media and touches the speech settings.
TranscriptionChange disableTranscription(const TranscriptionTarget& target, const TranscriptionStepFunc& step) {
  const bool local = target.local;
  runScriptStep(target, step, "Disabling audio transcription", "failed to remove audio config",
                disableAudioScript(!local));
  if (!local) {
    runScriptStep(target, step, "Disabling text-to-speech", "failed to remove TTS config", disableTTSScript());
  }
  runScriptStep(target, step, local ? "Removing transcription credentials" : "Removing audio credentials",
                "failed to remove credentials", removeAuthProfileScript());
  restartWithLog(target, step, "transcription_disable");
  if (local) {
    target.logEvent("transcription_disabled", "info", {{"target", "local"}});
  } else {
    target.logEvent("transcription_disabled", "info", {{"instance", target.name}, {"target", "remote"}});
  }
  return {target.name, !local};
}

TranscriptionState readTranscriptionStatus(const TranscriptionTarget& target, const TranscriptionStepFunc& step) {
  TranscriptionState state;
  state.local = target.local;
  // The final false sets errorLineFails off for this script, whose output is a JSON record.
  const std::string raw =
      runScriptStep(target, step, target.local ? "Checking transcription status" : "Checking audio status",
                    "failed to check status", statusScript(!target.local), {}, false);
  // The record type has to match the script chosen above, as only the remote one prints the speech
  // fields. Just one of localStatus and status is filled, and state.local tells which. A decoding
  // failure gets its own prefix, apart from a script that failed to run.
  try {
    if (target.local) {
      state.localStatus = parseLocalTranscriptionStatus(raw);
    } else {
      state.status = parseTranscriptionStatus(raw);
    }
  } catch (...) {
    wrapError("failed to parse status", std::current_exception());
  }
  return state;
}

}  // namespace vandu::openclaw
