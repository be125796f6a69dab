// `vandu send-file`, `send-image` and `send-voice`: the agent puts a local file in front of its
// user, in the web chat, on Telegram or both. Each checks the file, delivers it (chat/delivery),
// writes chat events into the event log and prints a short result; with --silent a delivery
// failure is only reported on standard error and the command still succeeds.
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/chat_relay.hpp"
#include "api/uploads.hpp"
#include "base/fs.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "chat/delivery.hpp"
#include "chat/session_key.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/print.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

namespace {

// Sends a local file to the user by one of two paths. Files and voice messages share runSend,
// which resolves the targets, supplies one delivery callback per target plus a recorder, and lets
// chat::deliverToTargets run them. Images go through runSendImage, which uploads first and then
// relays a chat message that embeds the returned address. Both paths check that the file exists,
// measure their duration from the same injected clock and write events for failure and success.
// The three commands fill the same options record, each through the flags it offers.
struct sendOptions {
  std::string caption;
  std::string session;
  std::string target = "auto";
  std::string channel;
  bool silent = false;
};

// Shared by send-file and send-voice, so the two describe the target in the same words; send-image
// offers no such flag.
const char* kTargetHelp =
    "Where to deliver: auto|vanduchat|telegram|both. auto picks telegram when $VANDU_TELEGRAM_CHAT_ID is set, "
    "otherwise vanduchat.";

// Selects the target resolver, the delivery functions, the event names and the wording inside
// runSend.
enum class Kind { File, Voice };

void runSend(RunContext& ctx, Kind kind, const std::string& path, const sendOptions& o);
void runSendImage(RunContext& ctx, const std::string& path, const sendOptions& o);

}  // namespace

