/*
 * Turns a failed HTTP answer into an error object whose display text is built once, at
 * construction. The fromResponse overloads take the service's own message out of the JSON body and
 * hand everything to the constructor, which gives the finished text to the base Error and keeps
 * status, body and message for callers.
 */
#include "api/api_error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/credentials.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace vandu::api {

std::string APIError::text(int statusCode, const std::string& body, const std::string& message,
                           const std::string& activeProfile, const std::string& keySource) {
  std::string detail = message;
  // The service's message wins and is shown uncut. Only without one does the body stand in: 200
  // bytes appear whole, 201 are cut and end in "...".
  if (detail.empty()) {
    // Cut at a character boundary so the message stays valid UTF-8.
    detail = body.size() > 200 ? std::string(base::cutBytes(body, 200)) + "..." : body;
  }
  std::string out = fmt::format("HTTP {}: {}", statusCode, detail);
  if ((statusCode == 401 || statusCode == 403) && !keySource.empty()) {
    // No profile was used, so naming one (and suggesting a switch) would mislead.
    out += fmt::format("\nAPI key from {}, not from a profile — check permissions with 'vandu auth status'",
                       keySource);
  } else if (statusCode == 401 || statusCode == 403) {
    out += fmt::format(
        "\nActive profile: {} — check permissions with 'vandu auth status' or switch with 'vandu "
        "auth switch <profile>'",
        base::quote(activeProfile));
  }
  return out;
}

// The base is initialised before the members, so text still reads body and message whole; the
// moves empty them only afterwards.
APIError::APIError(int statusCode, std::string body, std::string message,
                   const std::string& activeProfile, const std::string& keySource)
    : Error(text(statusCode, body, message, activeProfile, keySource)),
      StatusCode(statusCode),
      Body(std::move(body)),
      Message(std::move(message)) {}

APIError APIError::fromResponse(int statusCode, std::string body) {
  std::string profile;
  if (statusCode == 401 || statusCode == 403) profile = auth::ActiveProfileName();
  return fromResponse(statusCode, std::move(body), profile);
}

APIError APIError::fromResponse(int statusCode, std::string body, const std::string& profile,
                                const std::string& keySource) {
  // The false turns parse exceptions off, so a body that is not JSON gives a discarded value
  // instead of a throw that would hide the HTTP status.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  std::string message = base::textOrEmpty(parsed, "error");
  return APIError(statusCode, std::move(body), std::move(message), profile, keySource);
}

}  // namespace vandu::api
