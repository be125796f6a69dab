// `vandu completion <shell>`: the completion script of one shell on standard output.
#include <fmt/format.h>

#include <sstream>

#include "base/error.hpp"
#include "cli/completion.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Writes the completion script for the shell named by the first argument, generated from the root
// command so that it covers the whole command tree and not just this subcommand. The script is
// first built in memory, then written to standard output in one go, so an unsupported shell fails
// before anything is printed. `newCompletionCmd` requires exactly one argument, which `args.at(0)`
// relies on.
void runCompletion(const RunContext& ctx, cli::Command& cmd, const cli::Args& args) {
  const std::string& shell = args.at(0);
  const cli::Command& root = cmd.root();
  std::ostringstream script;
  if (shell == "bash") {
    cli::genBashCompletion(root, script);
  } else if (shell == "zsh") {
    cli::genZshCompletion(root, script);
  } else if (shell == "fish") {
    cli::genFishCompletion(root, script);
  } else if (shell == "powershell") {
    cli::genPowerShellCompletion(root, script);
  } else {
    // An unknown shell is a mistake worth telling: a script that silently comes out empty would
    // leave the user with a shell set-up that does nothing.
    throw Error(fmt::format("unsupported shell \"{}\": choose bash, zsh, fish or powershell", shell));
  }
  auto& out = ctx.io.out();
  out << script.str();
  // Buffered output may fail only when it is really written, for example on a full disk, so the
  // flush must come before the stream's state is tested.
  out.flush();
  if (!out) throw Error("write completion script: output error");
}

}  // namespace

// `validArgs` repeats the shell names that `runCompletion` compares against; a new shell has to be
// added in both places, and in the usage and error texts.
cli::CommandPtr newCompletionCmd() {
  return cli::Command::make({
      .use = "completion [bash|zsh|fish|powershell]",
      .short_ = "Generate shell completion scripts",
      .long_ = "Generate shell completion scripts for vandu.\n"
               "\n"
               "To load completions:\n"
               "\n"
               "Bash:\n"
               "  $ source <(vandu completion bash)\n"
               "  $ vandu completion bash > /etc/bash_completion.d/vandu\n"
               "\n"
               "Zsh:\n"
               "  $ source <(vandu completion zsh)\n"
               "  $ vandu completion zsh > \"${fpath[1]}/_vandu\"\n"
               "\n"
               "Fish:\n"
               "  $ vandu completion fish | source\n"
               "  $ vandu completion fish > ~/.config/fish/completions/vandu.fish\n",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command& cmd, const cli::Args& args) { runCompletion(runContext(), cmd, args); },
      .disableFlagsInUseLine = true,
      .validArgs = {"bash", "zsh", "fish", "powershell"},
  });
}

}  // namespace vandu::commands
