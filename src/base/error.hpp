// Errors of vandu: exceptions derived from vandu::Error, each with an optional cause, so that a
// caller can wrap an error with context and the exit-code mapping can still find what is inside.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vandu {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The text of any exception held by `e` (what() of a std::exception, "unknown error" otherwise).
std::string errorText(const std::exception_ptr& e);

// Throws Error("<context>: <text of cause>") that keeps `cause`. Usage inside a catch block:
//   catch (...) { wrapError("parse instances", std::current_exception()); }
[[noreturn]] void wrapError(std::string_view context, std::exception_ptr cause);

// Finds the first exception of type T in the cause chain that starts at `e` (the error itself,
// then its cause, and so on). The pointer stays valid while `e` is alive; null when none is found.
template <class T>
const T* findError(const std::exception_ptr& e) {
  std::exception_ptr cur = e;
  while (cur) {
    try {
      std::rethrow_exception(cur);
    } catch (const T& found) {
      return &found;
    } catch (const Error& wrapped) {
      cur = wrapped.cause();
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace vandu
