// `vandu session clear`: resets the main OpenClaw agent's conversation on this instance, as a
// user typing "/new" would: the transcripts are archived under ".reset.<time>" names, the session
// store is emptied and the gateway restarted. The service's chat history is not touched.
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "host/systemd.hpp"
#include "output/print.hpp"
#include "output/style.hpp"

namespace vandu::commands {

namespace {

// The reset itself, a fixed script (nothing from outside is pasted into it). The restart's result
// is reported as it is: a failed restart must not read "gateway restarted", yet it does not fail
// the reset, whose files are already archived.
const std::string kSessionClearScript = std::string(R"SH(set -euo pipefail
dir="$HOME/.openclaw/agents/main/sessions"
ts="$(date +%s)"
count=0
if [ ! -d "$dir" ]; then
  echo "no session directory found — nothing to reset"
  exit 0
fi
for f in "$dir"/*.jsonl; do
  [ -f "$f" ] || continue
  mv -- "$f" "$f.reset.$ts"
  count=$((count + 1))
done
if [ -f "$dir/sessions.json" ]; then
  cp -- "$dir/sessions.json" "$dir/sessions.json.reset.$ts"
  printf '{}\n' > "$dir/sessions.json"
fi
restarted="gateway restarted"
)SH") + host::systemctlUserShell({"restart", "openclaw-gateway.service"}) +
                                        R"SH( 2>/dev/null || restarted="gateway restart failed"
echo "done: archived $count transcript(s), cleared sessions.json, $restarted"
)SH";

void runLocalSessionClear(const RunContext& ctx);

}  // namespace

cli::CommandPtr newSessionCmd() {
  auto cmd = cli::Command::make({.use = "session", .short_ = "Manage the OpenClaw agent session on this instance"});
  cmd->addCommand(cli::Command::make({
      .use = "clear",
      .short_ = "Clear the AI session — archive transcripts and start fresh",
      .long_ = "Clears the OpenClaw agent session locally, like a user typing \"/new\" in chat: the current\n"
               "transcripts are archived and sessions.json is cleared, so the next inbound message starts with\n"
               "a fresh AI context.\n\n"
               "Not destructive: the archived files stay on this machine with a \".reset.<timestamp>\" suffix.\n"
               "The vandu chat history is untouched. The gateway is restarted, so the chat connection drops\n"
               "briefly and the browser reconnects.",
      .example = "  vandu session clear",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) { runLocalSessionClear(runContext()); },
  }));
  return cmd;
}

namespace {

void runLocalSessionClear(const RunContext& ctx) {
  auto& out = ctx.io.out();
  out << output::Cyan.render("Clearing session...", ctx.io.color()) << "\n\n";
  out.flush();

  base::RunOptions o;
  o.combineOutput = true;
  std::string output;
  std::string failure;
  try {
    base::RunResult r = base::runBash(kSessionClearScript, {}, o);
    output = std::string(base::trimSpace(r.out));
    if (!r.ok()) failure = r.statusText();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    output::Error(ctx.io, output.empty() ? fmt::format("Session clear failed: {}", failure)
                                 : fmt::format("Session clear failed: {}", output));
    throw Error("session clear: " + failure);
  }
  if (!output.empty()) out << "  " << output::Green.render("✓", ctx.io.color()) << " " << output << "\n\n";
  output::Success(ctx.io, "Session cleared — next message starts fresh");
}

}  // namespace

}  // namespace vandu::commands
