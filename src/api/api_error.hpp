// APIError: the error of every service API answer whose status lies outside 200..299.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vandu::api {

class APIError : public Error {
 public:
  // `activeProfile` names the profile shown on the second line of the text for 401 and 403.
  APIError(int statusCode, std::string body, std::string message, const std::string& activeProfile);

  int StatusCode;
  std::string Body;
  std::string Message;  // the string member "error" of a JSON body, else empty

  // The text: "HTTP %d: %s" (Message, else Body cut to 200 bytes + "..."), plus for 401/403 a
  // second line naming the active profile.
  static std::string text(int statusCode, const std::string& body, const std::string& message,
                          const std::string& activeProfile);
};

}  // namespace vandu::api
