// The Telegram and speech children of `vandu setup`:
//   setup telegram [instance]      connects or disconnects a bot through the service API;
//   setup telegram-channel         the on-instance counterpart: OpenClaw's Telegram channel;
//   setup transcription …          speech-to-text and text-to-speech on or off, locally on an
//                                  instance or remotely through the service's remote exec.
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "chat/delivery.hpp"
#include "chat/patterns.hpp"
#include "commands/commands.hpp"
#include "commands/instance/remote_exec.hpp"
#include "commands/root.hpp"
#include "commands/setup/setup.hpp"
#include "commands/setup/setup_chat.hpp"
#include "gate/approval.hpp"
#include "host/systemd.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/telegram_channel.hpp"
#include "openclaw/transcription.hpp"
#include "openclaw/transcription_setup.hpp"
#include "output/json.hpp"
#include "output/print.hpp"
#include "output/spinner.hpp"
#include "output/style.hpp"

namespace vandu::commands {

namespace {

// Runs the Telegram and audio subcommands, each of which may act on this machine or on an instance
// reached through the service. A command builder stores its flags in a shared options object, and
// its run action creates a context and passes both to a runner. The Telegram runners check the
// token before they connect anything: one then calls the API, the other performs local steps and
// logs them. The audio commands share one runner, which picks a local or remote target, lets the
// openclaw functions do the work on it and prints what they return. Errors travel as exceptions,
// while JSON mode replaces the readable text.
struct setupTelegramOptions {
  // The value "-" means standard input only to `setup telegram-channel`; `setup telegram` checks
  // it against the token pattern like any other text.
  std::string token;
  std::string tokenFile;  // setup telegram-channel only
  bool disconnect = false;
};

// Declared ahead because the command builders below call the runners, whose bodies stand in a
// later unnamed namespace.
void runSetupTelegram(RunContext& ctx, const cli::Args& args, const setupTelegramOptions& o);
void runSetupTelegramChannel(RunContext& ctx, const setupTelegramOptions& o);

std::string invalidTokenMessage() {
  return std::string("invalid token format — expected something like: ") + kTelegramExampleToken;
}

}  // namespace

// ---- setup telegram -------------------------------------------------------------------------------

cli::CommandPtr newSetupTelegramCmd() {
  // The flags write into this object after the builder returns, and the run action's copy of the
  // pointer keeps it alive until then.
  auto o = std::make_shared<setupTelegramOptions>();
  auto cmd = cli::Command::make({
      .use = "telegram [instance-name]",
      .short_ = "Connect or disconnect a Telegram bot",
      .long_ = "Walks you through creating a Telegram bot with @BotFather and connects it to your instance.\n"
               "Afterwards you chat with your agent through Telegram.\n\n"
               "--disconnect removes Telegram from an instance. The instance name is optional when you have\n"
               "only one instance.",
      .example = "  vandu setup telegram\n"
                 "  vandu setup telegram my-instance\n"
                 "  vandu setup telegram my-instance --token 864209753:Qm7T...\n"
                 "  vandu setup telegram my-instance --disconnect",
      .args = cli::MaximumNArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runSetupTelegram(ctx, args, *o);
      },
  });
  cmd->flags().stringVar(&o->token, "token", "", "", "Telegram bot token (non-interactive)");
  cmd->flags().boolVar(&o->disconnect, "disconnect", "", false, "Disconnect Telegram from this instance");
  return cmd;
}

namespace {

// The progress text goes to standard error and is left without a line break; success and failure
// each end that line before anything else is printed. JSON mode writes no progress, and a failed
// call is rethrown unchanged, so the exit code still follows the API's answer.
void runDisconnectTelegram(RunContext& ctx, const std::string& instanceID, const std::string& instanceName) {
  auto& err = ctx.io.err();
  if (!ctx.json) err << "Disconnecting Telegram... " << std::flush;
  try {
    api::DisconnectTelegram(*ctx.client, instanceID);
  } catch (...) {
    if (!ctx.json) err << "\n";
    throw;
  }
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, R"({"success":true})");
    return;
  }
  err << "\n";
  output::Success(ctx.io, "Telegram disconnected from " + instanceName);
}