cli::CommandPtr newSendFileCmd() {
  // The flags keep raw pointers into this record while the run callback co-owns it, so the
  // pointers stay valid for as long as the command keeps its callback.
  auto o = std::make_shared<sendOptions>();
  auto cmd = cli::Command::make({
      .use = "send-file <file>",
      .short_ = "Upload a file and deliver it to the user as a downloadable attachment",
      .long_ = "Upload a local file to vandu storage and deliver it to the user as a downloadable attachment.\n\n"
               "VanduChat (the web chat) is the default target. With --target telegram (or automatically when\n"
               "$VANDU_TELEGRAM_CHAT_ID is set) the file goes to the user's Telegram chat as a native document.\n\n"
               "This is the building block of the vandu-send-file skill: the agent writes the requested file to\n"
               "/tmp/<name>.<ext> and calls this command.",
      .example = "  vandu send-file /tmp/report.md\n"
                 "  vandu send-file /tmp/report.pdf --caption \"Here is the quarterly report\"\n"
                 "  vandu send-file /tmp/data.csv --target both --silent",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runSend(ctx, Kind::File, args[0], *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->caption, "caption", "", "", "Optional caption rendered above the file in chat / as the Telegram caption");
  f.stringVar(&o->session, "session", "", "", "VanduChat session key (rarely needed)");
  f.stringVar(&o->target, "target", "", "auto", kTargetHelp);
  f.boolVar(&o->silent, "silent", "", false, "Don't fail on errors (fire-and-forget)");
  return cmd;
}

cli::CommandPtr newSendImageCmd() {
  // No target flag is registered here, so target stays "auto", and runSendImage does not read it.
  auto o = std::make_shared<sendOptions>();
  auto cmd = cli::Command::make({
      .use = "send-image <file>",
      .short_ = "Upload an image file and send it as an AI message",
      .long_ = "Upload a local image and deliver it as an AI chat message that embeds the image; the browser\n"
               "renders it with its Markdown image renderer. The web-chat plugin uses this for images the agent\n"
               "generates.",
      .example = "  vandu send-image /tmp/chart.png\n"
                 "  vandu send-image /tmp/chart.png --caption \"Monthly revenue\" --session p_sales --silent",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runSendImage(ctx, args[0], *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->channel, "channel", "", "", "Channel ID (default: vanduchat)");
  f.stringVar(&o->session, "session", "", "", "Session key");
  f.stringVar(&o->caption, "caption", "", "", "Optional caption text rendered above the image");
  f.boolVar(&o->silent, "silent", "", false, "Don't fail on errors (fire-and-forget)");
  return cmd;
}

cli::CommandPtr newSendVoiceCmd() {
  // No caption flag is registered here, and the voice deliveries take no caption.
  auto o = std::make_shared<sendOptions>();
  auto cmd = cli::Command::make({
      .use = "send-voice <file>",
      .short_ = "Upload an audio file and send it as a voice message",
      .long_ = "Upload a local audio file as a playable voice message: to VanduChat (the web chat) by default,\n"
               "and as a native Telegram voice bubble with the Telegram target. The web-chat plugin uses this\n"
               "for audio; speech from text is the business of `vandu tts`.",
      .example = "  vandu send-voice /tmp/note.mp3\n"
                 "  vandu send-voice /tmp/note.ogg --target telegram\n"
                 "  vandu send-voice /tmp/note.mp3 --target both --silent",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runSend(ctx, Kind::Voice, args[0], *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->channel, "channel", "", "",
              "VanduChat channel ID (default: vanduchat). Ignored for telegram target.");
  f.stringVar(&o->session, "session", "", "", "Session key (VanduChat target only)");
  f.stringVar(&o->target, "target", "", "auto", kTargetHelp);
  f.boolVar(&o->silent, "silent", "", false, "Don't fail on errors (fire-and-forget)");
  return cmd;
}

namespace {

// Works on the steady clock, so a change of the system time cannot distort a duration. The cast
// cuts fractions off: 1.9 ms becomes 1.
long long msSince(std::chrono::steady_clock::time_point start, const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// Builds the callbacks for both targets whatever was asked for; the resolved target list, passed
// beside them, says which are wanted.
void runSend(RunContext& ctx, Kind kind, const std::string& path, const sendOptions& o) {
  // This check and the target resolution run outside the silent handling below, so a missing file
  // is an error even with --silent.
  if (!base::pathExists(path)) throw Error("file not found: " + path);
  const auto targets = kind == Kind::File ? chat::resolveFileTargets(o.target) : chat::resolveVoiceTargets(o.target);
  const std::string& domain = ctx.domain;
  const auto start = ctx.clock.now();
  const std::string channel = o.channel.empty() ? "vanduchat" : o.channel;
  const std::string prefix = kind == Kind::File ? "file" : "voice";
  // Gives the Telegram voice delivery a way to print remarks on standard error, which keeps them
  // out of the command's normal output.
  auto note = [&](const std::string& line) { ctx.io.err() << line << "\n"; };

  chat::TargetDelivery how;
  how.toTelegram = [&] {
    output::SpinWhile(ctx.io, "Sending to Telegram", [&] {
      if (kind == Kind::File) chat::deliverFileToTelegram(path, o.caption);
      else chat::deliverVoiceToTelegram(path, note);
    });
  };
  // SpinWhile hands back what its callback returns, so the delivery result, with its url, reaches
  // the caller through both lambdas.
  how.toVanduChat = [&] {
    return output::SpinWhile(ctx.io, "Uploading", [&] {
      return kind == Kind::File ? chat::deliverFileToVanduChat(*ctx.client, path, o.caption, domain, o.session)
                                : chat::deliverVoiceToVanduChat(*ctx.client, path, domain, o.session);
    });
  };
  // Builds the event name from kind, target and outcome: a file that failed on Telegram gives
  // "file_telegram_failed", a voice message that reached the web chat gives
  // "voice_vanduchat_sent".
  how.record = [&](const std::string& target, const chat::VanduChatDelivery& d) {
    nlohmann::json data = {{"file", path}};
    // The url is taken only from a web chat delivery; a Telegram delivery returns nothing here
    // that could be logged.
    if (target == "vanduchat") {
      data["url"] = d.url;
      if (kind == Kind::Voice) data["channel"] = channel;
    }
    if (d.error) {
      data["error"] = errorText(d.error);
      chat::logChatEvent(prefix + "_" + target + "_failed", "error", data);
    } else {
      chat::logChatEvent(prefix + "_" + target + "_sent", "info", data);
    }
  };
  // A failed target does not have to end the command: the result holds the number that succeeded
  // and the first failure, and the code below decides from these two.
  const chat::TargetsDelivered sent = chat::deliverToTargets(targets, how);
  const int delivered = sent.Delivered;
  const std::exception_ptr firstFailure = sent.FirstFailure;

  const std::string joined = fmt::format("{}", fmt::join(targets, "+"));
  const std::string cmdName = kind == Kind::File ? "send-file" : "send-voice";
  // One success is enough. With two targets and one failure, delivered is 1, so the command
  // succeeds and the failure is shown as a warning. With --silent neither line is printed.
  if (delivered > 0) {
    chat::logChatEvent(kind == Kind::File ? "send_file_done" : "send_voice_done", "info",
                       {{"delivered", delivered}, {"duration_ms", msSince(start, ctx.clock)}});
    if (o.silent) return;
    output::Success(ctx.io, (kind == Kind::File ? "File sent to " : "Voice message sent to ") + joined);
    if (firstFailure) ctx.io.err() << "warning: " << errorText(firstFailure) << "\n";
    return;
  }
  // Reached only when nothing was delivered. Rethrowing keeps the original exception and its type.
  // It needs a non-null FirstFailure, so deliverToTargets must supply one whenever Delivered is 0.
  if (!o.silent) std::rethrow_exception(firstFailure);
  ctx.io.err() << cmdName << ": " << errorText(firstFailure) << "\n";
}

// Works in two stages, upload and relay, each with its own event and error prefix, so the log
// shows which one failed.
void runSendImage(RunContext& ctx, const std::string& path, const sendOptions& o) {
  if (!base::pathExists(path)) throw Error("file not found: " + path);
  const std::string& domain = ctx.domain;
  const auto start = ctx.clock.now();
  std::string url;
  try {
    url = output::SpinWhile(ctx.io, "Uploading", [&] { return api::PostImageUpload(*ctx.client, path, domain).URL; });
    // An answer without an address would post an image that shows nothing.
    if (base::trimSpace(url).empty()) throw Error("the service's answer has no url");
  } catch (...) {
    // Catches everything, including the empty address error thrown just above, so both cases are
    // logged and wrapped alike. The exception is kept as a pointer because it is used three times:
    // for the log, the silent message and the wrapped error.
    auto err = std::current_exception();
    chat::logChatEvent("image_upload_failed", "error", {{"error", errorText(err)}, {"file", path}});
    // Returning here skips the relay, which would have no address to embed.
    if (o.silent) {
      ctx.io.err() << "send-image: " << errorText(err) << "\n";
      return;
    }
    // Must throw: the code after this block relies on a usable url.
    wrapError("upload failed", err);
  }
  std::string content = fmt::format("![generated image]({})", url);
  // The caption is trimmed, and the blank line makes it a Markdown paragraph of its own. The
  // caption " Sales " gives "Sales", an empty line and then the image; a caption of spaces only
  // adds nothing.
  if (auto cap = base::trimSpace(o.caption); !cap.empty()) content = std::string(cap) + "\n\n" + content;
  const std::string channel = o.channel.empty() ? "vanduchat" : o.channel;

  api::ChatRelayPayload p;
  p.Role = "ai";
  p.Content = content;
  p.ChannelID = channel;
  p.SessionKey = chat::resolveVanduChatSession(o.session);
  p.MessageID = api::GenerateMessageID();
  p.InstanceDomain = domain;
  try {
    // By now the image is uploaded, and a relay failure does not take it back; only the chat
    // message is missing.
    api::PostChatRelayWithEvent(*ctx.client, p, "");
  } catch (...) {
    auto err = std::current_exception();
    chat::logChatEvent("image_relay_failed", "error", {{"error", errorText(err)}, {"channel", channel}});
    if (o.silent) {
      ctx.io.err() << "send-image: " << errorText(err) << "\n";
      return;
    }
    wrapError("relay failed", err);
  }
  // The duration covers both stages, since start was taken before the upload.
  chat::logChatEvent("image_sent", "info", {{"channel", channel}, {"duration_ms", msSince(start, ctx.clock)}});
  if (!o.silent) output::Success(ctx.io, "Image sent");
}

}  // namespace

}  // namespace vandu::commands
