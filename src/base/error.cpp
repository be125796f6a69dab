/*
 * Turns a held exception into text by rethrowing it, and wraps it so that message and cause both
 * survive.
 */
#include "base/error.hpp"

namespace vandu {

std::string errorText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

void wrapError(std::string_view context, std::exception_ptr cause) {
  throw Error(std::string(context) + ": " + errorText(cause), cause);
}

}  // namespace vandu
