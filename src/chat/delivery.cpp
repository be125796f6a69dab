/*
 * Sends a file or a voice message to the web chat, to Telegram or to both. A target word is
 * resolved to a list of names, and deliverToTargets walks such a list through two callbacks,
 * keeping the first failure while later targets still get their turn. The web-chat way uploads
 * first and then posts a relay message that links to the upload; the Telegram way loads the file
 * into memory, wraps it in a multipart form and posts it to the bot. Upload and post failures of
 * the web chat come back inside the result, those of Telegram as exceptions, and deliverToTargets
 * brings both into one form.
 */
#include "chat/delivery.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/chat_relay.hpp"
#include "api/uploads.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chat/session_key.hpp"
#include "claude_code/claude_code.hpp"
#include "host/event_log.hpp"
#include "identity/home.hpp"
#include "openclaw/agent_files.hpp"

namespace vandu::chat {

namespace fs = std::filesystem;

// ---- Targets --------------------------------------------------------------------------------------

namespace {

// Unset, empty and blank variables all give the empty text, so callers need one test only.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::trimSpace(v)) : std::string();
}

// The order of the list is the order of delivery: "both" serves the web chat first. Case and
// surrounding space do not matter (" TG " means Telegram), but the error quotes the word as it was
// typed.
std::vector<std::string> resolveTargets(std::string_view target) {
  const std::string v = base::toLower(base::trimSpace(target));
  if (v.empty() || v == "auto") {
    // Only the chat id decides for "auto"; the bot token is not looked at here, so a missing one
    // shows up later, when deliverFileToTelegram or deliverVoiceToTelegram runs.
    if (!envTrimmed("VANDU_TELEGRAM_CHAT_ID").empty()) return {"telegram"};
    return {"vanduchat"};
  }
  if (v == "telegram" || v == "tg") return {"telegram"};
  if (v == "vanduchat" || v == "web" || v == "chat") return {"vanduchat"};
  if (v == "both" || v == "all") return {"vanduchat", "telegram"};
  throw Error(fmt::format("unknown target {} (use auto|vanduchat|telegram|both)", base::quote(target)));
}

}  // namespace

std::vector<std::string> resolveFileTargets(std::string_view target) { return resolveTargets(target); }
std::vector<std::string> resolveVoiceTargets(std::string_view target) { return resolveTargets(target); }

// ---- Event log ------------------------------------------------------------------------------------

namespace {

// The prefix selects the log the entry goes to. The session is left at its default, since these
// events are not tied to one here.
void logTo(const char* prefix, const std::string& event, const std::string& level, const nlohmann::json& data) {
  try {
    host::logEntry entry;
    entry.Timestamp = host::logTimestamp(base::now());
    entry.Event = event;
    entry.Level = level;
    entry.Data = data;
    host::writeLogEntryTo(std::string(host::kEventLogDir), prefix, entry);
  } catch (const std::exception&) {
    // The event log is a trace; the command goes on without it.
  }
}

}  // namespace

void logChatEvent(const std::string& event, const std::string& level, const nlohmann::json& data) {
  logTo("chat-events", event, level, data);
}

void logSetupEvent(const std::string& event, const std::string& level, const nlohmann::json& data) {
  logTo("setup-events", event, level, data);
}

// ---- Web chat -------------------------------------------------------------------------------------

std::string fileMessageContent(const std::string& path, const std::string& caption, const std::string& url) {
  // Only the last path component is shown: "/tmp/out/report.pdf" gives "[report.pdf](<url>)". A
  // blank caption counts as none, so the message does not begin with empty lines; any other
  // caption is kept untrimmed.
  std::string link = fmt::format("[{}]({})", fs::path(path).filename().string(), url);
  if (base::trimSpace(caption).empty()) return link;
  return caption + "\n\n" + link;
}

