// The body of a new approval request (Client::CreateConfirmation), kept out of api/client.hpp,
// and the grant: one approval that opens a trusted window over several instances.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_record.hpp"

namespace vandu::api {

class Client;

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

// A grant asked for: the instances as typed (the service resolves them) and the window's length.
struct GrantRequest {
  std::vector<std::string> Instances;
  std::int64_t SessionDurationSeconds = 0;
};
VANDU_JSON_RECORD(GrantRequest, field(&GrantRequest::Instances, "instances"),
                  field(&GrantRequest::SessionDurationSeconds, "session_duration_seconds"))

struct GrantInstance {
  std::string ID;
  std::string Name;
};
VANDU_JSON_RECORD(GrantInstance, field(&GrantInstance::ID, "id"), field(&GrantInstance::Name, "name"))

// The approval the grant waits for, and the instances the service resolved.
struct GrantReply {
  std::string ID;
  std::string URL;
  std::string ExpiresAt;
  std::int64_t InstanceCount = 0;
  std::vector<GrantInstance> Instances;
};
VANDU_JSON_RECORD(GrantReply, field(&GrantReply::ID, "id"), field(&GrantReply::URL, "url"),
                  field(&GrantReply::ExpiresAt, "expires_at"),
                  field(&GrantReply::InstanceCount, "instance_count"),
                  field(&GrantReply::Instances, "instances"))

// POST /api/v1/confirmations with the grant; the answer's bytes.
std::string CreateGrant(Client& c, const GrantRequest& req);
// The answer decoded leniently (see base/json_record.hpp); a body that does not decode throws the
// decoding error.
GrantReply decodeGrantReply(std::string_view body);

}  // namespace vandu::api