// Settles the instance, requires it to be running, then either disconnects or obtains a token,
// checks it and sends it. The state check comes before the branch, so a stopped instance is
// refused for --disconnect as well, and no one is asked for a token that could not be used.
void runSetupTelegram(RunContext& ctx, const cli::Args& args, const setupTelegramOptions& o) {
  const std::string id = resolveSetupInstance(ctx, args);
  api::Instance inst;
  try {
    inst = api::GetInstance(*ctx.client, id);
  } catch (...) {
    wrapError("failed to get instance", std::current_exception());
  }
  if (inst.Status != "running") {
    throw Error(fmt::format("instance {} is {} — it must be running", base::quote(inst.Name), inst.Status));
  }
  if (o.disconnect) {
    // The id from the lookup is preferred; if the answer carries none, the id used for the lookup
    // serves instead. The connect call below follows the same rule.
    runDisconnectTelegram(ctx, inst.ID.empty() ? id : inst.ID, inst.Name);
    return;
  }
  std::string token = o.token;
  if (token.empty()) {
    // Prompting would put the instructions on standard output, where a JSON reader expects a
    // single object, so this mode demands the flag.
    if (ctx.json) throw Error("--token is required in JSON output mode");
    token = promptForToken(ctx);
  }
  // Applies to a flag value and a pasted one alike. Only the pasted one has been trimmed, so a
  // flag value is tested exactly as given.
  if (!chat::telegramTokenRegex().matches(token)) throw Error(invalidTokenMessage());

  auto& err = ctx.io.err();
  if (!ctx.json) err << "Connecting Telegram... " << std::flush;
  api::SetupTelegramResponse resp;
  try {
    resp = api::SetupTelegram(*ctx.client, inst.ID.empty() ? id : inst.ID, api::SetupTelegramRequest{token});
  } catch (...) {
    if (!ctx.json) err << "\n";
    throw;
  }
  // A 2xx answer that says it did not work is a failure, not "connected".
  if (!resp.Success || !resp.Error.empty()) {
    if (!ctx.json) err << "\n";
    // Success alone is not enough: an answer with Success true and Error "bot in use" also ends
    // here as "Telegram setup failed: bot in use". The fixed text fills in when the service gives
    // no reason.
    throw Error("Telegram setup failed: " + (resp.Error.empty() ? std::string("the service reported no success") : resp.Error));
  }
  if (ctx.json) {
    // The object holds the outcome and the bot's name; the token is not repeated in the output.
    output::PrintJSON(ctx.io, nlohmann::json{{"success", resp.Success}, {"bot_username", resp.BotUsername}});
    return;
  }
  err << "\n";
  output::Success(ctx.io, "Telegram connected!");
  auto& out = ctx.io.out();
  // The bot name comes from the service's answer, so both places pass it through OutsideText
  // instead of writing it raw.
  out << "\n"
      << "Your bot: @" << output::OutsideText(ctx.io, resp.BotUsername) << "\n"
      << "\n"
      << "Now open Telegram and send a message to @" << output::OutsideText(ctx.io, resp.BotUsername)
      << " to start chatting.\n"
      << "Your Vandu will respond through this bot.\n";
}

}  // namespace

// ---- setup telegram-channel -----------------------------------------------------------------------

cli::CommandPtr newSetupTelegramChannelCmd() {
  auto o = std::make_shared<setupTelegramOptions>();
  auto cmd = cli::Command::make({
      .use = "telegram-channel",
      .short_ = "Install, configure, or disconnect Telegram on this VM",
      .long_ = "Installs the Telegram plugin and configures the channel with the given bot token.\n"
               "--disconnect removes the channel and clears the bot token from .env.\n\n"
               "This runs locally on the machine, not through the API: the vandu service runs it during\n"
               "instance configuration, and it can be run by hand for debugging. Safe to re-run: steps that\n"
               "are already complete are skipped.",
      .run = [o](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runSetupTelegramChannel(ctx, *o);
      },
  });
  cmd->flags().stringVar(&o->token, "token", "", "",
                         "Telegram bot token (required for setup; \"-\" reads it from standard input)");
  cmd->flags().stringVar(&o->tokenFile, "token-file", "", "",
                         "Read the Telegram bot token from this file (keeps it off the command line)");
  cmd->flags().boolVar(&o->disconnect, "disconnect", "", false, "Remove Telegram channel and clear bot token");
  return cmd;
}

