// `vandu app logs <name>`: the app unit's journal, as journalctl prints it or as a JSON list of
// lines.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apps/app_name.hpp"
#include "apps/app_removal.hpp"
#include "base/text.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "host/systemd.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

constexpr int kDefaultLines = 100;

struct LogsOptions {
  std::string since;
  int lines = kDefaultLines;
};

}  // namespace

cli::CommandPtr newAppLogsCmd() {
  auto opts = std::make_shared<LogsOptions>();
  auto cmd = cli::Command::make({
      .use = "logs <name>",
      .short_ = "Tail the app's journal",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppLogs(ctx, std::string(base::trimSpace(args[0])), opts->since, opts->lines);
      },
  });
  cmd->flags().stringVar(&opts->since, "since", "", "", "Show entries since (e.g. 10m, 1h, '2026-04-30 14:00:00')");
  cmd->flags().intVar(&opts->lines, "lines", "", kDefaultLines, "Maximum lines to print (default 100)");
  return cmd;
}

void runAppLogs(RunContext& ctx, const std::string& name, const std::string& since, int lines) {
  apps::validateAppName(name);
  // journalctl answers "-- No entries --" for a unit that never existed, which reads as a quiet app.
  apps::requireApp(ctx.requireHome(), name);
  if (lines <= 0) lines = kDefaultLines;
  // journalctl's own complaints (an unreadable --since) are its output; its exit does not count.
  std::string out = host::journalLines(name + ".service", since, lines).output;
  if (!ctx.json) {
    ctx.io.out() << output::OutsideText(ctx.io, out);
    return;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  nlohmann::json list = nlohmann::json::array();
  size_t start = 0;
  for (;;) {
    size_t nl = out.find('\n', start);
    list.push_back(out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  output::PrintJSON(ctx.io, nlohmann::json{{"app", name}, {"lines", list}});
}

}  // namespace vandu::commands
