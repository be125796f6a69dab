#include "api/api_error.hpp"

#include <fmt/format.h>

namespace vandu::api {

namespace {
// Go's %q of a plain string: double quotes, backslash escapes for quote, backslash and controls.
std::string quoteName(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

std::string APIError::text(int statusCode, const std::string& body, const std::string& message,
                           const std::string& activeProfile) {
  std::string detail = message;
  if (detail.empty()) {
    detail = body.size() > 200 ? body.substr(0, 200) + "..." : body;
  }
  std::string out = fmt::format("HTTP {}: {}", statusCode, detail);
  if (statusCode == 401 || statusCode == 403) {
    out += fmt::format(
        "\nActive profile: {} — check permissions with 'vandu auth status' or switch with 'vandu "
        "auth switch <profile>'",
        quoteName(activeProfile));
  }
  return out;
}

APIError::APIError(int statusCode, std::string body, std::string message,
                   const std::string& activeProfile)
    : Error(text(statusCode, body, message, activeProfile)),
      StatusCode(statusCode),
      Body(std::move(body)),
      Message(std::move(message)) {}

}  // namespace vandu::api