namespace {

// Only the status "error" is logged at error level; "ok", "fixed" and "skip" become info, with the
// exact status kept in the fields. The prefix tells set-up events from disconnect events, as step
// names alone might not.
void logSteps(const std::string& prefix, const std::vector<caddy::chatSetupStep>& steps) {
  for (const auto& s : steps) {
    chat::logSetupEvent(prefix + s.Name, s.Status == "error" ? "error" : "info",
                        {{"status", s.Status}, {"detail", s.Detail}});
  }
}

// Gathers what the local steps depend on and throws if either part is absent, so callers use it
// before the first step. The pair is home, then binary; callers unpack two strings by position,
// and a swap would still compile.
std::pair<std::string, std::string> homeAndOpenclaw(const RunContext& ctx) {
  if (ctx.home.empty()) throw Error("get home dir: $HOME is not defined");
  std::string bin = openclaw::findOpenclawBin(ctx.home);
  if (bin.empty()) throw Error("openclaw binary not found — is OpenClaw installed?");
  return {ctx.home, bin};
}

// Disconnecting is handled first and returns, so token options have no effect together with
// --disconnect. Otherwise one token is settled from the flag, a file or standard input, then
// checked, and only then do the four steps start. Each step's outcome is collected in `steps`,
// printed at once and logged together at the end.
void runSetupTelegramChannel(RunContext& ctx, const setupTelegramOptions& o) {
  auto& out = ctx.io.out();
  if (o.disconnect) {
    auto [home, bin] = homeAndOpenclaw(ctx);
    out << "Disconnecting Telegram channel...\n\n";
    std::vector<caddy::chatSetupStep> steps;
    // Flushed so that the header is visible while the step works; printStepStatus then completes
    // the same line.
    out << "  [1/2] Removing Telegram channel (hot-reload, no restart)... " << std::flush;
    steps.push_back(openclaw::removeTelegramChannel(bin, home));
    printStepStatus(ctx.io, steps.back().Name, steps.back().Status, steps.back().Detail);
    out << "  [2/2] Cleaning up .env... " << std::flush;
    steps.push_back(openclaw::clearTelegramEnv(home));
    printStepStatus(ctx.io, steps.back().Name, steps.back().Status, steps.back().Detail);
    out << "\n";
    output::Success(ctx.io, "Telegram channel disconnected");
    logSteps("telegram_channel_disconnect_", steps);
    return;
  }
  // A token on the command line is visible to every account on the machine: --token-file and
  // --token - (standard input) keep it off, and the token never reaches a child's command line.
  std::string token = o.token;
  if (!o.tokenFile.empty()) {
    // Any --token value conflicts with the file, including "-", so there is never a silent choice
    // between two sources.
    if (!token.empty()) throw Error("use either --token or --token-file, not both");
    try {
      token = std::string(base::trimSpace(base::readFile(o.tokenFile)));
    } catch (...) {
      wrapError("read token file", std::current_exception());
    }
    // Checked after trimming, so a file holding only blanks or line breaks counts as empty and
    // gets a message that names the file.
    if (token.empty()) throw Error("token file " + o.tokenFile + " is empty");
  } else if (token == "-") {
    // Only the first line is read, and further input is left alone. Trimming also drops the
    // carriage return of a line that ends in CR LF.
    std::getline(ctx.io.in(), token);
    token = std::string(base::trimSpace(token));
    if (token.empty()) throw Error("no token on standard input");
  }
  if (token.empty()) throw Error("--token is required (or use --disconnect)");
  // A malformed token stops here, before the binary is looked up or any configuration is touched.
  if (!chat::telegramTokenRegex().matches(token)) throw Error(invalidTokenMessage());
  auto [home, bin] = homeAndOpenclaw(ctx);
  const std::string config = openclaw::openclawJsonPath(home);

  out << "Setting up Telegram channel...\n\n";
  std::vector<caddy::chatSetupStep> steps;
  out << "  [1/4] Allowing Telegram plugin... " << std::flush;
  steps.push_back(openclaw::ensureTelegramPluginAllowed(config));
  printStepStatus(ctx.io, steps.back().Name, steps.back().Status, steps.back().Detail);

  out << "  [2/4] Configuring Telegram channel (hot-reload, no restart)... " << std::flush;
  steps.push_back(openclaw::addTelegramChannel(bin, home, token));
  printStepStatus(ctx.io, steps.back().Name, steps.back().Status, steps.back().Detail);
  // A failure here ends the run, so the steps after it never work on a channel that was not added.
  // The other steps print their status and let the run go on.
  if (steps.back().Status == "error") {
    output::Error(ctx.io, "Telegram channel setup failed: " + steps.back().Detail);
    // The readable line is already printed; the exception carries the same detail under a
    // "channels add" prefix and makes the command fail.
    throw Error("channels add: " + steps.back().Detail);
  }

  out << "  [3/4] Disabling raw tool-progress in Telegram... " << std::flush;
  steps.push_back(openclaw::ensureTelegramToolProgressFalse(config));
  printStepStatus(ctx.io, steps.back().Name, steps.back().Status, steps.back().Detail);

  out << "  [4/4] Starting pairing watcher... " << std::flush;
  // The argument order differs from addTelegramChannel: home, token, binary here, against binary,
  // home, token there. All are strings, so a mix-up would compile without complaint.
  steps.push_back(openclaw::spawnPairingWatcher(home, token, bin));
  printStepStatus(ctx.io, steps.back().Name, steps.back().Status, steps.back().Detail);

  out << "\n";
  output::Success(ctx.io, "Telegram channel setup complete");
  logSteps("telegram_channel_setup_", steps);
}

}  // namespace

