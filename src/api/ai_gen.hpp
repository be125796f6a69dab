// AI image generation and image assessment through the service's AI endpoints. Both go through
// the client's generic Post; their bodies are JSON objects with keys in sorted order.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"

namespace vandu::api {

// Asks for a picture from `prompt` at `size` ("1536x1024"), optionally editing the reference
// `image` (a data URL or an http(s) URL; left out when empty); an empty model means
// "vandu-ai-image". Returns the picture's bytes, decoded from the first answer element's
// b64_json (else its image). Failures: the client's errors unchanged, "parse image response: …",
// "no image returned by the model", "empty image data in response", "decode image b64: …".
std::string PostImageGeneration(Client& c, std::string_view model, std::string_view prompt,
                                std::string_view size, std::string_view image);

// Shows one image (standard base64 `imgB64` of media type `mime`) with `prompt` to the vision
// model and returns the first choice's message content unchanged. Failures: the client's errors
// unchanged, "parse chat response: …", "no choices in vision response".
std::string PostVisionAssess(Client& c, std::string_view prompt, std::string_view imgB64,
                             std::string_view mime);

namespace detail {
// Standard base64 (with "+", "/" and "=" padding; line breaks are skipped). Throws
// "illegal base64 data at input byte <n>" on anything else.
std::string decodeBase64(std::string_view text);
}  // namespace detail

}  // namespace vandu::api
