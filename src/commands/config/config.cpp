// `vandu config generate`: renders ~/.openclaw/openclaw.json from the instance identity files and
// writes it when a generated value changed.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/error.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_writer.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Flag values of `config generate`; an empty trustedProxy means that the flag was not given.
struct ConfigGenerateOptions {
  std::string trustedProxy;
};

// Declared ahead because the run lambda below calls it. The later unnamed namespace is the same
// one within this source file, so that definition matches this declaration.
void runConfigGenerate(const RunContext& ctx, const ConfigGenerateOptions& opts);

}  // namespace

cli::CommandPtr newConfigCmd() {
  auto cmd = cli::Command::make({.use = "config", .short_ = "Manage OpenClaw configuration"});

  // Shared with the run lambda: the flag parser writes through a raw pointer into this object
  // after newConfigCmd has returned, so the lambda's copy must keep it alive.
  auto opts = std::make_shared<ConfigGenerateOptions>();
  auto generate = cli::Command::make({
      .use = "generate",
      .short_ = "Generate openclaw.json from ~/.vandu/ config files",
      .long_ = "Generate the full openclaw.json from the instance config files:\n"
               "\n"
               "  ~/.vandu/api-key        API key for this instance\n"
               "  ~/.vandu/domain         Instance domain\n"
               "  ~/.vandu/gateway-token  Gateway auth token\n"
               "\n"
               "Produces the full openclaw.json with gateway, AI provider, VanduChat, TTS, audio\n"
               "transcription and all required settings. Existing non-default channels (for example\n"
               "Telegram) are preserved; all other settings are regenerated from the canonical template.",
      .run = [opts](cli::Command&, const cli::Args&) { runConfigGenerate(runContext(), *opts); },
  });
  generate->flags().stringVar(&opts->trustedProxy, "trusted-proxy", "", "",
                              "IP of the Caddy server (overrides default 10.10.10.1)");
  cmd->addCommand(generate);
  return cmd;
}

namespace {

void runConfigGenerate(const RunContext& ctx, const ConfigGenerateOptions& opts) {
  std::string home;
  try {
    home = ctx.requireHome();
  } catch (...) {
    wrapError("get home dir", std::current_exception());
  }
  std::string backup;
  // The callback adjusts the collected parameters and leaves them untouched without the flag. The
  // last argument receives the backup's path and stays empty when no file had to be set aside.
  openclaw::RegenerateOpenclawConfig(
      home,
      [&](openclaw::OpenclawConfigParams& params) {
        // For this run only: ~/.vandu/trusted-proxy keeps its content.
        if (!opts.trustedProxy.empty()) params.TrustedProxy = opts.trustedProxy;
      },
      &backup);
  // A replaced file is a warning, not a failure: the new config has been generated, so the success
  // line still follows.
  if (!backup.empty()) {
    output::Warn(ctx.io, fmt::format("openclaw.json was not a JSON object and was replaced; its old content is in {}", backup));
  }
  output::Success(ctx.io, "openclaw.json generated");
}

}  // namespace

}  // namespace vandu::commands