// ---- setup transcription --------------------------------------------------------------------------

namespace {

// transcriptionOn switches over these values without a default, so a new one needs a case there as
// well as a child command.
enum class Action { Enable, Disable, Status };

void runTranscription(RunContext& ctx, Action action, const cli::Args& args);

// The children differ only in their texts and in the action, which the lambda captures by value
// because the parameter is gone by the time the command runs. At most one argument is allowed, as
// resolveSetupInstance expects.
cli::CommandPtr transcriptionChild(Action action, const char* use, const char* short_, const char* long_,
                                   const char* example) {
  return cli::Command::make({
      .use = use,
      .short_ = short_,
      .long_ = long_,
      .example = example,
      .args = cli::MaximumNArgs(1),
      .run = [action](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runTranscription(ctx, action, args);
      },
  });
}

}  // namespace

cli::CommandPtr newSetupTranscriptionCmd() {
  auto cmd = cli::Command::make({
      .use = "transcription",
      .short_ = "Enable or disable audio features (speech-to-text + text-to-speech)",
      .long_ = "Enabling sets up:\n"
               "  - Speech-to-text: voice messages are transcribed with Whisper through the Vandu AI proxy and\n"
               "    the transcripts are passed to the AI.\n"
               "  - Text-to-speech: the AI can answer with voice through the proxy (compatible with OpenAI's\n"
               "    speech interface).\n\n"
               "Both use the Vandu AI endpoint and count toward your API credits. Disabling stops both.",
  });
  cmd->addCommand(transcriptionChild(
      Action::Enable, "enable [instance-name]", "Enable audio transcription",
      "Configures OpenClaw's media understanding to transcribe inbound voice notes through the Vandu AI\n"
      "transcription endpoint; transcripts are echoed to the chat.\n\n"
      "Without arguments it runs locally on the current machine (no API call, no approval). With an\n"
      "instance name it runs remotely and needs an approval in the browser.",
      "  vandu setup transcription enable\n  vandu setup transcription enable my-instance"));
  cmd->addCommand(transcriptionChild(Action::Disable, "disable [instance-name]", "Disable audio transcription",
                                     "Removes the audio transcription configuration.",
                                     "  vandu setup transcription disable\n"
                                     "  vandu setup transcription disable my-instance"));
  cmd->addCommand(transcriptionChild(Action::Status, "status [instance-name]", "Show audio transcription status",
                                     "Checks whether audio transcription is enabled.",
                                     "  vandu setup transcription status\n"
                                     "  vandu setup transcription status my-instance"));
  return cmd;
}

