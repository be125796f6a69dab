// The body of a new approval request (Client::CreateConfirmation), kept out of api/client.hpp.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json_record.hpp"

namespace vandu::api {

// Body of a new approval request.
struct CreateConfirmationParams {
  std::string Title;
  std::string Description;
  base::JsonValue Preview;   // object of any JSON values
  base::JsonValue Metadata;  // object of any JSON values
  std::string CallbackURL;
  std::string CallbackToken;
  std::string SessionKey;
  int64_t ExpiresIn = 0;  // seconds until the approval expires
};
VANDU_JSON_RECORD(CreateConfirmationParams, field(&CreateConfirmationParams::Title, "title"),
                  field(&CreateConfirmationParams::Description, "description", omitEmpty),
                  field(&CreateConfirmationParams::Preview, "preview", omitEmpty),
                  field(&CreateConfirmationParams::Metadata, "metadata", omitEmpty),
                  field(&CreateConfirmationParams::CallbackURL, "callback_url"),
                  field(&CreateConfirmationParams::CallbackToken, "callback_token"),
                  field(&CreateConfirmationParams::SessionKey, "session_key", omitEmpty),
                  field(&CreateConfirmationParams::ExpiresIn, "expires_in", omitEmpty))

}  // namespace vandu::api
