// Speech and transcription.
#include "api/audio.hpp"

#include <map>
#include <utility>
#include <vector>

#include "api/paths.hpp"
#include "api/uploads.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in audio.hpp.
VANDU_JSON_CODEC(TTSSpeechRequest)
VANDU_JSON_CODEC(TranscriptionResponse)

std::string PostTTSSpeech(Client& c, const TTSSpeechRequest& req) {
  // Filled in by hand because this call does not go through c.Post; the base URL and the key
  // therefore have to be taken from the client here.
  Request r;
  r.method = "POST";
  r.url = c.BaseURL + "/api/v1/ai/audio/speech";
  // Only the serialising sits inside the try, so a sending failure is never labelled "marshal
  // request".
  try {
    r.body = base::toJSONText(req);
  } catch (...) {
    wrapError("marshal request", std::current_exception());
  }
  r.headers = {{"Authorization", "Bearer " + c.APIKey},
               {"Content-Type", "application/json"},
               {"User-Agent", "vandu-cli"}};
  return detail::sendOwnRequest(c, r);
}

TranscriptionResponse PostTranscription(Client& c, std::string_view filePath,
                                        std::string_view language, std::string_view prompt) {
  // A vector keeps the form fields in the order they are added, with the model first.
  std::vector<std::pair<std::string, std::string>> fields{{"model", "whisper-1"}};
  if (!language.empty()) fields.emplace_back("language", language);
  if (!prompt.empty()) fields.emplace_back("prompt", prompt);
  return parseAnswer<TranscriptionResponse>(
      detail::postOwnMultipart(c, "/api/v1/ai/audio/transcriptions", fields, "file", filePath,
                               resolveAudioContentType(filePath)),
      "parse response");
}

std::string resolveAudioContentType(std::string_view filePath) {
  // Keys must be lower case and keep their dot, since the lookup uses the lowered extension:
  // "talk.OPUS" is found as ".opus" and gives "audio/ogg", while "talk.aac" is not listed and
  // falls back to "audio/mpeg".
  static const std::map<std::string, std::string, std::less<>> kAudioContentType = {
      {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},
      {".wav", "audio/wav"},  {".webm", "audio/webm"}, {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},  {".mp4", "audio/mp4"},
  };
  auto it = kAudioContentType.find(detail::lowerExtension(filePath));
  return it == kAudioContentType.end() ? "audio/mpeg" : it->second;
}

}  // namespace vandu::api