namespace {

// This machine counts as an instance when openclaw.json exists in the context's home. The file's
// content is not read, and any stat failure, not just a missing file, gives false and so leads to
// the remote route.
bool isLocalInstance(const RunContext& ctx) {
  if (ctx.home.empty()) return false;
  struct stat st {};
  return ::stat(openclaw::openclawJsonPath(ctx.home).c_str(), &st) == 0;
}

// Each step under the spinner, drawn on the run's IO.
openclaw::TranscriptionStepFunc spinStep(const RunContext& ctx) {
  // The lambda refers to the context's IO instead of copying it, so the returned function must not
  // outlive `ctx`. The string that the work produces is handed back to the caller.
  return [&io = ctx.io](const std::string& label, const std::function<std::string()>& work) {
    return output::SpinWhile(io, label, work);
  };
}

// This machine: the scripts run with python3 here.
openclaw::TranscriptionTarget localTarget(const RunContext& ctx) {
  return openclaw::localTranscriptionTarget(chat::logSetupEvent, ctx.clock);
}

// An instance: the scripts run through the remote exec (15 s; the restart 30 s).
openclaw::TranscriptionTarget remoteTarget(RunContext& ctx, const api::Instance& inst) {
  // The closures hold `ctx` by reference but copy the id. The target must therefore be used while
  // the context lives, though it does not depend on `inst` after this function returns.
  openclaw::TranscriptionTarget t;
  t.name = inst.Name;
  t.runScript = [&ctx, id = inst.ID](const openclaw::TranscriptionScript& s) {
    std::string out = execAndGetStdout(ctx, id, openclaw::remoteCommand(s.script), 15);
    // For scripts marked this way an error line in the output becomes an exception, since the text
    // would otherwise pass as a normal result. For the others the output goes back untouched.
    if (s.errorLineFails) {
      if (auto line = openclaw::scriptErrorLine(out); !line.empty()) throw Error(line);
    }
    return out;
  };
  t.restartGateway = [&ctx, id = inst.ID] {
    // The command's output is dropped; only an exception from the remote call can tell the caller
    // that the restart failed.
    execAndGetStdout(ctx, id, host::systemctlUserShell({"restart", "openclaw-gateway.service"}), 30);
  };
  t.logEvent = chat::logSetupEvent;
  t.clock = ctx.clock;
  return t;
}

// withTTS decides the shape of the output. Without it the JSON keys are plain "model" and
// "provider"; with it they become "stt_model" and "stt_provider", beside matching "tts_" keys.
// Scripts may read either form, so renaming a key breaks them. Model and voice names are fixed
// text here and must be kept in step with what enabling configures.
void printEnabled(RunContext& ctx, const openclaw::TranscriptionChange& c) {
  if (!c.withTTS) {
    if (ctx.json) {
      output::PrintJSON(ctx.io, nlohmann::json{{"echoTranscript", true},
                                       {"instance", c.instance},
                                       {"model", "whisper-1"},
                                       {"provider", "vandu"},
                                       {"transcription", "enabled"}});
      return;
    }
    auto& out = ctx.io.out();
    out << "\n";
    output::Success(ctx.io, "Audio transcription enabled");
    out << "\n"
        << "  Provider:        Vandu AI (Whisper)\n"
        << "  Echo transcript: yes (transcript shown in chat)\n"
        << "\n"
        << "Voice notes will now be transcribed automatically.\n";
    return;
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"echoTranscript", true},
                                     {"instance", c.instance},
                                     {"stt_model", "whisper-1"},
                                     {"stt_provider", "vandu"},
                                     {"transcription", "enabled"},
                                     {"tts", "enabled"},
                                     {"tts_model", "tts-1"},
                                     {"tts_provider", "vandu"},
                                     {"tts_voice", "alloy"}});
    return;
  }
  auto& out = ctx.io.out();
  out << "\n";
  output::Success(ctx.io, "Audio features enabled on " + c.instance);
  out << "\n"
      << "  Speech-to-text:  Vandu AI (Whisper)\n"
      << "  Text-to-speech:  Vandu AI (TTS-1, voice: alloy)\n"
      << "  Echo transcript: yes (transcript shown in chat)\n"
      << "\n"
      << "Voice notes will be transcribed, and the AI can generate voice responses.\n";
}

