// The three approval errors of the approval gate. They end the process with exit code 6 and are
// found through any wrapping (findError<ConfirmationError>).
#pragma once

#include "base/error.hpp"

namespace vandu::gate {

class ConfirmationError : public Error {
 public:
  enum class Kind { Denied, Expired, Timeout };
  explicit ConfirmationError(Kind k) : Error(textOf(k)), kind(k) {}
  Kind kind;

  static const char* textOf(Kind k) {
    switch (k) {
      case Kind::Denied: return "confirmation denied";
      case Kind::Expired: return "confirmation expired";
      case Kind::Timeout: return "confirmation timed out";
    }
    return "confirmation failed";
  }
};

// ErrConfirmationDenied and friends, as values to throw or to wrap ("%w: %s").
inline ConfirmationError ErrConfirmationDenied() { return ConfirmationError(ConfirmationError::Kind::Denied); }
inline ConfirmationError ErrConfirmationExpired() { return ConfirmationError(ConfirmationError::Kind::Expired); }
inline ConfirmationError ErrConfirmationTimeout() { return ConfirmationError(ConfirmationError::Kind::Timeout); }

}  // namespace vandu::gate
