// AI image generation and assessment.
#include "api/ai_gen.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

namespace {

// PostImageGeneration reads b64_json first and image only when that is empty, so an element with
// either one filled is enough.
struct imageGenData {
  std::string B64JSON;
  std::string Image;
};
VANDU_JSON_RECORD(imageGenData, field(&imageGenData::B64JSON, "b64_json"),
                  field(&imageGenData::Image, "image"))
VANDU_JSON_CODEC(imageGenData)

struct imageGenResp {
  // Only the first element is used; an empty list becomes "no image returned by the model".
  std::vector<imageGenData> Data;
};
VANDU_JSON_RECORD(imageGenResp, field(&imageGenResp::Data, "data"))
VANDU_JSON_CODEC(imageGenResp)

struct chatMessage {
  std::string Content;
};
VANDU_JSON_RECORD(chatMessage, field(&chatMessage::Content, "content"))
VANDU_JSON_CODEC(chatMessage)

struct chatChoice {
  chatMessage Message;
};
VANDU_JSON_RECORD(chatChoice, field(&chatChoice::Message, "message"))
VANDU_JSON_CODEC(chatChoice)

struct chatResp {
  // PostVisionAssess checks this list before it takes front(), which is undefined on an empty
  // vector.
  std::vector<chatChoice> Choices;
};
VANDU_JSON_RECORD(chatResp, field(&chatResp::Choices, "choices"))
VANDU_JSON_CODEC(chatResp)

int base64Value(char ch) {
  // Maps a character to its 6-bit value: 'A' is 0, 'a' is 26, '0' is 52. Anything else, "="
  // included, gives -1, so the caller has to deal with padding first.
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

}  // namespace

namespace detail {

// Gathers four characters into a 24-bit group and writes up to three bytes from it. "TWE=" gives
// 19, 22 and 4, which make 0x4D6100; with one "=" only the first two bytes, "Ma", are written.
std::string decodeBase64(std::string_view text) {
  auto illegal = [](std::size_t at) {
    return Error(fmt::format("illegal base64 data at input byte {}", at));
  };
  std::string out;
  unsigned quantum[4];
  std::size_t filled = 0;   // characters of the current quantum
  std::size_t padding = 0;  // "=" seen at the end of the current quantum
  std::size_t quantumStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    // Skipped before any state changes, so a line break may stand inside a quantum or after the
    // padding.
    if (ch == '\r' || ch == '\n') continue;
    if (filled == 0) {
      if (padding > 0) throw illegal(i);  // data after the padded last quantum
      quantumStart = i;
    }
    if (ch == '=') {
      // One character carries just 6 bits, too few for a byte, so "=" can come third at the
      // earliest.
      if (filled < 2) throw illegal(i);
      if (filled == 2) {
        // "xx" must be followed by "==": find the second "=" past any line breaks.
        std::size_t j = i + 1;
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        // Input that ends after a single "=" is reported at its length: "QQ=" fails at byte 3.
        if (j == text.size()) throw illegal(text.size());
        // The reported place is the one before the unexpected character: "QQ=A" fails at byte 2.
        if (text[j] != '=') throw illegal(j - 1);
        // Moves onto the second "=", so that the loop's own step passes it and it is not read as
        // new data.
        i = j;
        padding = 2;
        // Forces the write below although only two entries are set; padding keeps the unset ones
        // from being read.
        filled = 4;
      } else {
        padding = 1;
        filled = 4;
      }
    } else {
      int v = base64Value(ch);
      if (v < 0 || padding > 0) throw illegal(i);
      quantum[filled++] = static_cast<unsigned>(v);
    }
    if (filled == 4) {
      std::size_t data = 4 - padding;
      // For "QQ==" both values are 16, giving 0x410000 and the single byte "A". Bits left over
      // below the last written byte are dropped without a check.
      unsigned bits = quantum[0] << 18 | quantum[1] << 12 | (data > 2 ? quantum[2] << 6 : 0) |
                      (data > 3 ? quantum[3] : 0);
      out += static_cast<char>(bits >> 16 & 0xFF);
      if (data > 2) out += static_cast<char>(bits >> 8 & 0xFF);
      if (data > 3) out += static_cast<char>(bits & 0xFF);
      filled = 0;
    }
  }
  // Padding is required: "QUJDRA" fails at byte 4, where its unfinished quantum begins.
  if (filled != 0) throw illegal(quantumStart);
  return out;
}

}  // namespace detail

std::string PostImageGeneration(Client& c, std::string_view model, std::string_view prompt,
                                std::string_view size, std::string_view image) {
  nlohmann::json body = {
      {"model", model.empty() ? std::string("vandu-ai-image") : std::string(model)},
      {"prompt", std::string(prompt)},
      {"size", std::string(size)},
  };
  if (!image.empty()) body["image"] = std::string(image);
  // The Post runs as an argument, before parseAnswer is entered, so its errors pass on without the
  // parse label.
  auto resp = parseAnswer<imageGenResp>(c.Post("/api/v1/ai/images/generations", body),
                                        "parse image response");
  if (resp.Data.empty()) throw Error("no image returned by the model");
  const auto& first = resp.Data.front();
  const std::string& text = first.B64JSON.empty() ? first.Image : first.B64JSON;
  if (text.empty()) throw Error("empty image data in response");
  try {
    return detail::decodeBase64(text);
  } catch (...) {
    // Nothing is returned after this call, so wrapError must leave by throwing.
    wrapError("decode image b64", std::current_exception());
  }
}

std::string PostVisionAssess(Client& c, std::string_view prompt, std::string_view imgB64,
                             std::string_view mime) {
  nlohmann::json textPart = {{"type", "text"}, {"text", std::string(prompt)}};
  // The inner braces are doubled because image_url is itself an object with a url key. For mime
  // "image/png" the URL starts "data:image/png;base64,"; imgB64 is put in as given, without a
  // check.
  nlohmann::json imagePart = {
      {"type", "image_url"},
      {"image_url", {{"url", fmt::format("data:{};base64,{}", mime, imgB64)}}},
  };
  nlohmann::json message = {{"role", "user"},
                            {"content", nlohmann::json::array({textPart, imagePart})}};
  // json::array makes the one-message list explicit; plain braces around a single json value may
  // be read as a copy of it.
  nlohmann::json body = {
      {"model", "vandu-ai-image"},
      {"max_tokens", 220},
      {"messages", nlohmann::json::array({message})},
  };
  auto resp = parseAnswer<chatResp>(c.Post("/api/v1/ai/chat/completions", body),
                                    "parse chat response");
  if (resp.Choices.empty()) throw Error("no choices in vision response");
  return resp.Choices.front().Message.Content;
}

}  // namespace vandu::api