// Mirrors printEnabled: a change without text-to-speech reports only the transcription key, while
// one with it adds the instance and "tts".
void printDisabled(RunContext& ctx, const openclaw::TranscriptionChange& c) {
  if (!c.withTTS) {
    if (ctx.json) {
      output::PrintJSON(ctx.io, nlohmann::json{{"transcription", "disabled"}});
      return;
    }
    auto& out = ctx.io.out();
    out << "\n";
    output::Success(ctx.io, "Audio transcription disabled");
    out << "\n" << "Voice notes will no longer be transcribed.\n";
    return;
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"instance", c.instance}, {"transcription", "disabled"}, {"tts", "disabled"}});
    return;
  }
  auto& out = ctx.io.out();
  out << "\n";
  output::Success(ctx.io, "Audio features disabled on " + c.instance);
  out << "\n" << "Voice notes will no longer be transcribed and voice responses are disabled.\n";
}

// The line character takes three bytes in UTF-8, so it is appended as a string: 33 rounds give 33
// columns but 99 bytes. A std::string filled with a single char could not hold it.
std::string rule() {
  std::string r;
  for (int i = 0; i < 33; ++i) r += "─";
  return r;
}

// Two blanks, a label padded to 20 and one more blank make 23 columns, so values start at column
// 24. A label longer than 20 would break that alignment; "Echo transcript:" takes 16.
void row(RunContext& ctx, const std::string& label, const std::string& value) {
  ctx.io.out() << "  " << base::padRight(label, 20) << " " << value << "\n";
}

std::string onOff(const RunContext& ctx, bool on, const char* yes, const char* no) {
  return on ? output::Green.render(yes, ctx.io.color()) : output::Red.render(no, ctx.io.color());
}

// When transcription is off, one status row is enough and the remaining values are ignored, so
// callers may pass whatever the state holds. The base URL row appears only when there is a URL to
// show.
void printSTTRows(RunContext& ctx, bool enabled, const std::string& provider, const std::string& model,
                  const std::string& baseUrl, bool echo) {
  if (!enabled) {
    row(ctx, "Status:", output::Red.render("disabled", ctx.io.color()));
    return;
  }
  row(ctx, "Status:", output::Green.render("enabled", ctx.io.color()));
  row(ctx, "Provider:", output::OutsideText(ctx.io, provider));
  row(ctx, "Model:", output::OutsideText(ctx.io, model));
  if (!baseUrl.empty()) row(ctx, "Base URL:", output::OutsideText(ctx.io, baseUrl));
  row(ctx, "Echo transcript:", onOff(ctx, echo, "yes", "no"));
}

// JSON mode prints the whole state, even when disabled; the readable form then shrinks to the
// status and a hint. That hint names no instance, because without an argument the command acts on
// this machine.
void printStatusLocal(RunContext& ctx, const openclaw::LocalTranscriptionStatus& s) {
  if (ctx.json) {
    output::PrintJSON(ctx.io, s);
    return;
  }
  auto& out = ctx.io.out();
  out << "\n" << output::Bold.render("Audio Transcription — local", ctx.io.color()) << "\n";
  out << output::Gray.render(rule(), ctx.io.color()) << "\n";
  if (s.enabled) {
    printSTTRows(ctx, true, s.provider, s.model, s.baseUrl, s.echoTranscript);
    row(ctx, "Auth profile:", onOff(ctx, s.hasAuthProfile, "present", "missing"));
  } else {
    row(ctx, "Status:", output::Red.render("disabled", ctx.io.color()));
    out << "\n" << "  Enable with: vandu setup transcription enable\n";
  }
  out << "\n";
}

