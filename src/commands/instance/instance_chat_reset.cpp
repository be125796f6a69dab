// `vandu instance chat-reset`: the operator's "/new" for an instance's AI. One script, run on the
// instance through remote exec, archives the agent's session transcripts, backs up and empties
// the session store and restarts the gateway; everything archived stays on the instance.
#include "commands/instance/instance_chat_reset.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/instance/instance.hpp"
#include "commands/root.hpp"
#include "host/systemd.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

constexpr std::int64_t kResetTimeoutSeconds = 30;

// Archived files and the session-store backup carry ".reset.<stamp>". The stamp is the time in
// whole seconds; when a file with that stamp already exists (a second reset within the same
// second), "-1", "-2" … is added until the stamp is unused, so no earlier archive or backup is
// ever overwritten.
const std::string kChatResetScript = std::string(R"SCRIPT(set -euo pipefail
SESSION_DIR="$HOME/.openclaw/agents/main/sessions"
STAMP="$(date +%s)"
ARCHIVED=0
if [ ! -d "$SESSION_DIR" ]; then
  echo "no session directory found — nothing to reset"
  exit 0
fi
stamp_taken() {
  local f
  for f in "$SESSION_DIR"/*.reset."$1"; do
    if [ -e "$f" ] || [ -L "$f" ]; then return 0; fi
  done
  return 1
}
BASE_STAMP="$STAMP"
N=0
while stamp_taken "$STAMP"; do
  N=$((N + 1))
  STAMP="$BASE_STAMP-$N"
done
for f in "$SESSION_DIR"/*.jsonl; do
  [ -e "$f" ] || continue
  mv -- "$f" "$f.reset.$STAMP"
  ARCHIVED=$((ARCHIVED + 1))
done
if [ -f "$SESSION_DIR/sessions.json" ]; then
  cp -- "$SESSION_DIR/sessions.json" "$SESSION_DIR/sessions.json.reset.$STAMP"
  printf '{}\n' > "$SESSION_DIR/sessions.json"
fi
)SCRIPT") + host::systemctlUserShell({"restart", "openclaw-gateway.service"}) +
                                     R"SCRIPT( 2>/dev/null || true
echo "done: archived $ARCHIVED transcript(s), cleared sessions.json, gateway restarted"
)SCRIPT";

constexpr const char* kChatResetLong =
    "Reset the OpenClaw session on an instance, clearing all AI conversation context.\n\n"
    "This archives the current session transcripts and clears the session store, so\n"
    "the AI starts completely fresh — equivalent to the user typing /new in the chat.\n"
    "Only the instance's local gateway state is reset; no data on the Vandu service\n"
    "is changed (stored chat messages stay).\n\n"
    "Steps:\n"
    "  1. Archive the session transcript files (*.jsonl → *.jsonl.reset.<timestamp>)\n"
    "  2. Back up sessions.json (sessions.json.reset.<timestamp>) and clear it\n"
    "  3. Restart the gateway service\n\n"
    "All archived files stay on the instance for debugging.";

}  // namespace

const std::string& chatResetScript() {
  static const std::string script = kChatResetScript;
  return script;
}

std::string runChatReset(const RunContext& ctx, const std::string& instanceID, const std::string& approvalID) {
  const bool json = ctx.json;
  auto& stdOut = ctx.io.out();
  if (!json) {
    stdOut << output::Cyan.render("Resetting chat session...", ctx.io.color()) << "\n\n";
  }

  api::Instance inst;
  try {
    inst = api::GetInstance(*ctx.client, instanceID);
  } catch (...) {
    wrapError("get instance", std::current_exception());
  }
  if (inst.Status != "running") {
    throw Error(fmt::format("instance {} is not running (status: {})", inst.Name, inst.Status));
  }

  // The approval id is sent once, with the next request; after an approval that request is the
  // instance fetch above, so it is armed again for the exec request that asked for it.
  if (!approvalID.empty()) ctx.client->SetConfirmation(approvalID);
  std::string body;
  try {
    body = api::ExecOnInstance(*ctx.client, instanceID,
                               api::ExecRequest{.Command = chatResetScript(), .Timeout = kResetTimeoutSeconds});
  } catch (...) {
    wrapError("exec failed", std::current_exception());
  }

  api::ExecAnswer answer;
  try {
    answer = api::decodeExecAnswer(body);
  } catch (...) {
    wrapError("parse response", std::current_exception());
  }
  std::string out(base::trimSpace(answer.Stdout));
  std::string err(base::trimSpace(answer.Stderr));

  nlohmann::json result = {{"instance", inst.Name}, {"exit_code", answer.ExitCode}, {"output", out}};
  if (answer.ExitCode != 0) result["error"] = err;
  std::string resultText = base::toJSONText(result, base::JsonStyle{.indent = true});

  if (json) {
    stdOut << resultText << '\n';
    return resultText;
  }
  if (answer.ExitCode != 0) {
    output::Error(ctx.io, "Reset failed: " + output::OutsideTextErr(ctx.io, err.empty() ? out : err));
    return resultText;
  }
  stdOut << fmt::format("  {} {}\n\n", output::Green.render("✓", ctx.io.color()), output::OutsideText(ctx.io, out));
  output::Success(ctx.io, fmt::format("Chat session reset for {} — next message starts fresh", output::OutsideText(ctx.io, inst.Name)));
  return resultText;
}

cli::CommandPtr newInstanceChatResetCmd() {
  return cli::Command::make({
      .use = "chat-reset <name-or-id>",
      .short_ = "Reset chat session and clear AI context on an instance",
      .long_ = kChatResetLong,
      .example = "  vandu instance chat-reset myinstance\n"
                 "  vandu instance chat-reset myinstance -o json",
      .groupID = "troubleshoot",
      .args = cli::ExactArgs(1),
      .run =
          [](cli::Command&, const cli::Args& args) {
            const RunContext ctx = runContext();
            std::string id = resolveInstance(ctx, args[0]);
            std::string approved;
            gate::withConfirmationOn(
                *ctx.client, [&] { return runChatReset(ctx, id, approved); },
                [&](const std::string& confirmationID) {
                  gate::pollForApproval(ctx.client, confirmationID, ctx.clock);
                  approved = confirmationID;
                });
          },
  });
}

}  // namespace vandu::commands
