/*
 * Builds, sends and judges the HTTP requests to the service. A JSON or multipart request gets the
 * bearer key and any stored approval id, has its header values checked, and goes through Send to
 * detail::perform. Its answer passes finish, which throws an APIError for a status outside
 * 200..299, and then rejectMarkup. The verb methods are thin fronts over doJSON and doMultipart,
 * while a direct call of Send gets just the header check and the error wording. The approval id
 * has its own mutex; the public settings have no lock, so set them before threads share a client.
 */
#include "api/client.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <iostream>
#include <random>

#include "api/confirmation.hpp"
#include "api/transport.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vandu::api {

// Codecs of the records declared in client.hpp and confirmation.hpp.
VANDU_JSON_CODEC(MeUser)
VANDU_JSON_CODEC(MeAPIKey)
VANDU_JSON_CODEC(MeResponse)
VANDU_JSON_CODEC(VersionResponse)
VANDU_JSON_CODEC(CreateConfirmationParams)

namespace {

// No answer of the API begins with "<": a 2xx body that does is a web page (or other markup) from
// whatever a wrong API URL reaches, and decoding it would only say "invalid character '<'". The
// JSON and multipart paths refuse it naming the URL; the raw requests of Send never look.
std::string rejectMarkup(std::string body, std::string_view url, int status) {
  // Blanks before the first character are skipped, so "\n <html>" is refused too. An empty or
  // all-blank body gives npos and is returned as it is; that test must come before body[first].
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body[first] != '<') return body;
  throw Error(fmt::format("the service's answer from {} was not JSON but markup such as a web page (HTTP {}); "
                          "a wrong API URL is the usual cause: check --api-url, VANDU_API_URL or the profile's "
                          "api-url",
                          base::redactURL(url), status));
}

// Header values go on the wire as they are; a line break or NUL would end the header early and
// let the value add headers of its own, so such a value is refused.
void checkHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the
    // view would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // Names the header but leaves its value out of the message, since the value may be the
      // bearer key.
      throw Error(fmt::format(
          "create request: the value of header {} contains a line break or NUL character; the "
          "request was not sent",
          base::quote(name)));
    }
  }
}

