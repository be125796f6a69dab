// `vandu setup chat` installs the web-chat channel in one idempotent run of ten steps: domain file,
// VanduChat plugin and chat-relay hook from the embedded copies, openclaw.json, the Caddy route,
// a Caddy restart, and the checks that the plugin listens and the hook is in place (the steps are
// chat/web_chat_install; this file prints them). Callers (`setup instance`, the OpenClaw update,
// magic-fix) rely on its exit status and its last lines ("setup complete"). `setup verify-chat` checks the installed files against the embedded bytes.
#include "commands/setup/setup_chat.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "chat/web_chat_files.hpp"
#include "chat/web_chat_install.hpp"
#include "commands/context.hpp"
#include "commands/setup/setup.hpp"
#include "caddy/caddy.hpp"
#include "host/event_log.hpp"
#include "host/systemd.hpp"
#include "output/io.hpp"
#include "output/print.hpp"

namespace vandu::commands {

namespace {

// Turns the results of the web-chat installation and of the installed-file check into printed
// output and an error or a normal return; the work itself is done by chat::installWebChat and
// chat::verifyChatFiles. An install run fetches the home folder first, then hands the installer
// callbacks that print each step as it begins and ends, and last prints the outcome from the
// returned result. The check prints its result either as JSON or as a table. Both report failure
// by throwing once their output is written, because a normal return would read as success.
std::string homeOrFail(const RunContext& ctx) {
  try {
    return ctx.requireHome();
  } catch (...) {
    wrapError("get home dir", std::current_exception());
  }
}

}  // namespace

// The name parameter is left unnamed because the step's title is already on the line. A status
// outside the four handled here adds no text, so that line stays open until later output.
void printStepStatus(const base::IO& io, const std::string&, const std::string& status, const std::string& detail) {
  if (status == "ok" || status == "fixed") {
    output::Success(io, detail);
  } else if (status == "skip") {
    io.out() << "skipped — " << detail << "\n";
  } else if (status == "error") {
    output::Error(io, detail);
  }
}

void printResult(const base::IO& io, const chatSetupResult& result) {
  if (result.Success) {
    output::Success(io, "VanduChat setup complete");
    return;
  }
  output::Error(io, "VanduChat setup failed: " + result.Error);
  io.out() << "\nIf this persists, ask your vandu to run:\n  vandu setup chat\n\nOr contact the vandu team for assistance.\n";
}

void runSetupChat(cli::Command&, const cli::Args&) {
  runSetupChatIn(runContext());
}

void runSetupChatIn(const RunContext& ctx, const std::string& eventLogDir) {
  // Fetched before the first line is printed, so a run without a home folder shows only the error.
  const std::string home = homeOrFail(ctx);
  const base::IO& io = ctx.io;
  io.out() << "Setting up VanduChat messaging infrastructure...\n\n";
  chat::WebChatInstallObserver observer;
  observer.begin = [&io](int n, const std::string& title) {
    io.out() << fmt::format("  [{}/{}] {}... ", n, chat::kChatSetupSteps, title);
    // The header has no line break; without the flush it could stay buffered while the step runs.
    io.out().flush();
  };
  // Status leaves the choice of wording to the step's own status string, while Success and Warn
  // fix the style and print the detail whatever that string says.
  observer.done = [&io](const caddy::chatSetupStep& step, chat::StepMark mark) {
    switch (mark) {
      case chat::StepMark::Status: printStepStatus(io, step.Name, step.Status, step.Detail); break;
      case chat::StepMark::Success: output::Success(io, step.Detail); break;
      case chat::StepMark::Warn: output::Warn(io, step.Detail); break;
    }
  };
  observer.warn = [&io](const std::string& text) { output::Warn(io, text); };
  const chatSetupResult result =
      chat::installWebChat({.home = home, .eventLogDir = eventLogDir, .clock = ctx.clock}, observer);
  // An abort leaves the step's header unfinished, so the failure text follows it directly. A run
  // that reached its end gets a separating blank line first and, if unsuccessful, throws the
  // general error below instead.
  if (!result.AbortError.empty()) {
    // An aborting step: the failure lines right after the step's prompt.
    printResult(io, result);
    throw Error(result.AbortError);
  }
  io.out() << "\n";
  printResult(io, result);
  if (!result.Success) throw Error("setup completed with errors");
}

// ---- setup verify-chat ---------------------------------------------------------------------------

namespace {

void runVerifyChat(const RunContext& ctx, bool asJSON) {
  const std::string home = homeOrFail(ctx);
  chat::verifyChatResult result = chat::verifyChatFiles(home);
  auto& o = ctx.io.out();
  if (asJSON) {
    o << base::toJSONText(result) << "\n";
  } else {
    o << fmt::format("[verify-chat] fingerprint={} files={}\n", result.Fingerprint, result.Files.size());
    for (const auto& f : result.Files) {
      // A hash shorter than 12 characters cannot give a prefix, so an empty one becomes twelve
      // dashes and the columns still line up.
      std::string disk = f.DiskMD5.size() < 12 ? std::string(12, '-') : f.DiskMD5.substr(0, 12);
      o << fmt::format("[verify-chat] {} {:<22} disk={} embed={} {}\n", f.Runtime ? "*" : " ", f.Name, disk,
                       f.EmbeddedMD5.substr(0, 12), f.Status);
    }
    if (result.Success) {
      o << "[verify-chat] OK — runtime files match embedded bundle (* = runtime, gateway-loaded)\n";
    } else {
      // Standard output is flushed before writing to standard error, so the FAIL line appears
      // after the table when both go to one terminal.
      o.flush();
      ctx.io.err() << "[verify-chat] FAIL — runtime (.ts) drift detected; run `vandu setup chat` to repair\n";
    }
  }
  o.flush();
  // Thrown in JSON mode too, after the object is out: a script gets both the data and the failing
  // exit code.
  if (!result.Success) throw Error("verify-chat: runtime drift detected");
}

}  // namespace

cli::CommandPtr newSetupVerifyChatCmd() {
  // Shared because the flag parser writes through the raw pointer after this function has
  // returned; the copy held by the run action keeps the value alive.
  auto asJSON = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "verify-chat",
      .short_ = "Verify VanduChat plugin files on disk match this CLI's embedded copy",
      .long_ = "Hashes every VanduChat plugin and chat-relay hook file on disk with MD5 and compares it with the\n"
               "bytes embedded in this executable. Prints each file's hash and an aggregate fingerprint of the\n"
               "whole bundle.\n\n"
               "Pool preparation uses this to confirm that a freshly prepared machine ships the same VanduChat\n"
               "code as this executable.\n\n"
               "Exit code 0 means the check passed, 1 that it failed (repair with `vandu setup chat`).\n"
               "Output lines carry the prefix \"[verify-chat]\"; --json prints one structured object instead.",
      .args = cli::NoArgs(),
      .run = [asJSON](cli::Command&, const cli::Args&) { runVerifyChat(runContext(), *asJSON); },
  });
  cmd->flags().boolVar(asJSON.get(), "json", "", false, "Emit a single JSON object on stdout");
  return cmd;
}

}  // namespace vandu::commands
