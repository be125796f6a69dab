/*
 * Runs an API call and, when it is refused with a confirmation challenge, shows the link, polls
 * until a decision arrives and repeats the call. withConfirmation supplies the polling wait to
 * withConfirmationOn, which decodes the challenge and stores the approval id in the client before
 * the second run. A denial, an expiry or a timeout leaves the polling loop as an exception, so the
 * second run happens only after "approved". The two y/N prompts at the end are independent of this
 * flow.
 */
#include "base/json.hpp"
#include "gate/approval.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/time.hpp"
#include "output/io.hpp"
#include "output/prompt.hpp"

namespace vandu::gate {

// Codecs of the records declared in approval.hpp.
VANDU_JSON_CODEC(confirmationChallenge)
VANDU_JSON_CODEC(confirmationStatus)

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstInterval{2000};
constexpr milliseconds kMaxInterval{30000};
constexpr int kMaxFailures = 5;

// Text from the service shown on the terminal: no control characters, so it cannot move the
// cursor, rewrite earlier lines or add lines of its own.
std::string promptSafe(std::string_view s) {
  // Newlines and tabs become spaces afterwards, so a message of several lines still prints as one.
  std::string out = base::sanitizeTerminal(base::stripANSI(s));
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

// Returns null for any other failure, which callers treat as an ordinary error. The result points
// to the error found in the exception, so the caller must keep that exception alive while using
// it.
const api::APIError* confirmationRequired(const std::exception_ptr& e) {
  const auto* apiErr = findError<api::APIError>(e);
  if (apiErr && apiErr->StatusCode == 403 && apiErr->Message == "confirmation_required") {
    return apiErr;
  }
  return nullptr;
}

void printChallenge(const confirmationChallenge& c) {
  std::ostream& err = output::io().err();
  err << "\n→ Approval required before this action can proceed.\n";
  if (!c.Message.empty()) err << "  " << promptSafe(c.Message) << "\n";
  err << "  Approve here: " << promptSafe(c.ConfirmationURL) << "\n";
  err << "  (waiting — Ctrl-C to abort)\n";
  err.flush();
}

}  // namespace

void pollForApprovalWith(const confirmationPoller& p, const std::string& id,
                         base::Clock::Steady::time_point deadline, const base::Clock& clock) {
  milliseconds interval = kFirstInterval;
  int failures = 0;
  for (;;) {
    std::exception_ptr failure;
    confirmationStatus st;
    try {
      std::string body = p(id);
      try {
        st = base::decodeJSON<confirmationStatus>(body);
      } catch (...) {
        // Thrown inside the outer try, so an undecodable answer counts as a failed poll and is
        // retried like a lost connection.
        wrapError("malformed status response", std::current_exception());
      }
    } catch (...) {
      failure = std::current_exception();
    }

    if (failure) {
      if (++failures >= kMaxFailures) wrapError("lost contact with approval server", failure);
      // From 2 s, failures in a row give waits of 4, 8, 16 and 30 s (32 capped); the fifth ends
      // the loop without another wait.
      interval = std::min(interval * 2, kMaxInterval);
    } else if (st.Status == "approved") {
      output::io().err() << "✓ approved\n";
      output::io().err().flush();
      return;
    } else if (st.Status == "denied") {
      // The denial is kept as the wrapped cause when a reason is added to the text, so findError
      // still finds the ConfirmationError.
      auto denied = std::make_exception_ptr(ErrConfirmationDenied());
      if (st.DenialReason.empty()) std::rethrow_exception(denied);
      throw Error(fmt::format("{}: {}", ConfirmationError::textOf(ConfirmationError::Kind::Denied),
                              st.DenialReason),
                  denied);
    } else if (st.Status == "expired") {
      throw ErrConfirmationExpired();
    } else if (st.Status == "pending" || st.Status.empty()) {
      // An empty status counts as pending. The reset means only consecutive failures add up to the
      // limit.
      interval = kFirstInterval;
      failures = 0;
    } else {
      throw Error("unexpected confirmation status: " + st.Status);
    }

    // Checked before sleeping: with 20 s left and a 30 s interval the wait ends now, since the
    // next poll would come too late.
    if (clock.now() + interval > deadline) {
      throw Error(
          fmt::format("{}: no decision within {}",
                      ConfirmationError::textOf(ConfirmationError::Kind::Timeout),
                      base::formatDuration(kApprovalWaitLimit)),
          std::make_exception_ptr(ErrConfirmationTimeout()));
    }
    clock.sleep(interval);
  }
}

void pollForApproval(api::Client* client, const std::string& id, const base::Clock& clock) {
  if (!client) throw Error("cannot wait for approval: no API client was set up");
  pollForApprovalWith([client](const std::string& i) { return client->GetConfirmation(i); }, id,
                      clock.now() + kApprovalWaitLimit, clock);
}

// `fn` may run twice, so whatever it does before the refused call is repeated.
std::string withConfirmationOn(api::Client& client, const std::function<std::string()>& fn,
                               const std::function<void(const std::string&)>& wait) {
  const api::APIError* challenged = nullptr;
  std::exception_ptr first;
  try {
    return fn();
  } catch (...) {
    // Holds the exception beyond the catch block, because `challenged` is still read below.
    first = std::current_exception();
    challenged = confirmationRequired(first);
    if (!challenged) throw;
  }

  confirmationChallenge c;
  try {
    c = base::decodeJSON<confirmationChallenge>(challenged->Body);
  } catch (const std::exception&) {
    // A body that cannot be decoded then takes the same path as one without an id.
    c.ConfirmationID.clear();
  }
  if (c.ConfirmationID.empty()) {
    throw Error("confirmation required but the server response was malformed: " + challenged->Body);
  }

  printChallenge(c);
  wait(c.ConfirmationID);
  client.SetConfirmation(c.ConfirmationID);

  try {
    return fn();
  } catch (...) {
    auto second = std::current_exception();
    // A second challenge is reported, not followed, so the user is asked for approval at most once
    // per command step.
    if (confirmationRequired(second)) {
      wrapError("approval was accepted but the server didn't honor the retry — re-run the command",
                second);
    }
    throw;
  }
}

std::string withConfirmation(api::Client* client, const std::function<std::string()>& fn,
                             const base::Clock& clock) {
  if (!client) return fn();
  return withConfirmationOn(*client, fn,
                            [client, &clock](const std::string& id) { pollForApproval(client, id, clock); });
}

bool confirmAction(const base::IO& io, const std::string& warning, bool jsonOutput) {
  if (jsonOutput) return true;
  std::ostream& err = io.err();
  err << "Warning: " << warning << "\n" << "Continue? [y/N] ";
  err.flush();
  return output::readYes(io);
}

bool confirmDanger(const base::IO& io, const std::string& banner, bool jsonOutput) {
  if (jsonOutput) return true;
  std::ostream& err = io.err();
  err << "\n";
  // The colour codes are left out when standard error is redirected, so logs hold plain text.
  if (io.errIsTerminal()) err << "\033[33m" << banner << "\033[0m\n";
  else err << banner << "\n";
  err << "\nContinue? [y/N] ";
  err.flush();
  return output::readYes(io);
}

}  // namespace vandu::gate