// The two features are reported independently, so one may be enabled while the other is off. The
// auth profile row stands outside both sections and is shown in either case.
void printStatus(RunContext& ctx, const std::string& name, const openclaw::TranscriptionStatus& s) {
  if (ctx.json) {
    output::PrintJSON(ctx.io, s);
    return;
  }
  auto& out = ctx.io.out();
  out << "\n" << output::Bold.render("Audio Features — " + name, ctx.io.color()) << "\n";
  out << output::Gray.render(rule(), ctx.io.color()) << "\n";
  out << "\n" << "  " << output::Bold.render("Speech-to-Text (STT)", ctx.io.color()) << "\n";
  printSTTRows(ctx, s.enabled, s.provider, s.model, s.baseUrl, s.echoTranscript);
  out << "\n" << "  " << output::Bold.render("Text-to-Speech (TTS)", ctx.io.color()) << "\n";
  if (s.ttsEnabled) {
    row(ctx, "Status:", output::Green.render("enabled", ctx.io.color()));
    row(ctx, "Provider:", output::OutsideText(ctx.io, s.ttsProvider));
    // Model and voice are optional: an empty value drops its row instead of leaving a label with
    // nothing beside it.
    if (!s.ttsModel.empty()) row(ctx, "Model:", output::OutsideText(ctx.io, s.ttsModel));
    if (!s.ttsVoice.empty()) row(ctx, "Voice:", output::OutsideText(ctx.io, s.ttsVoice));
  } else {
    row(ctx, "Status:", output::Red.render("disabled", ctx.io.color()));
  }
  out << "\n";
  row(ctx, "Auth profile:", onOff(ctx, s.hasAuthProfile, "present", "missing"));
  // The hint needs both features to be off; with only one of them running it is left out.
  if (!s.enabled && !s.ttsEnabled) out << "\n" << "  Enable with: vandu setup transcription enable " << name << "\n";
  out << "\n";
}

// One runner for both forms: the work is openclaw's, the printing is here.
void transcriptionOn(RunContext& ctx, Action action, const openclaw::TranscriptionTarget& target) {
  switch (action) {
    // The inner call finishes all its spinner steps before printEnabled starts, so an exception
    // from a step means that no success text is printed. Disabling works the same way.
    case Action::Enable: return printEnabled(ctx, openclaw::enableTranscription(target, spinStep(ctx)));
    case Action::Disable: return printDisabled(ctx, openclaw::disableTranscription(target, spinStep(ctx)));
    case Action::Status: {
      const openclaw::TranscriptionState st = openclaw::readTranscriptionStatus(target, spinStep(ctx));
      // `local` tells which half of the state to read: localStatus when it is set, otherwise
      // `status`, which is printed under the target's name.
      if (st.local) return printStatusLocal(ctx, st.localStatus);
      return printStatus(ctx, target.name, st.status);
    }
  }
}

void runTranscription(RunContext& ctx, Action action, const cli::Args& args) {
  // Only a call without arguments can take the local route. Naming an instance selects the remote
  // one, even when the command runs on that very machine.
  if (args.empty() && isLocalInstance(ctx)) {
    transcriptionOn(ctx, action, localTarget(ctx));
    return;
  }
  // Also reached without an argument on a machine that has no openclaw.json; the caller's only
  // instance is then used. The id is settled before the confirmation wrapper starts, so a wrong
  // name or an ambiguous choice fails first.
  const std::string id = resolveSetupInstance(ctx, args);
  gate::withConfirmation(
      ctx.client,
      [&] {
        // The instance is fetched inside the callback, so each call of it checks the current state
        // and not one read before the wrapper began.
        api::Instance inst;
        try {
          inst = api::GetInstance(*ctx.client, id);
        } catch (...) {
          wrapError("failed to get instance", std::current_exception());
        }
        // Must come before remoteTarget, which copies inst.ID into its closures; an empty id there
        // would leave the remote calls without an instance.
        if (inst.ID.empty()) inst.ID = id;
        if (inst.Status != "running") {
          throw Error(fmt::format("instance {} is {} — it must be running", base::quote(inst.Name), inst.Status));
        }
        transcriptionOn(ctx, action, remoteTarget(ctx, inst));
        // The wrapper's callback returns a string, but the result has already been printed, so
        // there is nothing left to hand over.
        return std::string();
      },
      ctx.clock);
}

}  // namespace

}  // namespace vandu::commands