namespace {

// Uploads the file with `upload` (its failure named `what`), then posts the chat-relay message
// that `fill` completes with the uploaded file's address. The first failure is the delivery's.
VanduChatDelivery uploadThenRelay(api::Client& client, const std::string& domain, const std::string& session,
                                  const char* what, const std::function<std::string()>& upload,
                                  const std::function<void(api::ChatRelayPayload&, const std::string& url)>& fill) {
  VanduChatDelivery out;
  // Resolved before the upload and outside the try: an exception from here goes straight to the
  // caller, not into out.error, and nothing has been uploaded yet.
  const std::string key = resolveVanduChatSession(session);
  try {
    out.url = upload();
    // An answer without an address would announce a link that leads nowhere.
    if (base::trimSpace(out.url).empty()) throw Error("the service's answer has no url");
  } catch (...) {
    // wrapError only throws, so it is called inside its own try to catch the worded error and
    // store it. Returning here keeps the relay message from being posted without an upload behind
    // it.
    try {
      wrapError(what, std::current_exception());
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  }
  api::ChatRelayPayload p;
  p.ChannelID = "vanduchat";
  p.SessionKey = key;
  p.MessageID = api::GenerateMessageID();
  p.InstanceDomain = domain;
  // Runs after the common fields are set, so it can add to them or replace them. It also runs only
  // after a successful upload, which spares a failed voice delivery the waveform and duration
  // work.
  fill(p, out.url);
  try {
    api::PostChatRelayWithEvent(client, p, "");
  } catch (...) {
    try {
      wrapError("chat-relay", std::current_exception());
    } catch (...) {
      // out.url stays set when only the post failed, so success must be judged by out.error and
      // not by the presence of an address.
      out.error = std::current_exception();
    }
  }
  return out;
}

}  // namespace

VanduChatDelivery deliverFileToVanduChat(api::Client& client, const std::string& path, const std::string& caption,
                                         const std::string& domain, const std::string& session) {
  // The lambdas hold references to this function's parameters, which is sound because
  // uploadThenRelay calls them before it returns and does not keep them.
  return uploadThenRelay(
      client, domain, session, "file upload", [&] { return api::PostFileUpload(client, path, domain).URL; },
      [&](api::ChatRelayPayload& p, const std::string& url) {
        p.Role = "ai";
        p.Content = fileMessageContent(path, caption, url);
      });
}

VanduChatDelivery deliverVoiceToVanduChat(api::Client& client, const std::string& path, const std::string& domain,
                                          const std::string& session) {
  return uploadThenRelay(
      client, domain, session, "voice upload", [&] { return api::PostVoiceUpload(client, path, domain).URL; },
      [&](api::ChatRelayPayload& p, const std::string& url) {
        p.Role = "voice";
        p.Content = fmt::format("🎤 [Voice message]({})", url);
        // The waveform is optional: without peaks the field keeps its default and the voice
        // message is still posted.
        if (auto peaks = extractWaveformPeaks(path, 32)) p.Waveform = *peaks;
        p.Duration = probeAudioDurationSec(path);
      });
}

// ---- Multipart ------------------------------------------------------------------------------------

MultipartForm::MultipartForm() : boundary_(base::randomHex(60)) {}

// The blank line ends the part's headers, and the value follows byte for byte, so line breaks in a
// caption survive. The name is not escaped here, so it must hold no quotes or line breaks; the
// forms below pass fixed names.
void MultipartForm::field(std::string_view name, std::string_view value) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", name);
  body_ += value;
  body_ += "\r\n";
}

namespace {
// Quotes in a part's name or file name are escaped as a browser does, so a file name cannot end
// the header value early.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    // Line breaks are dropped, not escaped, because one inside the quoted name would start a new
    // header line. A quote only gets a backslash: a"b.pdf becomes a\"b.pdf.
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}
}  // namespace

void MultipartForm::file(std::string_view name, std::string_view filename, std::string_view contentType,
                         std::string_view bytes) {
  // Every part opens with two dashes and the boundary and ends with a line break, so parts can be
  // appended in any number without a separator between them.
  body_ += "--" + boundary_ + "\r\n";
  body_ += fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n", escapeQuotes(name),
                       escapeQuotes(filename));
  body_ += fmt::format("Content-Type: {}\r\n\r\n", contentType);
  body_ += bytes;
  body_ += "\r\n";
}

// The two dashes after the last boundary tell the receiver that the form is complete. The closing
// line goes into the returned copy only, so body_ stays open and a second call gives the same
// text.
std::string MultipartForm::finish() { return body_ + "--" + boundary_ + "--\r\n"; }

// Must go out with the body of the same object: the boundary is made per form, and the receiver
// cannot split the parts with another one.
std::string MultipartForm::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

// ---- Telegram -------------------------------------------------------------------------------------