// Replaces the first header whose name matches in any letter case, keeping its place and spelling,
// and appends otherwise. An extra "accept" therefore overrides the default Accept instead of going
// out as a second header.
void setHeader(HeaderList& headers, const std::string& name, std::string value) {
  for (auto& h : headers) {
    if (base::toLower(h.first) == base::toLower(name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

std::string randomBoundary() {
  // 30 bytes become 60 hex digits, within the 70 characters a multipart boundary may have. Nothing
  // searches the parts for the boundary, so its randomness is what keeps it from turning up in
  // their content.
  unsigned char buf[30];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // Used when RAND_bytes fails, which it reports by a result other than 1. The cast keeps the
    // low 8 bits of each number drawn.
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

// filepath.Base: the last element of a path ("." for an empty one).
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  auto pos = path.rfind('/');
  // "/" needs its own case, as cutting after its slash would give an empty name. Otherwise
  // "logs/run.txt/" has lost its last slash by now, the remaining one is at 4, and substr(5) gives
  // "run.txt".
  if (pos == std::string::npos || path == "/") return path;
  return path.substr(pos + 1);
}

}  // namespace

// --- multipart --------------------------------------------------------------------------------

std::string escapeMultipartName(std::string_view name) {
  std::string out;
  // Goes byte by byte; the bytes of a non-ASCII UTF-8 character never equal one of these four, so
  // such names pass unchanged.
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

MultipartWriter::MultipartWriter() : boundary_(randomBoundary()) {}

// Each part opens with its own boundary line and ends with CRLF, so parts can follow one another
// freely and the closing boundary starts on a new line.
void MultipartWriter::writeField(std::string_view name, std::string_view value) {
  body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_,
                       escapeMultipartName(name));
  // The value is not escaped: after the blank line it may hold line breaks or any other bytes.
  body_.append(value);
  body_ += "\r\n";
}

void MultipartWriter::writeFile(std::string_view fieldName, std::string_view fileName,
                                std::string_view contentType, std::string_view content) {
  body_ += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: "
      "{}\r\n\r\n",
      boundary_, escapeMultipartName(fieldName), escapeMultipartName(fileName), contentType);
  body_.append(content);
  body_ += "\r\n";
}

// Call it once, after the last part: the body is moved out, so the writer cannot be continued. The
// boundary stays, so contentType works before and after.
std::string MultipartWriter::close() {
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

std::string MultipartWriter::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// --- records ----------------------------------------------------------------------------------

// --- Client -----------------------------------------------------------------------------------

std::string canonicalHeaderKey(std::string_view name) {
  // One character outside the HTTP token set, such as a space, makes the whole name come back
  // unchanged.
  for (char c : name) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A hyphen makes the next character upper case and anything else makes it lower case, so
    // "X-API-KEY" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

Client::Client(std::string baseURL, std::string apiKey)
    : BaseURL(std::move(baseURL)), APIKey(std::move(apiKey)) {}

std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey) {
  return std::make_shared<Client>(std::move(baseURL), std::move(apiKey));
}

// A second call before the next request replaces the first id, and an empty id withdraws a pending
// one.
void Client::SetConfirmation(std::string id) {
  std::lock_guard<std::mutex> lock(confirmationMu_);
  confirmationID_ = std::move(id);
}

// Reads and clears under one lock, so when two threads build requests at once, just one of them
// carries the id.
std::optional<std::string> Client::takeConfirmation() {
  std::lock_guard<std::mutex> lock(confirmationMu_);
  if (confirmationID_.empty()) return std::nullopt;
  std::string id = std::move(confirmationID_);
  // A moved-from string has unspecified content; clearing it is what makes the empty test above
  // reliable next time.
  confirmationID_.clear();
  return id;
}

std::ostream& Client::debugStream() const { return DebugOut ? *DebugOut : std::cout; }

Response Client::Send(const Request& req) const {
  checkHeaders(req.headers);
  try {
    return detail::perform(req, Timeout);
  } catch (const detail::TransportError& e) {
    // The stage of the failure picks the context; a stage other than Create or Read counts as
    // "request failed". wrapError must not return here, as no Response follows it.
    const char* ctx = e.stage == detail::TransportError::Stage::Create ? "create request"
                      : e.stage == detail::TransportError::Stage::Read ? "read response"
                                                                        : "request failed";
    wrapError(ctx, std::current_exception());
  }
}

std::string Client::finish(const Response& resp) {
  // Traced before the status is judged, so answers that end in an APIError show up as well.
  if (Debug) {
    debugStream() << fmt::format("← {} ({} bytes)\n", resp.status, resp.body.size())
                  << std::flush;
  }
  if (resp.status >= 200 && resp.status <= 299) return resp.body;
  throw errorFor(resp.status, resp.body);
}

APIError Client::errorFor(int status, std::string body) const {
  // The key source comes before the profile name: when both are set, the error names the source
  // and gets an empty profile.
  if (!KeySource.empty()) return APIError::fromResponse(status, std::move(body), "", KeySource);
  if (!ProfileName.empty()) return APIError::fromResponse(status, std::move(body), ProfileName);
  return APIError::fromResponse(status, std::move(body));
}

std::string Client::doJSON(std::string_view method, std::string_view path,
                           const std::optional<JSONBody>& body, const HeaderMap* extra) {
  std::optional<std::string> encoded;
  if (body) {
    try {
      // Encoding comes before takeConfirmation, so a body that cannot be encoded leaves the
      // approval id stored for the next request.
      encoded = body->encode();
    } catch (...) {
      wrapError("marshal request", std::current_exception());
    }
  }
  Request req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.body = std::move(encoded);
  // Sent with bodiless requests such as GET as well.
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + APIKey},
                 {"Accept", "application/json"},
                 {"User-Agent", "vandu-cli"}};
  // The id is spent from here on, even if the header check or the transfer fails; a retry needs
  // SetConfirmation again.
  if (auto id = takeConfirmation()) setHeader(req.headers, "X-Confirmation-Id", *id);
  if (extra) {
    for (const auto& [name, value] : *extra) {
      // Extras come last, so they can replace any header set above, the approval id included. An
      // empty value leaves the default in place.
      if (!value.empty()) setHeader(req.headers, canonicalHeaderKey(name), value);
    }
  }
  // Send checks again, but checking here keeps a refused request out of the trace.
  checkHeaders(req.headers);
  if (Debug) debugStream() << fmt::format("→ {} {}\n", req.method, base::redactURL(req.url)) << std::flush;
  const Response resp = Send(req);
  // finish goes first, so an HTML page with status 502 becomes an APIError and rejectMarkup sees
  // 2xx bodies alone.
  return rejectMarkup(finish(resp), req.url, resp.status);
}

std::string Client::doMultipart(std::string_view method, std::string_view path,
                                const std::map<std::string, std::string>& fields,
                                const std::vector<std::string>& files) {
  MultipartWriter w;
  // The map yields fields sorted by name; files keep the caller's order.
  for (const auto& [name, value] : fields) w.writeField(name, value);
  for (const auto& file : files) {
    std::string content;
    int err = 0;
    try {
      content = base::readFile(file, &err);
    } catch (const Error& e) {
      std::string text = e.what();
      // The start of the message tells a failure to open from a later one while reading, and so
      // picks the wording.
      if (text.starts_with("open ")) throw Error(fmt::format("open file {}: {}", file, text));
      throw Error("copy file content: " + text);
    }
    // Sends the last path element alone, so local directory names stay out of the request.
    w.writeFile("attachments[]", baseName(file), "application/octet-stream", content);
  }
  Request req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.headers = {{"Content-Type", w.contentType()},
                 {"Authorization", "Bearer " + APIKey},
                 {"Accept", "application/json"},
                 {"User-Agent", "vandu-cli"}};
  req.body = w.close();
  // Taken after all files are read, so an unreadable attachment does not use up the approval id.
  if (auto id = takeConfirmation()) setHeader(req.headers, "X-Confirmation-Id", *id);
  checkHeaders(req.headers);
  if (Debug) debugStream() << fmt::format("→ {} (multipart) {}\n", req.method, base::redactURL(req.url)) << std::flush;
  const Response resp = Send(req);
  return rejectMarkup(finish(resp), req.url, resp.status);
}

std::string Client::Get(std::string_view path) { return doJSON("GET", path, std::nullopt, nullptr); }
std::string Client::Post(std::string_view path) { return doJSON("POST", path, std::nullopt, nullptr); }
std::string Client::Post(std::string_view path, const JSONBody& body) {
  return doJSON("POST", path, body, nullptr);
}
std::string Client::PostWithHeaders(std::string_view path, const std::optional<JSONBody>& body,
                                    const HeaderMap& headers) {
  return doJSON("POST", path, body, &headers);
}
std::string Client::Put(std::string_view path, const JSONBody& body) {
  return doJSON("PUT", path, body, nullptr);
}
std::string Client::Patch(std::string_view path, const JSONBody& body) {
  return doJSON("PATCH", path, body, nullptr);
}
std::string Client::Delete(std::string_view path) {
  return doJSON("DELETE", path, std::nullopt, nullptr);
}

std::string Client::PostMultipart(std::string_view path,
                                  const std::map<std::string, std::string>& fields,
                                  const std::vector<std::string>& files) {
  return doMultipart("POST", path, fields, files);
}
std::string Client::PatchMultipart(std::string_view path,
                                   const std::map<std::string, std::string>& fields,
                                   const std::vector<std::string>& files) {
  return doMultipart("PATCH", path, fields, files);
}

// Being no template, this overload is preferred over the one in the header for a JSON tree. The
// target is assigned after parsing, so it keeps its value when parsing throws.
void decodeAnswer(std::string_view bytes, nlohmann::json& target) {
  target = base::parseJSON(bytes);
}

MeResponse Client::GetMe() {
  MeResponse r;
  GetJSON("/api/v1/me", r);
  return r;
}

VersionResponse Client::GetVersion() {
  VersionResponse r;
  GetJSON("/api/v1/version", r);
  return r;
}

// Goes through doJSON like other requests, so an approval id stored beforehand would be spent
// here. The new approval's id comes back in the undecoded answer.
std::string Client::CreateConfirmation(std::string_view instanceID,
                                       const CreateConfirmationParams& p) {
  return Post(fmt::format("/api/v1/instances/{}/confirmations", base::pathEscape(instanceID)),
              JSONBody(p));
}

// This too takes a stored approval id, so call SetConfirmation after the last query, not before
// it.
std::string Client::GetConfirmation(std::string_view id) {
  return Get("/api/v1/confirmations/" + base::pathEscape(id));
}

}  // namespace vandu::api
