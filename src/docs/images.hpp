// Images for the AI media commands: the web-ready JPEG of a generated picture, media types by
// extension, the image files of a folder, the choice of AI endpoint from OpenClaw's models.json,
// and the vision assessment's prompt and reply handling.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vandu::docs {

// The media type for an image path by its lower-cased extension: image/gif, image/png,
// image/avif, image/webp, else image/jpeg.
std::string mimeForImage(std::string_view path);

// PNG or JPEG bytes re-encoded as a JPEG of quality 82 at the same size (transparent pixels are
// laid on white). Throws "decode image: …" or "encode jpeg: …".
std::string encodeJPEG(std::string_view image);

// Refuses an output path whose extension is neither .jpg, .jpeg nor .png (any case):
// "unsupported output extension \".webp\" — use .jpg (recommended) or .png".
void checkImageOutPath(const std::string& out);

// Writes the generated image to `out`: re-encoded as JPEG for .jpg/.jpeg, unchanged for .png.
// Returns the bytes written and "JPEG" or "PNG". A new file gets mode 0644, an existing one is
// replaced whole and keeps its mode. Nothing is left behind when decoding, encoding or writing
// fails, and the earlier file is then untouched.
std::pair<std::size_t, std::string> writeOptimizedImage(const std::string& out, std::string_view image);

// The paths to assess: a folder gives its image files (.gif .jpg .png .avif .jpeg .webp in any
// case; no sub-folders) in name order as folder/name; anything else stays as given.
std::vector<std::string> expandImageArgs(const std::vector<std::string>& args);

// An AI endpoint (base URL and key) found in models.json.
struct AiPair {
  std::string base;
  std::string key;
};

// Walks the models.json tree depth first and collects every object with a non-empty string
// "apiKey" and a "baseUrl" (else "baseURL") that contains "/api/v1/ai"; prefers the first whose
// key starts with `keyPrefix` and whose base is not on a host starting with `devHostPrefix`,
// else the first candidate. Nothing for bytes that are not JSON or hold no candidate.
std::optional<AiPair> selectAIEndpoint(std::string_view modelsJSON, std::string_view keyPrefix,
                                       std::string_view devHostPrefix);

// The service origin of an endpoint's base URL ("https://x/api/v1/ai/" -> "https://x").
std::string aiOrigin(std::string base);

// The prompt that asks the vision model for one compact JSON verdict about an image.
std::string assessImagePrompt(const std::string& business);

// One assessment entry from the model's reply: the reply's object (code fences removed), or
// {"parse_error": first 120 bytes} when it is not a JSON object; "file" is set to `file`.
nlohmann::json assessEntry(const std::string& reply, const std::string& file);

}  // namespace vandu::docs
