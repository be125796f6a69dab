// Speech and transcription through the service's AI audio endpoints. Both build their own
// request (see api/uploads.hpp): no approval header, no debug trace.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// The JSON body of a speech request.
struct TTSSpeechRequest {
  std::string Input{};           // the text to speak
  std::string Model{};           // "tts-1", "tts-1-hd", "gpt-4o-mini-tts", …
  std::string Voice{};           // "alloy", "nova", "shimmer", …
  std::string ResponseFormat{};  // "mp3", "opus", …
  std::string Instructions{};    // persona, accent and pacing
  double Speed = 0;            // 0.25 to 4.0
};
VANDU_JSON_RECORD(TTSSpeechRequest, field(&TTSSpeechRequest::Input, "input"),
                  field(&TTSSpeechRequest::Model, "model", omitEmpty),
                  field(&TTSSpeechRequest::Voice, "voice", omitEmpty),
                  field(&TTSSpeechRequest::ResponseFormat, "response_format", omitEmpty),
                  field(&TTSSpeechRequest::Instructions, "instructions", omitEmpty),
                  field(&TTSSpeechRequest::Speed, "speed", omitEmpty))

struct TranscriptionResponse {
  std::string Text{};
  double Duration = 0;  // seconds of audio
};
VANDU_JSON_RECORD(TranscriptionResponse, field(&TranscriptionResponse::Text, "text"),
                  field(&TranscriptionResponse::Duration, "duration"))

// POST the request as JSON (Authorization, Content-Type, User-Agent; no Accept) and return the
// audio bytes of a 2xx answer. Failures: "marshal request: …", "request failed: …",
// "read response: …", or APIError.
std::string PostTTSSpeech(Client& c, const TTSSpeechRequest& req);

// Multipart: model "whisper-1", language and prompt when not empty, then the file as part
// "file" with its audio content type. Failures as the uploads of api/uploads.hpp.
TranscriptionResponse PostTranscription(Client& c, std::string_view filePath,
                                        std::string_view language, std::string_view prompt);

// Content type of an audio file by extension (case-insensitive); anything else "audio/mpeg".
std::string resolveAudioContentType(std::string_view filePath);

}  // namespace vandu::api
