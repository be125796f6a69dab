// The service API client: one Client carries the base URL, the API key, the one-shot approval id
// and the debug switch, and sends every request of the tool through libcurl. Requests of all
// clients of the process share one connection cache (connections, DNS answers and TLS
// sessions), so consecutive requests to the service reuse one connection.
#pragma once

#include <chrono>
#include <functional>
#include <type_traits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/api_error.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// A JSON request body: any value the JSON layer can encode (a record, a tree, a list …), encoded
// compactly in Go's form when the request is built, or text that is JSON already.
class JSONBody {
 public:
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, JSONBody> &&
             !std::is_same_v<std::decay_t<T>, std::function<std::string()>>)
  JSONBody(T value)  // NOLINT: implicit on purpose, so Post(path, record) reads naturally
      : encode_([v = std::move(value)] { return base::toJSONText(v); }) {}
  static JSONBody Encoded(std::string json) {
    return JSONBody(EncodedTag{}, [j = std::move(json)] { return j; });
  }
  // The bytes to send; throws when the value cannot be encoded.
  std::string encode() const { return encode_(); }

 private:
  struct EncodedTag {};
  JSONBody(EncodedTag, std::function<std::string()> f) : encode_(std::move(f)) {}
  std::function<std::string()> encode_;
};

// Header name → value. PostWithHeaders skips empty values and sends names in canonical form.
using HeaderMap = std::map<std::string, std::string>;
// Ordered headers of a request that builds its own header set.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request sent exactly as built (Client::Send).
struct Request {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // none: no body
  bool followRedirects = true;       // false: a redirect is the answer itself
};

struct Response {
  int status = 0;
  std::string body;
};

// A multipart/form-data body assembled in memory with a random boundary. Field and file names
// are escaped (backslash and double quote with a backslash, CR and LF as %0D and %0A) so a name
// can never end its header line or forge another part.
class MultipartWriter {
 public:
  MultipartWriter();
  void writeField(std::string_view name, std::string_view value);
  // A file part: Content-Disposition with name and filename, then Content-Type.
  void writeFile(std::string_view fieldName, std::string_view fileName,
                 std::string_view contentType, std::string_view content);
  // Writes the closing boundary and gives the whole body.
  std::string close();
  // "multipart/form-data; boundary=…"
  std::string contentType() const;
  const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

// Escapes a name for a quoted Content-Disposition parameter.
std::string escapeMultipartName(std::string_view name);

// The member "user" of MeResponse.
struct MeUser {
  std::string Role;
  std::string ID;
  std::string Username;
  bool IsAdmin = false;
};
VANDU_JSON_RECORD(MeUser, field(&MeUser::Role, "role"), field(&MeUser::ID, "id"),
                  field(&MeUser::Username, "username"), field(&MeUser::IsAdmin, "is_admin"))

struct MeAPIKey {
  std::string Permission;
  std::vector<std::string> Scopes;
};
VANDU_JSON_RECORD(MeAPIKey, field(&MeAPIKey::Permission, "permission"),
                  field(&MeAPIKey::Scopes, "scopes"))

// Answer of GET /api/v1/me.
struct MeResponse {
  MeUser User;
  MeAPIKey APIKey;
};
VANDU_JSON_RECORD(MeResponse, field(&MeResponse::User, "user"),
                  field(&MeResponse::APIKey, "api_key"))

// Answer of GET /api/v1/version.
struct VersionResponse {
  std::string Revision;
  std::string CLIVersion;
  std::string SupportedOpenClawVersion;
};
VANDU_JSON_RECORD(VersionResponse, field(&VersionResponse::Revision, "revision"),
                  field(&VersionResponse::CLIVersion, "cli_version", omitEmpty),
                  field(&VersionResponse::SupportedOpenClawVersion, "supported_openclaw_version",
                        omitEmpty))

// Decodes an answer into `target` the way GetJSON and PostJSON do: a tree as it is, a record
// leniently. Decoding errors are thrown unchanged, without context.
// Decoding a record needs base/json.hpp in the file that does it.
void decodeAnswer(std::string_view bytes, nlohmann::json& target);
template <class T>
void decodeAnswer(std::string_view bytes, T& target) {
  target = base::decodeJSON<T>(bytes);
}

// The time-out of one request, redirects and the whole answer included.
inline constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

struct CreateConfirmationParams;  // api/confirmation.hpp

class Client {
 public:
  Client(std::string baseURL, std::string apiKey);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string BaseURL;  // scheme, host and optional path prefix, without a trailing "/"
  std::string APIKey;   // sent as a bearer token
  std::chrono::milliseconds Timeout = kDefaultTimeout;  // per request, over everything
  bool Debug = false;   // trace lines for every request of the JSON and multipart paths
  // Where the trace goes; null means standard output. Under -o json the caller points it at
  // standard error so standard output stays one JSON document.
  std::ostream* DebugOut = nullptr;
  // The profile named in the text of a 401 or 403 APIError; when empty, the active profile is
  // looked up in the profile configuration at the time of the error. Background checks, whose
  // errors are never shown, set a fixed name so they never read the configuration.
  std::string ProfileName;
  // Where the key came from when it is not a profile's ("VANDU_API_KEY", "--api-key",
  // "~/.vandu/api-key"); a 401 or 403 APIError then names this source instead of a profile.
  std::string KeySource;

