// The approval gate: wraps an API call that the service may hold back until a human approves it
// in the browser (403 "confirmation_required"), shows the approval link, waits for the decision
// and runs the call once more with the approval id. Also the two local y/N prompts shown before
// disruptive steps.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "api/client.hpp"
#include "base/clock.hpp"
#include "base/io.hpp"
#include "base/json_record.hpp"
#include "gate/approval_errors.hpp"

namespace vandu::gate {

// The body of a 403 "confirmation_required" answer.
struct confirmationChallenge {
  std::string ConfirmationID;
  std::string ConfirmationURL;
  std::string Message;
};
VANDU_JSON_RECORD(confirmationChallenge,
                  field(&confirmationChallenge::ConfirmationID, "confirmation_id"),
                  field(&confirmationChallenge::ConfirmationURL, "confirmation_url"),
                  field(&confirmationChallenge::Message, "message"))

// The answer of GetConfirmation as the wait reads it.
struct confirmationStatus {
  std::string Status;
  std::string DenialReason;
};
VANDU_JSON_RECORD(confirmationStatus, field(&confirmationStatus::Status, "status"),
                  field(&confirmationStatus::DenialReason, "denial_reason"))

// Anything that answers GetConfirmation(id) with the raw answer bytes (the API client).
using confirmationPoller = std::function<std::string(const std::string& id)>;

inline constexpr std::chrono::minutes kApprovalWaitLimit{30};

// Waits for the decision on approval `id`: polls at once, then every 2 s; a failed poll doubles
// the interval up to 30 s and the fifth failure in a row ends the wait ("lost contact with
// approval server: …"); "pending" resets both. "approved" prints "✓ approved" on standard error
// and returns; "denied" and "expired" throw the approval errors (exit code 6); a wait that would
// pass `deadline` (a time of clock.now()) throws "confirmation timed out: no decision within
// 30m0s". Waits with clock.sleep.
void pollForApprovalWith(const confirmationPoller& p, const std::string& id,
                         base::Clock::Steady::time_point deadline, const base::Clock& clock);

// pollForApprovalWith through `client`, 30 minutes from now on `clock`. Throws when there is no
// client.
void pollForApproval(api::Client* client, const std::string& id,
                     const base::Clock& clock = base::Clock::real());

// Runs `fn`; when it fails with a 403 "confirmation_required", prints the approval prompt on
// standard error, waits with `wait(id)`, stores the id in `client` and runs `fn` once more.
std::string withConfirmationOn(api::Client& client, const std::function<std::string()>& fn,
                               const std::function<void(const std::string&)>& wait);

// withConfirmationOn with `client` and pollForApproval on `clock`; just `fn` when there is no
// client.
std::string withConfirmation(api::Client* client, const std::function<std::string()>& fn,
                             const base::Clock& clock = base::Clock::real());

// "Warning: <warning>" and "Continue? [y/N] " on the standard error of `io`, then the answer
// from its standard input; true at once (printing nothing) under -o json.
bool confirmAction(const base::IO& io, const std::string& warning, bool jsonOutput);

// The banner between empty lines (yellow when standard error is a terminal) and
// "Continue? [y/N] "; true at once under -o json.
bool confirmDanger(const base::IO& io, const std::string& banner, bool jsonOutput);

}  // namespace vandu::gate
