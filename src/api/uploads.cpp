// Voice, image and file uploads, and the multipart flow of the requests that build their own.
#include "api/uploads.hpp"

#include <map>

#include "api/audio.hpp"
#include "api/paths.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace vandu::api {

// Codecs of the records declared in uploads.hpp.
VANDU_JSON_CODEC(VoiceUploadResponse)
VANDU_JSON_CODEC(ImageUploadResponse)
VANDU_JSON_CODEC(FileUploadResponse)

namespace detail {

// Walks back from the end and stops at whichever comes first, a slash or a period, so periods in
// directory names never count. "/tmp/v1.2/Voice.OGG" gives ".ogg", while "/tmp/v1.2/voice" meets
// the slash first and gives "". A name such as ".png" counts as all extension, and "a." gives just
// ".".
std::string lowerExtension(std::string_view path) {
  // The index stays one past the character being examined: it is unsigned, so a loop counting down
  // to zero inclusive would wrap around. An empty path skips the loop.
  for (std::size_t i = path.size(); i > 0; --i) {
    char ch = path[i - 1];
    if (ch == '/') break;
    if (ch == '.') return base::toLower(path.substr(i - 1));
  }
  return "";
}

namespace {

// The last element of a path ("." for an empty one).
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  // The loop above leaves one slash of a path made only of slashes. Without this case the substr
  // below would start after that slash and return an empty name.
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  // With trailing slashes already gone, "/tmp/a.png/" gives "a.png"; a path without any slash is
  // returned whole.
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace

std::string sendOwnRequest(const Client& c, const Request& req) {
  Response resp = c.Send(req);
  // The body is a member of a local, not a local itself, so without the explicit move the return
  // would copy it.
  if (resp.status >= 200 && resp.status <= 299) return std::move(resp.body);
  throw c.errorFor(resp.status, std::move(resp.body));
}

// Works in a fixed order: plain fields, then the file, then the request around the finished form.
// The file is read whole into memory before anything is sent, so a read failure leaves the server
// untouched, and a large file needs at least its own size in memory.
std::string postOwnMultipart(Client& c, std::string_view path,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             std::string_view partName, std::string_view filePath,
                             std::string_view contentType) {
  MultipartWriter form;
  for (const auto& [name, value] : fields) form.writeField(name, value);
  std::string content;
  try {
    content = base::readFile(std::string(filePath));
  } catch (const Error& e) {
    std::string_view text = e.what();
    // The context depends on the wording of readFile's message: text that begins with "open " is
    // reported as "open file", any other failure as "copy file". Rewording that message would
    // change what the user sees here. The call has to stay inside the handler, because
    // current_exception is null outside it.
    wrapError(text.starts_with("open ") ? "open file" : "copy file", std::current_exception());
  }
  // Only the last path element is passed on as the file name, so "/home/me/a.png" is announced as
  // "a.png" without its directories.
  form.writeFile(partName, baseName(filePath), contentType, content);
  Request req;
  req.method = "POST";
  // The two strings are joined as they are, so `path` has to bring its own leading slash.
  req.url = c.BaseURL + std::string(path);
  // The multipart Content-Type must come from the same form as the body, since its boundary is
  // what lets the receiver split the parts.
  req.headers = {{"Authorization", "Bearer " + c.APIKey},
                 {"Content-Type", form.contentType()},
                 {"Accept", "application/json"},
                 {"User-Agent", "vandu-cli"}};
  // Closing comes last: the body is taken from the form only after every part has been written.
  req.body = form.close();
  return sendOwnRequest(c, req);
}

}  // namespace detail

namespace {

// One of the three uploads: the file as `fileField`, the instance domain as a plain field when
// given, and the answer decoded as `Response`.
template <class Response>
Response postUpload(Client& c, std::string_view path, std::string_view fileField,
                    std::string_view filePath, std::string_view instanceDomain,
                    const std::string& contentType) {
  std::vector<std::pair<std::string, std::string>> fields;
  // An empty domain leaves the part out altogether instead of sending it with an empty value.
  if (!instanceDomain.empty()) fields.emplace_back("instance_domain", std::string(instanceDomain));
  // The upload runs while the arguments are evaluated, so its failures leave here with their own
  // text; "parse response" is the context for decoding alone.
  return parseAnswer<Response>(
      detail::postOwnMultipart(c, path, fields, fileField, filePath, contentType),
      "parse response");
}

}  // namespace

// The three public uploads differ only in answer type, endpoint, part name and the function that
// picks the content type. For voice that choice is left to the audio module.
VoiceUploadResponse PostVoiceUpload(Client& c, std::string_view filePath,
                                    std::string_view instanceDomain) {
  return postUpload<VoiceUploadResponse>(c, "/api/v1/my/voice_upload", "audio", filePath,
                                         instanceDomain, resolveAudioContentType(filePath));
}

ImageUploadResponse PostImageUpload(Client& c, std::string_view filePath,
                                    std::string_view instanceDomain) {
  return postUpload<ImageUploadResponse>(c, "/api/v1/my/image_upload", "image", filePath,
                                         instanceDomain, resolveImageContentType(filePath));
}

FileUploadResponse PostFileUpload(Client& c, std::string_view filePath,
                                  std::string_view instanceDomain) {
  // The type is chosen from the path alone, never from the file's contents, so a renamed file is
  // sent with the type of its new extension.
  return postUpload<FileUploadResponse>(c, "/api/v1/my/file_upload", "file", filePath,
                                        instanceDomain, resolveFileContentType(filePath));
}

// Covers fewer image types than the general table: "Photo.JPG" is lowered to ".jpg" and gives
// "image/jpeg", but ".bmp" falls through to "application/octet-stream" here while
// resolveFileContentType knows it as "image/bmp".
std::string resolveImageContentType(std::string_view filePath) {
  std::string ext = detail::lowerExtension(filePath);
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".avif") return "image/avif";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

std::string resolveFileContentType(std::string_view filePath) {
  // The common media types by extension. A fixed table rather than the system's MIME database,
  // so an upload goes out with the same type on every machine.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".ai", "application/postscript"},
      {".apk", "application/vnd.android.package-archive"},
      {".apng", "image/apng"},
      {".avif", "image/avif"},
      {".bin", "application/octet-stream"},
      {".bmp", "image/bmp"},
      {".com", "application/octet-stream"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".ehtml", "text/html; charset=utf-8"},
      {".eml", "message/rfc822"},
      {".eps", "application/postscript"},
      {".exe", "application/octet-stream"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ics", "text/calendar; charset=utf-8"},
      {".jfif", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".opus", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".pjp", "image/jpeg"},
      {".pjpeg", "image/jpeg"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".ps", "application/postscript"},
      {".rdf", "application/rdf+xml"},
      {".rtf", "application/rtf"},
      {".shtml", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".text", "text/plain; charset=utf-8"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "audio/webm"},
      {".webp", "image/webp"},
      {".xbl", "text/xml; charset=utf-8"},
      {".xbm", "image/x-xbitmap"},
      {".xht", "application/xhtml+xml"},
      {".xhtml", "application/xhtml+xml"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // Keys must be lower case and start with the period, the form lowerExtension returns, or they
  // would never match. Only the last extension counts: "logs.tar.gz" is looked up as ".gz" and
  // gives "application/gzip". A path without an extension looks up "", which is not in the table.
  auto it = kTypes.find(detail::lowerExtension(filePath));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace vandu::api
