// The `app` command tree: shared helpers of its commands and the run functions that tests call
// in-process.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.hpp"
#include "commands/context.hpp"

namespace vandu::apps {
struct ProbeResult;
}

namespace vandu::commands {

cli::CommandPtr newAppCreateCmd();

// Pushes the registry to the service for the instance's domain; a failure is only a warning.
void pushRegistryBestEffort(RunContext& ctx, const std::string& home);

// Runs a program (output and errors captured together); on failure warns "<label> failed: <err>"
// and prints the output indented on standard error. Whether it succeeded.
bool runOrWarn(RunContext& ctx, const std::string& label, const std::vector<std::string>& argv);

// "    " + text with every line break followed by four spaces, and a line break.
std::string indentOutput(const std::string& text);

// The state of <name>.service after `systemctl --user restart`, polled every 250 ms for up to 10 s.
void runAppRestart(RunContext& ctx, const std::string& name);
void runAppStatus(RunContext& ctx, const std::string& name);

// `app db`: each takes the name argument as typed (trimmed, checked, its folder required).
void runAppDbApply(RunContext& ctx, const std::string& arg);
void runAppDbMigrate(RunContext& ctx, const std::string& arg, const std::string& sql, const std::string& file,
                     bool force);
void runAppDbQuery(RunContext& ctx, const std::string& arg, const std::string& sql, bool allowWrite);
void runAppDbTables(RunContext& ctx, const std::string& arg);

// `app logs`: the unit's journal (100 lines when `lines` is 0 or less).
void runAppLogs(RunContext& ctx, const std::string& name, const std::string& since, int lines);

// One probe result as `app probe` prints it for a person (apps::probeJSON is its JSON form).
void renderProbe(RunContext& ctx, const apps::ProbeResult& result);

// The path argument of the app probes: the second argument as given ("/" when there is none),
// with a "/" in front when it lacks one.
std::string probePath(const cli::Args& args);

// Registry entry first (its failure is the error), then unit, routes and folder, best-effort.
void runAppDelete(RunContext& ctx, const std::string& name);

// The app scaffold: folder, template, dependencies, database, route, unit, tile, self-test.
struct ScaffoldOptions {
  std::string name;
  int port = 0;
  std::string emoji;
  std::string description;
  std::string color;
};
void scaffoldApp(RunContext& ctx, const ScaffoldOptions& opts);

}  // namespace vandu::commands