namespace {

const char* kNoToken = "telegram bot token unavailable (TELEGRAM_BOT_TOKEN missing in ~/.openclaw/.env)";
const char* kNoChat =
    "telegram chat id missing ($VANDU_TELEGRAM_CHAT_ID not set; OpenClaw is expected to populate this per tool call)";

// POSTs the form to the bot's method and judges the answer. A request that gets no answer is
// reported without its URL, which carries the token.
void postToBot(const std::string& token, const std::string& method, MultipartForm& form,
               std::chrono::seconds timeout) {
  const std::string url = claude_code::telegramAPIBase() + "/bot" + token + "/" + method;
  const std::string body = form.finish();
  base::HttpResponse resp;
  try {
    resp = base::httpPost(url, body, {"Content-Type: " + form.contentType()}, {.timeout = timeout});
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // httpPost words it `Post "<url>": <reason>`: keep the reason only.
    const std::string head = "Post \"" + url + "\": ";
    if (msg.rfind(head, 0) == 0) msg = msg.substr(head.size());
    // Covers messages worded in another way, replacing each occurrence of the token. The test for
    // an empty token comes first because searching for an empty text always succeeds, and the loop
    // would never end.
    for (std::size_t at; !token.empty() && (at = msg.find(token)) != std::string::npos;) msg.replace(at, token.size(), "<token>");
    throw Error(fmt::format("telegram {} request failed: {}", method, msg));
  }
  // Stands outside the try so that an answer refused by the bot keeps its own wording and is not
  // reported as a failed request.
  judgeTelegramAnswer(method, resp.status, resp.body);
}

}  // namespace

void judgeTelegramAnswer(const std::string& method, long status, std::string_view body) {
  if (status < 400) {
    // The last argument turns a parse error into a discarded value instead of an exception. An
    // answer that is not a JSON object is then accepted on its HTTP status alone.
    auto tree = nlohmann::json::parse(base::cutBytes(body, 4096), nullptr, false);
    if (tree.is_discarded() || !tree.is_object()) return;
    auto ok = tree.find("ok");
    auto desc = tree.find("description");
    // An error needs both an explicit false and a description: for sendVoice,
    // {"ok":false,"description":"chat not found"} throws "telegram sendVoice: chat not found".
    if (ok == tree.end() || !ok->is_boolean() || ok->get<bool>()) return;
    if (desc == tree.end() || !desc->is_string() || desc->get<std::string>().empty()) return;
    throw Error(fmt::format("telegram {}: {}", method, desc->get<std::string>()));
  }
  // From status 400 up the body is quoted as it is, JSON or not, and cut to 400 bytes so that a
  // long error page does not flood the message.
  std::string_view head = body.substr(0, std::min<std::size_t>(body.size(), 400));
  throw Error(fmt::format("telegram {} HTTP {}: {}", method, status, base::trimSpace(head)));
}

MultipartForm documentForm(const std::string& chatID, const std::string& caption, const std::string& filename,
                           const std::string& mime, std::string_view bytes) {
  MultipartForm form;
  form.field("chat_id", chatID);
  // An empty caption leaves the field out instead of sending it empty.
  if (!caption.empty()) form.field("caption", caption);
  form.file("document", filename, mime, bytes);
  return form;
}

MultipartForm voiceForm(const std::string& chatID, long long durationSec, const std::string& filename,
                        std::string_view bytes) {
  MultipartForm form;
  form.field("chat_id", chatID);
  // A duration of zero or less is left out, so the form never states a length that was not
  // measured.
  if (durationSec > 0) form.field("duration", std::to_string(durationSec));
  // The type is fixed, not looked up by extension, so the bytes should be Ogg audio already;
  // deliverVoiceToTelegram passes the file through prepareForTelegramVoice before it gets here.
  form.file("voice", filename, "audio/ogg", bytes);
  return form;
}

void sendDocumentToTelegram(const std::string& token, const std::string& chatID, const std::string& path,
                            const std::string& caption) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("open file: open " + path + ": " + base::errnoText(errno));
  std::ostringstream buf;
  // The form is one string, so the whole file is held in memory, and for a moment more than once.
  // Copying an empty file sets the fail state of buf, which is not tested, so such a file goes out
  // as an empty part.
  buf << in.rdbuf();
  if (in.bad()) throw Error("copy file: read " + path + ": input/output error");
  MultipartForm form = documentForm(chatID, caption, fs::path(path).filename().string(), resolveSendFileMIME(path), buf.str());
  postToBot(token, "sendDocument", form, std::chrono::seconds(60));
}

