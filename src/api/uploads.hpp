// Uploads of a voice message, an image and any other file into the service's storage, whose
// answer gives the URL that the chat message links to, and the multipart flow they share with
// the transcription. These requests are built here rather than on the client's generic path:
// each has its own part name and per-part content type, carries Authorization, the multipart
// Content-Type, Accept "application/json" and User-Agent, never the one-shot approval header
// (a waiting approval id stays for the next request), and prints no debug trace.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

struct VoiceUploadResponse {
  std::string URL{};  // where the stored file can be fetched
  std::string SignedID{};
};
VANDU_JSON_RECORD(VoiceUploadResponse, field(&VoiceUploadResponse::URL, "url"),
                  field(&VoiceUploadResponse::SignedID, "signed_id"))

struct ImageUploadResponse {
  std::string URL{};
  std::string SignedID{};
};
VANDU_JSON_RECORD(ImageUploadResponse, field(&ImageUploadResponse::URL, "url"),
                  field(&ImageUploadResponse::SignedID, "signed_id"))

struct FileUploadResponse {
  std::string URL{};
  std::string SignedID{};
  std::string Filename{};  // the stored file's name
};
VANDU_JSON_RECORD(FileUploadResponse, field(&FileUploadResponse::URL, "url"),
                  field(&FileUploadResponse::SignedID, "signed_id"),
                  field(&FileUploadResponse::Filename, "filename"))

// Each sends `instance_domain` (when not empty) and then the file as part "audio", "image" or
// "file". Failures: "open file: …" (nothing is sent), "copy file: …", "request failed: …",
// "read response: …", "parse response: …", or APIError for a status outside 2xx.
VoiceUploadResponse PostVoiceUpload(Client& c, std::string_view filePath,
                                    std::string_view instanceDomain);
ImageUploadResponse PostImageUpload(Client& c, std::string_view filePath,
                                    std::string_view instanceDomain);
FileUploadResponse PostFileUpload(Client& c, std::string_view filePath,
                                  std::string_view instanceDomain);

// Content type of an image by the path's extension (case-insensitive): gif, jpg/jpeg, png, avif,
// webp; anything else "application/octet-stream".
std::string resolveImageContentType(std::string_view filePath);
// Content type of any other file by extension from a fixed table of common types ("; charset=
// utf-8" after text types); a missing or unknown extension gives "application/octet-stream".
std::string resolveFileContentType(std::string_view filePath);

namespace detail {

// The extension of a path: from its last period on, when that period comes after the last
// slash, in lower case; "" when there is none.
std::string lowerExtension(std::string_view path);

// A multipart POST of its own to BaseURL + path: the plain fields in order, then the file as
// part `partName` with `contentType`; returns the body of a 2xx answer.
std::string postOwnMultipart(Client& c, std::string_view path,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             std::string_view partName, std::string_view filePath,
                             std::string_view contentType);

// Sends a request built by its caller and judges the status: the body of a 2xx answer, else
// APIError with the body and its string "error" as the message.
std::string sendOwnRequest(const Client& c, const Request& req);

}  // namespace detail

}  // namespace vandu::api
