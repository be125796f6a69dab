// APIError: the error of every service API answer whose status lies outside 200..299.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vandu::api {

class APIError : public Error {
 public:
  // `activeProfile` names the profile shown on the second line of the text for 401 and 403.
  // When the key did not come from a profile, `keySource` says where it came from
  // ("VANDU_API_KEY", "--api-key" …) and the second line names that instead.
  APIError(int statusCode, std::string body, std::string message, const std::string& activeProfile,
           const std::string& keySource = "");

  int StatusCode;
  std::string Body;
  std::string Message;  // the string member "error" of a JSON body, else empty

  // The error of an answer with this status and body: Message is the body's string member
  // "error" (when the body is a JSON object), and the active profile comes from the profile
  // configuration.
  static APIError fromResponse(int statusCode, std::string body);
  // The same with a given profile name, or with the key's source when it is not a profile.
  static APIError fromResponse(int statusCode, std::string body, const std::string& profile,
                               const std::string& keySource = "");

  // The text: "HTTP %d: %s" (Message, else Body cut to 200 bytes + "..."), plus for 401/403 a
  // second line naming the active profile, or the key's source when one is given.
  static std::string text(int statusCode, const std::string& body, const std::string& message,
                          const std::string& activeProfile, const std::string& keySource = "");
};

}  // namespace vandu::api
