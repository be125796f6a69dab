// `instance exec` (a shell command on any instance) and `instance ssh` (port 22 opened or closed
// on the instance's firewall), both through the service's remote-exec endpoint: the tool never
// opens an SSH connection of its own.
#include "commands/instance/instance_exec.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/instance/remote_exec.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Runs shell commands on an instance through the service: the user's own for `exec`, and one of
// two fixed firewall commands for `ssh`. Both resolve the instance first and send the command
// inside an approval gate. The service's reply carries the remote output and exit code, and a
// non-zero code becomes an error of this tool. The two paths differ in strictness: `exec` prints
// what it got and tolerates a missing exit code, while `ssh` reports a change only after an exit
// code of 0.
std::string joinWords(const cli::Args& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (i > from) out += ' ';
    out += args[i];
  }
  return out;
}

void runInstanceExec(const RunContext& ctx, const cli::Args& args, int timeout) {
  std::string id = resolveInstance(ctx, args[0]);
  // Word 0 is the instance, so {"vm", "ls", "-l"} sends "ls -l". Words are joined by one blank and
  // no quotes are added back; a command given as one quoted argument goes through unchanged.
  std::string command = joinWords(args, 1);
  std::string reply = gate::withConfirmation(ctx.client, [&] {
    return api::ExecOnInstance(*ctx.client, id, {.Command = command, .Timeout = timeout});
  }, ctx.clock);

  auto parsed = parseExecReply(reply);
  // Without a decoded standard output there is nothing to print as plain text, so the whole reply
  // is shown.
  if (ctx.json || !parsed || !parsed->Stdout) {
    output::PrintRawJSON(ctx.io, reply);
  } else {
    auto& out = ctx.io.out();
    out << *parsed->Stdout;
    // Flushed here so that the remote output is written before an error thrown below is reported.
    out.flush();
  }
  // A failed remote command fails the tool too, so scripts can tell it from success; its output
  // has been printed above.
  if (parsed && parsed->ExitCode && *parsed->ExitCode != 0) {
    throw Error(fmt::format("remote command exited with status {}", *parsed->ExitCode));
  }
}

// The remote command's outcome: its exit code must be there and be 0. The remote standard error
// (trimmed) joins the message when there is one.
void requireRemoteSuccess(const std::string& reply, const std::string& context) {
  auto parsed = parseExecReply(reply);
  // A missing code counts as a failure, because the callers go on to tell the user that the
  // firewall has changed.
  if (!parsed || !parsed->ExitCode) {
    throw Error(context + ": the service's answer has no exit code");
  }
  if (*parsed->ExitCode != 0) {
    std::string msg = fmt::format("{}: remote command exited with status {}", context, *parsed->ExitCode);
    std::string detail(base::trimSpace(parsed->Stderr.value_or("")));
    // With the context "failed to enable SSH", code 1 and "denied" on standard error, the message
    // is "failed to enable SSH: remote command exited with status 1: denied".
    if (!detail.empty()) msg += ": " + detail;
    throw Error(msg);
  }
}

// Covers two kinds of failure under the same context: the call to the service failing, and the
// remote command itself failing. A caller that gets a reply back can rely on an exit code of 0.
std::string sendFirewallCommand(const RunContext& ctx, const std::string& id, std::string_view command,
                                const char* spinnerMessage, const std::string& context) {
  std::string reply;
  try {
    reply = output::SpinWhile(ctx.io, spinnerMessage, [&] {
      return api::ExecOnInstance(*ctx.client, id, {.Command = std::string(command), .Timeout = 30});
    });
  } catch (...) {
    wrapError(context, std::current_exception());
  }
  // Kept outside the try block, because its errors already begin with the context and would
  // otherwise be wrapped a second time.
  requireRemoteSuccess(reply, context);
  return reply;
}

void sshEnable(const RunContext& ctx, const std::string& id, const api::Instance& inst) {
  // Throws on failure, so the messages below appear only when the command has succeeded.
  sendFirewallCommand(ctx, id, kSSHEnableCommand, "Enabling SSH access", "failed to enable SSH");
  auto& out = ctx.io.out();
  // The name comes from the service, so it is cleaned once here and used in both the warning and
  // the suggested command.
  const std::string name = output::OutsideText(ctx.io, inst.Name);
  output::Warn(ctx.io, "SSH enabled on " + name + " — port 22 is now publicly accessible");
  out << "\n";
  out << "  Connect: ssh openclaw@" << output::OutsideText(ctx.io, inst.IPv6Address) << "\n";
  out << "\n";
  output::Warn(ctx.io, "SECURITY WARNING: SSH is open to the internet.");
  out << "  Disable it when you're done:\n";
  out << "    vandu instance ssh --disable " << name << "\n";
}