  // The JSON path. The path begins with "/" and carries its own query. Failures: "marshal
  // request: …", "create request: …", "request failed: …", "read response: …", or APIError
  // for an answer outside 200..299.
  std::string Get(std::string_view path);
  std::string Post(std::string_view path);
  std::string Post(std::string_view path, const JSONBody& body);
  std::string PostWithHeaders(std::string_view path, const std::optional<JSONBody>& body,
                              const HeaderMap& headers);
  std::string Put(std::string_view path, const JSONBody& body);
  std::string Patch(std::string_view path, const JSONBody& body);
  std::string Delete(std::string_view path);

  template <class T>
  void GetJSON(std::string_view path, T& target) {
    decodeAnswer(Get(path), target);
  }
  template <class T>
  void PostJSON(std::string_view path, const std::optional<JSONBody>& body, T* target) {
    std::string bytes = body ? Post(path, *body) : Post(path);
    if (target) decodeAnswer(bytes, *target);
  }

  // The generic multipart path: text fields first, then each file as "attachments[]" with
  // content type application/octet-stream. Failures also: "open file %s: …".
  std::string PostMultipart(std::string_view path, const std::map<std::string, std::string>& fields,
                            const std::vector<std::string>& files);
  std::string PatchMultipart(std::string_view path, const std::map<std::string, std::string>& fields,
                             const std::vector<std::string>& files);

  MeResponse GetMe();
  VersionResponse GetVersion();
  std::string CreateConfirmation(std::string_view instanceID, const CreateConfirmationParams& p);
  std::string GetConfirmation(std::string_view id);

  // Stores the approval id for the next request this client builds (which takes and clears it).
  void SetConfirmation(std::string id);

  // The APIError of an answer outside 200..299, naming this client's profile or key source.
  APIError errorFor(int status, std::string body) const;

  // Sends a request exactly as built (no added headers, no approval id, no trace) with this
  // client's time-out, for the operations that build their own request. The status is not
  // judged. Failures: "create request: …", "request failed: …", "read response: …".
  Response Send(const Request& req) const;

 private:
  std::string doJSON(std::string_view method, std::string_view path,
                     const std::optional<JSONBody>& body, const HeaderMap* extra);
  std::string doMultipart(std::string_view method, std::string_view path,
                          const std::map<std::string, std::string>& fields,
                          const std::vector<std::string>& files);
  std::string finish(const Response& resp);
  std::optional<std::string> takeConfirmation();
  std::ostream& debugStream() const;

  std::mutex confirmationMu_;
  std::string confirmationID_;
};

// NewClient: a client with the 60-second time-out, Debug off and no approval id.
std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey);

// Go's canonical header name: "x-vandu-event" → "X-Vandu-Event".
std::string canonicalHeaderKey(std::string_view name);

}  // namespace vandu::api
