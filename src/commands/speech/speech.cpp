// `vandu stt` and `vandu tts`: speech through the service's AI proxy. stt transcribes an audio
// file (the web-chat plugin reads its -o json form); tts turns text into a voice message and
// delivers it to the web chat, Telegram or both. Both write chat events into the event log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/audio.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "chat/delivery.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/json.hpp"
#include "output/print.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

namespace {

// Holds the stt flag values. Both strings start empty and go to the transcription request as they
// are, so an empty one means the flag was not given.
struct sttOptions {
  std::string language;
  std::string prompt;
};

// Holds the tts flag values. The defaults for voice, model and target are written again where
// newTTSCmd registers the flags, so a change to one has to be made in both places.
struct ttsOptions {
  std::string voice = "alloy";
  std::string model = "tts-1";
  std::string language;
  std::string instructions;
  // Stays 0 when --speed is not given, and runTTS copies it into the request as it is.
  double speed = 0;
  std::string channel;
  std::string session;
  std::string target = "auto";
  bool silent = false;
};

// Declared ahead because the run lambdas below call these two functions, whose bodies come later
// in a reopened unnamed namespace of the same file.
void runSTT(RunContext& ctx, const std::string& path, const sttOptions& o);
void runTTS(RunContext& ctx, const cli::Args& args, const ttsOptions& o);

// Takes the run's clock instead of reading steady_clock directly, so `start` must come from that
// same clock. The cast drops fractions: 1999 microseconds give 1.
long long msSince(std::chrono::steady_clock::time_point start, const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

}  // namespace

cli::CommandPtr newSTTCmd() {
  // Shared ownership matters here: the flags keep raw pointers into this object and the run lambda
  // holds a copy of the pointer, so the options outlive this function and are still there when the
  // command runs.
  auto o = std::make_shared<sttOptions>();
  auto cmd = cli::Command::make({
      .use = "stt <audio-file>",
      .short_ = "Transcribe an audio file to text",
      .long_ = "Convert speech to text through the Vandu AI transcription endpoint (Whisper).\n\n"
               "Supports mp3, ogg, opus, wav, webm, flac, m4a and mp4 files of up to 25 MB.",
      .example = "  vandu stt recording.mp3\n"
                 "  vandu stt voice-note.ogg --language de\n"
                 "  vandu stt meeting.m4a --prompt \"Quarterly planning call about the product roadmap\"",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runSTT(ctx, args[0], *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->language, "language", "", "", "Language hint (ISO 639-1, e.g. en, de, fr)");
  f.stringVar(&o->prompt, "prompt", "", "", "Context hint to improve transcription accuracy");
  return cmd;
}

cli::CommandPtr newTTSCmd() {
  // Same arrangement as in newSTTCmd: the flags write through raw pointers, and the run lambda's
  // copy of the shared pointer keeps their targets alive.
  auto o = std::make_shared<ttsOptions>();
  auto cmd = cli::Command::make({
      .use = "tts [text]",
      .short_ = "Generate a voice message from text",
      .long_ = "Convert text to speech and send it as a playable voice message.\n\n"
               "Delivered to VanduChat (the web chat) by default; with --target=telegram, or automatically when\n"
               "$VANDU_TELEGRAM_CHAT_ID is set, it goes to Telegram as a native voice bubble through the Bot API.\n"
               "The text comes as the argument or through standard input.",
      .example = "  vandu tts \"Good morning! Here is your summary.\"\n"
                 "  vandu tts \"Hello\" --voice nova\n"
                 "  vandu tts \"Your build finished\" --target telegram --voice shimmer\n"
                 "  vandu tts \"Slow and clear\" --speed 0.85\n"
                 "  vandu tts \"Welcome back\" --model gpt-4o-mini-tts --instructions \"calm, warm, slightly slower\"\n"
                 "  echo \"Long text\" | vandu tts --target both",
      .args = cli::MaximumNArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runTTS(ctx, args, *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->voice, "voice", "", "alloy", "Voice: alloy, echo, fable, onyx, nova, shimmer");
  f.stringVar(&o->model, "model", "", "tts-1", "Model: tts-1, tts-1-hd, gpt-4o-mini-tts (needed for --instructions steering)");
  f.stringVar(&o->language, "language", "", "", "Language for speech output (e.g. German, French)");
  f.stringVar(&o->instructions, "instructions", "", "",
              "Free-form persona/character/accent/pacing steering, e.g. \"calm, warm, slightly slower\" (honoured by "
              "gpt-4o-mini-tts)");
  f.float64Var(&o->speed, "speed", "", 0, "Playback speed 0.25-4.0 (default 1.0; tts-1/tts-1-hd only)");
  f.stringVar(&o->channel, "channel", "", "", "VanduChat channel ID (default: vanduchat). Ignored for telegram target.");
  f.stringVar(&o->session, "session", "", "", "Session key (VanduChat target only)");
  f.stringVar(&o->target, "target", "", "auto",
              "Where to deliver: auto|vanduchat|telegram|both. auto picks telegram when $VANDU_TELEGRAM_CHAT_ID is "
              "set, otherwise vanduchat.");
  f.boolVar(&o->silent, "silent", "", false, "Don't fail on errors (fire-and-forget)");
  return cmd;
}

namespace {

void runSTT(RunContext& ctx, const std::string& path, const sttOptions& o) {
  const auto start = ctx.clock.now();
  api::TranscriptionResponse resp;
  try {
    // Wraps the request so that both output modes below share one call, with or without the
    // spinner. An exception from either way lands in the same catch.
    auto call = [&] { return api::PostTranscription(*ctx.client, path, o.language, o.prompt); };
    // Under -o json standard output carries the JSON alone, so no spinner.
    resp = ctx.json ? call() : output::SpinWhile(ctx.io, "Transcribing", call);
  } catch (...) {
    // The failure is logged before it is wrapped, so the event carries the original error text.
    // The code after the catch takes the response as valid, so it relies on wrapError not
    // returning.
    auto err = std::current_exception();
    chat::logChatEvent("stt_failed", "error", {{"error", errorText(err)}, {"file", path}, {"language", o.language}});
    wrapError("transcription failed", err);
  }
  // Records the length of the transcript and not its text. The length counts bytes, so a UTF-8 "é"
  // adds 2.
  chat::logChatEvent("stt_ok", "info",
                     {{"file", path}, {"text_len", resp.Text.size()}, {"duration_ms", msSince(start, ctx.clock)}});
  if (ctx.json) {
    output::PrintJSON(ctx.io, resp);
    return;
  }
  ctx.io.out() << resp.Text << "\n";
}

// The steering text: "Speak in <language>." and the trimmed instructions, or the instructions
// alone.
std::string steeringText(const std::string& language, const std::string& instructions) {
  // Trimmed first, so instructions made only of blanks count as none. With language "German" and
  // instructions " calm " the result is "Speak in German. calm"; with both empty it is an empty
  // string.
  std::string instr(base::trimSpace(instructions));
  if (language.empty()) return instr;
  std::string out = "Speak in " + language + ".";
  if (!instr.empty()) out += " " + instr;
  return out;
}

// A new owner-only file "vandu-tts-XXXXXX<ext>" in the temporary folder.
std::string createTempAudio(const std::string& ext) {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one and gives /tmp; otherwise the file would land in
  // the root folder.
  std::string pattern = std::string((t && *t) ? t : "/tmp") + "/vandu-tts-XXXXXX" + ext;
  // mkstemps overwrites the six X characters in place and needs a terminated string, hence a
  // writable copy with its own zero byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The suffix length tells mkstemps where the X characters end: for ".ogg" it is 4, so the
  // extension survives in the final name.
  int fd = ::mkstemps(buf.data(), static_cast<int>(ext.size()));
  if (fd < 0) throw Error("create temp file: " + base::errnoText(errno));
  ::close(fd);
  return buf.data();
}

// Works in a fixed order: text, targets, audio format, speech request, temporary file, delivery.
// The targets come before the request because they decide which format is asked for.
void runTTS(RunContext& ctx, const cli::Args& args, const ttsOptions& o) {
  std::string text;
  if (!args.empty()) {
    text = args[0];
  } else if (stdinIsPiped()) {
    std::ostringstream buf;
    // With empty input this inserts nothing and sets the fail bit on `buf` only; the text stays
    // empty and is refused below.
    buf << ctx.io.in().rdbuf();
    if (ctx.io.in().bad()) throw Error("read stdin: read error");
    text = std::string(base::trimSpace(buf.str()));
  }
  if (text.empty()) throw Error("text is required (use argument or pipe via stdin)");
  const auto targets = chat::resolveVoiceTargets(o.target);
  bool telegram = false;
  // One telegram entry is enough. There is a single audio file for all targets, so with both of
  // them the web chat also gets the opus file.
  for (const auto& t : targets) telegram = telegram || t == "telegram";
  const std::string format = telegram ? "opus" : "mp3";
  const std::string ext = telegram ? ".ogg" : ".mp3";
  const std::string& domain = ctx.domain;

  api::TTSSpeechRequest req;
  req.Input = text;
  req.Model = o.model;
  req.Voice = o.voice;
  req.ResponseFormat = format;
  req.Instructions = steeringText(o.language, o.instructions);
  req.Speed = o.speed;

  const auto start = ctx.clock.now();
  std::string audio;
  try {
    audio = output::SpinWhile(ctx.io, "Generating speech", [&] { return api::PostTTSSpeech(*ctx.client, req); });
  } catch (...) {
    // Logged even under --silent. In that mode the error becomes one line on standard error and
    // the function returns normally; otherwise it is wrapped and the command fails.
    auto err = std::current_exception();
    chat::logChatEvent("voice_tts_failed", "error",
                       {{"error", errorText(err)}, {"voice", o.voice}, {"model", o.model}, {"format", format},
                        {"text_len", text.size()}});
    if (o.silent) {
      ctx.io.err() << "tts: " << errorText(err) << "\n";
      return;
    }
    wrapError("TTS failed", err);
  }
  chat::logChatEvent("voice_tts_ok", "info",
                     {{"voice", o.voice}, {"model", o.model}, {"format", format}, {"text_len", text.size()},
                      {"audio_bytes", audio.size()}, {"duration_ms", msSince(start, ctx.clock)}});

  const std::string file = createTempAudio(ext);
  // Deletes the temporary file on every way out of the function, exceptions included. It is set up
  // before the write so a failed write leaves nothing behind, and it only refers to `file`, which
  // must be declared first to outlive it.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{file};
  {
    // The inner block closes the descriptor before delivery, which opens the audio by its path.
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    // `err` is 0 on success and otherwise an errno value, taken right after a failed open before
    // another call can change it.
    int err = fd.get() < 0 ? errno : base::writeAll(fd.get(), audio);
    if (err != 0) throw Error("write audio: write " + file + ": " + base::errnoText(err));
  }

  const std::string channel = o.channel.empty() ? "vanduchat" : o.channel;
  auto note = [&](const std::string& line) { ctx.io.err() << line << "\n"; };
  // The callbacks capture locals by reference and use the temporary file, so they may run only
  // while this function is active.
  chat::TargetDelivery how;
  how.toTelegram = [&] { chat::deliverVoiceToTelegram(file, note); };
  how.toVanduChat = [&] { return chat::deliverVoiceToVanduChat(*ctx.client, file, domain, o.session); };
  // Logs one event per outcome, where a set `d.error` means failure. Any target other than
  // "telegram" is logged as web chat, and only those events carry the URL.
  how.record = [&](const std::string& target, const chat::VanduChatDelivery& d) {
    if (target == "telegram") {
      if (d.error) {
        chat::logChatEvent("voice_telegram_failed", "error",
                           {{"voice", o.voice}, {"format", format}, {"error", errorText(d.error)}});
      } else {
        chat::logChatEvent("voice_telegram_sent", "info", {{"voice", o.voice}, {"format", format}});
      }
    } else if (d.error) {
      chat::logChatEvent("voice_vanduchat_failed", "error",
                         {{"voice", o.voice}, {"channel", channel}, {"url", d.url}, {"error", errorText(d.error)}});
    } else {
      chat::logChatEvent("voice_vanduchat_sent", "info", {{"voice", o.voice}, {"channel", channel}, {"url", d.url}});
    }
  };
  const chat::TargetsDelivered sent = chat::deliverToTargets(targets, how);
  const int delivered = sent.Delivered;
  const std::exception_ptr firstFailure = sent.FirstFailure;
  // One successful target makes the command succeed. If "both" reaches one and fails on the other,
  // the failure is shown as a warning, or left to the event log under --silent.
  if (delivered > 0) {
    if (o.silent) return;
    output::Success(ctx.io, fmt::format("Voice message sent to {} (voice: {})", fmt::join(targets, "+"), o.voice));
    if (firstFailure) ctx.io.err() << "warning: " << errorText(firstFailure) << "\n";
    return;
  }
  // Reached only when nothing was delivered. Rethrowing needs a non-null pointer, so this depends
  // on deliverToTargets supplying a failure whenever its count is 0.
  if (!o.silent) std::rethrow_exception(firstFailure);
  ctx.io.err() << "tts: " << errorText(firstFailure) << "\n";
}

}  // namespace

}  // namespace vandu::commands