void sendVoiceToTelegram(const std::string& token, const std::string& chatID, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("open audio: open " + path + ": " + base::errnoText(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw Error("copy audio: read " + path + ": input/output error");
  MultipartForm form = voiceForm(chatID, probeAudioDurationSec(path), fs::path(path).filename().string(), buf.str());
  postToBot(token, "sendVoice", form, std::chrono::seconds(30));
}

void deliverFileToTelegram(const std::string& path, const std::string& caption) {
  auto home = identity::homeDir();
  if (!home) throw Error("home dir: $HOME is not defined");
  const std::string token = openclaw::readBotToken(*home);
  const std::string chat = envTrimmed("VANDU_TELEGRAM_CHAT_ID");
  // Both values are checked before the file is opened, the token first, so with neither set the
  // error is about the token.
  if (token.empty()) throw Error(kNoToken);
  if (chat.empty()) throw Error(kNoChat);
  sendDocumentToTelegram(token, chat, path, caption);
}

void deliverVoiceToTelegram(const std::string& path, const NoteFunc& note) {
  auto home = identity::homeDir();
  if (!home) throw Error("home dir: $HOME is not defined");
  const std::string token = openclaw::readBotToken(*home);
  const std::string chat = envTrimmed("VANDU_TELEGRAM_CHAT_ID");
  // Preparation comes before the token and chat checks, so if it throws, that error is the one
  // reported even when the token is missing too.
  const std::string prepared = prepareForTelegramVoice(path, note);
  // Removes the prepared file on every way out, including the throws below. Equal paths mean that
  // the caller's own file is being sent, and that one must not be deleted. It is declared after
  // prepared and so destroyed before it, which keeps the references valid.
  struct Cleanup {
    const std::string& p;
    const std::string& orig;
    ~Cleanup() {
      if (p != orig) ::unlink(p.c_str());
    }
  } cleanup{prepared, path};
  if (token.empty()) throw Error(kNoToken);
  if (chat.empty()) throw Error(kNoChat);
  sendVoiceToTelegram(token, chat, prepared);
}

// ---- MIME -----------------------------------------------------------------------------------------

std::string resolveSendFileMIME(const std::string& path, const std::string& mimeTypesFile) {
  // The search is limited to the last path component, so a dot in a folder name does not count.
  // The last dot decides: "a.tar.gz" is looked up as "gz", and a name ending in a dot gets the
  // general type.
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  const std::string ext = base::toLower(name.substr(dot + 1));
  if (ext.empty()) return "application/octet-stream";
  auto text = base::tryReadFile(mimeTypesFile);
  if (!text) return "application/octet-stream";
  std::istringstream lines(*text);
  std::string line, found = "application/octet-stream";
  // Later lines override earlier ones, as the system's own readers of the table do.
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    // A table line is a type followed by its extensions, such as "text/plain txt log". Lines left
    // blank after the comment is cut off give no type and are skipped.
    std::istringstream words(line);
    std::string type, word;
    if (!(words >> type)) continue;
    while (words >> word) {
      if (base::toLower(word) != ext) continue;
      found = type;
      // Text types get a charset unless the table names one: "txt" under text/plain gives
      // "text/plain; charset=utf-8", while application/pdf is returned unchanged.
      if (type.rfind("text/", 0) == 0 && type.find("charset=") == std::string::npos) found += "; charset=utf-8";
    }
  }
  return found;
}

TargetsDelivered deliverToTargets(const std::vector<std::string>& targets, const TargetDelivery& how) {
  TargetsDelivered result;
  // Puts the target's name before the error and stores the result, once: later failures are
  // dropped here and reach the caller only through how.record.
  auto keep = [&](const char* target, std::exception_ptr e) {
    if (result.FirstFailure) return;
    try {
      wrapError(target, e);
    } catch (...) {
      result.FirstFailure = std::current_exception();
    }
  };
  for (const auto& target : targets) {
    // Every name other than "telegram" is served by the web chat, so the list should come from the
    // resolve functions above. A name listed twice is delivered twice.
    const bool telegram = target == "telegram";
    VanduChatDelivery outcome;
    if (telegram) {
      try {
        how.toTelegram();
      } catch (...) {
        outcome.error = std::current_exception();
      }
    } else {
      // Not guarded as the Telegram call is: this callback is expected to put its failure into the
      // outcome, and an exception from it would end the loop before the remaining targets.
      outcome = how.toVanduChat();
    }
    // Called for successes as well as failures, and before the target's name is added, so the
    // recorder sees the plain error. For Telegram the outcome carries no address.
    if (how.record) how.record(telegram ? "telegram" : "vanduchat", outcome);
    if (outcome.error) {
      keep(telegram ? "telegram" : "vanduchat", outcome.error);
    } else {
      // With both targets and only Telegram failing, Delivered is 1 and FirstFailure is set, which
      // lets the caller tell a partial delivery from a total failure.
      ++result.Delivered;
    }
  }
  return result;
}

}  // namespace vandu::chat
