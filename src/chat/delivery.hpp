// Delivery of the agent's files and voice notes into the user's chat: the web chat ("vanduchat":
// upload to the service, then a chat message linking the upload) and Telegram (the instance's own
// bot posts the file to the chat the agent is talking in). Also the chat session key a command
// run by the agent belongs to, and the one-line chat-events and setup-events entries the media
// and set-up commands write.
//
// The bot token goes only into the request path of the Bot API; it never appears in an argument
// list, an error text or a log line.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/voice.hpp"

namespace vandu::api {
class Client;
}

namespace vandu::chat {

// ---- Targets --------------------------------------------------------------------------------------

// The --target value (trimmed, lower-cased) as delivery channels in order: "" and "auto" give
// telegram when VANDU_TELEGRAM_CHAT_ID is set and not blank, else vanduchat; "telegram"/"tg";
// "vanduchat"/"web"/"chat"; "both"/"all" give vanduchat then telegram. Anything else throws
// `unknown target "<value as given>" (use auto|vanduchat|telegram|both)`.
std::vector<std::string> resolveFileTargets(std::string_view target);
std::vector<std::string> resolveVoiceTargets(std::string_view target);

// ---- Event log ------------------------------------------------------------------------------------

// One entry stamped now, without session, in /tmp/openclaw/chat-events-<date>.log or
// setup-events-<date>.log. Failures are ignored.
void logChatEvent(const std::string& event, const std::string& level, const nlohmann::json& data);
void logSetupEvent(const std::string& event, const std::string& level, const nlohmann::json& data);

// ---- Web chat -------------------------------------------------------------------------------------

// The outcome of a web-chat delivery: the upload URL (empty when the upload failed) and the
// failure, if any. An upload that worked followed by a failed chat message has both.
struct VanduChatDelivery {
  std::string url;
  std::exception_ptr error;
};

// Uploads the file ("file upload: …") and posts the "ai" message linking it ("chat-relay: …"):
// "[<base name>](<url>)", after the caption and "\n\n" when the caption is not blank.
VanduChatDelivery deliverFileToVanduChat(api::Client& client, const std::string& path, const std::string& caption,
                                         const std::string& domain, const std::string& session);
// Uploads the audio ("voice upload: …") and posts the "voice" message "🎤 [Voice message](<url>)"
// with up to 32 waveform peaks and the duration of the file as given ("chat-relay: …").
VanduChatDelivery deliverVoiceToVanduChat(api::Client& client, const std::string& path, const std::string& domain,
                                          const std::string& session);

// The chat message content of a file delivery.
std::string fileMessageContent(const std::string& path, const std::string& caption, const std::string& url);

// ---- Delivery to the chosen targets --------------------------------------------------------------

// How one item reaches each target: `toTelegram` throws on failure; `toVanduChat` returns its
// outcome. `record` (optional) is called after each attempt with the target ("telegram" or
// "vanduchat") and the outcome (url of the web-chat upload; error when the attempt failed), for
// the caller's event-log entries.
struct TargetDelivery {
  std::function<void()> toTelegram;
  std::function<VanduChatDelivery()> toVanduChat;
  std::function<void(const std::string& target, const VanduChatDelivery& outcome)> record;
};

// What a run over the targets achieved: the number of targets that took the item, and the first
// failure as "<target>: <error>" (empty when none failed).
struct TargetsDelivered {
  int Delivered = 0;
  std::exception_ptr FirstFailure;
};

// Tries every target in order ("telegram" goes to Telegram, any other to the web chat); one
// failing target does not stop the others.
TargetsDelivered deliverToTargets(const std::vector<std::string>& targets, const TargetDelivery& how);

// ---- Telegram -------------------------------------------------------------------------------------

// The document to the chat of VANDU_TELEGRAM_CHAT_ID with the bot of ~/.openclaw/.env.
void deliverFileToTelegram(const std::string& path, const std::string& caption);
// The voice note, transcoded to Ogg/Opus when ffmpeg allows (a fallback notice goes to `note`);
// a temporary copy is removed after the send.
void deliverVoiceToTelegram(const std::string& path, const NoteFunc& note);

// Multipart sendDocument: chat_id, caption (when not empty, as given), document. 60 s overall.
void sendDocumentToTelegram(const std::string& token, const std::string& chatID, const std::string& path,
                            const std::string& caption);
// Multipart sendVoice: chat_id, duration (when above 0), voice as "audio/ogg". 30 s overall.
void sendVoiceToTelegram(const std::string& token, const std::string& chatID, const std::string& path);

// The forms of the two uploads, in this order: chat_id, caption (only when not empty, as given),
// document; chat_id, duration (only above 0), voice as "audio/ogg".
class MultipartForm;
MultipartForm documentForm(const std::string& chatID, const std::string& caption, const std::string& filename,
                           const std::string& mime, std::string_view bytes);
MultipartForm voiceForm(const std::string& chatID, long long durationSec, const std::string& filename,
                        std::string_view bytes);

// Judges a Bot API answer of `method`: below 400 a body {ok:false, description:"…"} is the error
// "telegram <method>: <description>" (anything else counts as delivered); 400 and above give
// "telegram <method> HTTP <status>: <first 400 bytes, trimmed>".
void judgeTelegramAnswer(const std::string& method, long status, std::string_view body);

// The MIME type of a document by the extension of its last path element (lower-cased) in the
// system table `mimeTypesFile` (text types with "; charset=utf-8"); else "application/octet-stream".
std::string resolveSendFileMIME(const std::string& path, const std::string& mimeTypesFile = "/etc/mime.types");

// One multipart/form-data body built in memory with a random boundary.
class MultipartForm {
 public:
  MultipartForm();
  void field(std::string_view name, std::string_view value);
  void file(std::string_view name, std::string_view filename, std::string_view contentType, std::string_view bytes);
  // The finished body (the closing boundary appended once).
  std::string finish();
  std::string contentType() const;

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace vandu::chat