void sshDisable(const RunContext& ctx, const std::string& id, const api::Instance& inst) {
  std::string reply =
      sendFirewallCommand(ctx, id, kSSHDisableCommand, "Disabling SSH access", "failed to disable SSH");
  auto parsed = parseExecReply(reply);
  std::string stdoutText = parsed ? parsed->Stdout.value_or("") : "";
  // The restore command also ends with code 0 when there was no backup, so only this marker on
  // standard output tells the two outcomes apart. Trimming removes the newline around it.
  if (base::trimSpace(stdoutText) == kSSHNoBackupMarker) {
    output::Warn(ctx.io, "Nothing to restore on " + output::OutsideText(ctx.io, inst.Name) +
                 ": no saved firewall rules were found (SSH was not opened with 'vandu instance "
                 "ssh', or was already disabled); the firewall was left unchanged");
    return;
  }
  output::Success(ctx.io, "SSH disabled on " + output::OutsideText(ctx.io, inst.Name) + " — firewall restored to previous state");
}

// The instance is fetched inside the gate, so a rerun after an approval checks its current state
// again before touching the firewall.
void runInstanceSSH(const RunContext& ctx, const std::string& nameOrID, bool disable) {
  std::string id = resolveInstance(ctx, nameOrID);
  gate::withConfirmation(ctx.client, [&] {
    api::Instance inst = api::GetInstance(*ctx.client, id);
    // Both checks come before any command is sent and apply to opening and closing alike, so a
    // refused request leaves the firewall as it was.
    if (inst.Status != "running") {
      throw Error(fmt::format("instance {} is not running (status: {})", inst.Name, inst.Status));
    }
    if (inst.IPv6Address.empty()) {
      throw Error(fmt::format("instance {} has no IPv6 address", inst.Name));
    }
    if (disable) {
      sshDisable(ctx, id, inst);
    } else {
      sshEnable(ctx, id, inst);
    }
    // sshEnable and sshDisable print their own results, so the gate has no reply to hand back.
    return std::string();
  }, ctx.clock);
}

}  // namespace

cli::CommandPtr newInstanceExecCmd() {
  // Without the flag, 0 is sent as the timeout, which leaves the choice to the server. The value
  // is not checked against the limit in the help text here.
  auto timeout = std::make_shared<int>(0);
  auto cmd = cli::Command::make({
      .use = "exec <name-or-id> <command>",
      .short_ = "Run a shell command on ANY instance (remote exec via Agent, bypasses VM isolation)",
      .long_ = "Execute a shell command on any instance via the Vandu Agent.\n"
               "The command is routed through the Vandu API → Agent → SSH to the VM.\n"
               "\n"
               "This passes the network isolation between VMs: never try to SSH from one VM to\n"
               "another, use this command instead.\n"
               "\n"
               "Table mode prints the command's standard output only; -o json returns stdout,\n"
               "stderr and exit_code. A remote command that exits non-zero makes this command\n"
               "exit 1 after printing its output.\n"
               "\n"
               "The default timeout is the server's 60s; --timeout overrides it (up to 300s).\n"
               "Requires a browser approval; the approval link is printed on the first call of a\n"
               "session.",
      .example = "  vandu instance exec my-instance 'openclaw status'\n"
                 "  vandu instance exec my-instance 'systemctl --user status openclaw-gateway'\n"
                 "  vandu instance exec my-instance 'cat ~/.openclaw/openclaw.json'\n"
                 "  vandu instance exec my-instance 'rm -f ~/.openclaw/telegram/offset-*.json'\n"
                 "  vandu instance exec my-instance 'uptime' -o json\n"
                 "  vandu instance exec my-instance --timeout 300 'npm ls -g --depth=0'",
      .groupID = "remote",
      .args = cli::MinimumNArgs(2),
      .run = [timeout](cli::Command&, const cli::Args& args) { runInstanceExec(runContext(), args, *timeout); },
  });
  cmd->flags().intVar(timeout.get(), "timeout", "", 0, "Command timeout in seconds");
  return cmd;
}

// One command serves both directions: the shared bool picks sshDisable when --disable is given and
// sshEnable otherwise, so opening the port is the default.
cli::CommandPtr newInstanceSSHCmd() {
  auto disable = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "ssh <name-or-id>",
      .short_ = "Open/close SSH port on ANY instance (for direct SSH from internet)",
      .long_ = "Open port 22 on the instance's firewall; --disable restores the previous firewall\n"
               "state.\n"
               "\n"
               "This opens the VM for direct SSH from the internet. It creates no tunnel between\n"
               "VMs, because VMs are isolated from each other. To run commands on another\n"
               "instance, use 'vandu instance exec'.",
      .groupID = "remote",
      .args = cli::ExactArgs(1),
      .run = [disable](cli::Command&, const cli::Args& args) { runInstanceSSH(runContext(), args[0], *disable); },
  });
  cmd->flags().boolVar(disable.get(), "disable", "", false,
                       "Disable SSH and restore previous firewall state");
  return cmd;
}

}  // namespace vandu::commands
