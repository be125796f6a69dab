// The web-chat installation on an instance (`setup chat`): ten idempotent steps — the Caddy
// conflict check, the domain file, the VanduChat plugin and chat-relay hook files from the
// embedded copies, openclaw.json, the Caddy route and its reload, the gateway hand-off, and the
// checks that the plugin listens and the hook is in place — and their setup-events entries.
// Nothing here prints: each step is reported to the caller's observer as it begins and ends, and
// the outcome is returned.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "caddy/caddy.hpp"

namespace vandu::chat {

inline constexpr int kChatSetupSteps = 10;

// The outcome of one run: Success starts true; Error is the detail of the step that failed it.
// AbortError is set when a step ended the run early (its step is the last of Steps): the run's
// error, and no event-log entries were written.
struct chatSetupResult {
  bool Success = true;
  std::vector<caddy::chatSetupStep> Steps;
  std::string Error;
  std::string AbortError;
};

struct WebChatInstallEnv {
  std::string home;
  std::string eventLogDir = "/tmp/openclaw";
  base::Clock clock = base::Clock::real();
};

// How a finished step is to be shown: by its status (ok/fixed as success, skip, error), as a
// success line, or as a warning line.
enum class StepMark { Status, Success, Warn };

struct WebChatInstallObserver {
  // Step `n` of kChatSetupSteps starts; `title` says what it does ("Checking domain file").
  std::function<void(int n, const std::string& title)> begin;
  // The step ended (not called for a step that ends the run).
  std::function<void(const caddy::chatSetupStep& step, StepMark mark)> done;
  // A side warning of the step that just ended.
  std::function<void(const std::string& text)> warn;
};

// Runs the ten steps. Writes the setup-events entries of a run that was not aborted.
chatSetupResult installWebChat(const WebChatInstallEnv& env, const WebChatInstallObserver& observer);

}  // namespace vandu::chat
