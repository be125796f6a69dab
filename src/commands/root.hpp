// The root command `vandu`: its six global flags, the registration of every top-level command,
// the persistent pre-run and post-run, the small shared helpers of all commands, the mapping of
// errors to exit codes, and the process entry.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace vandu::commands {

// Runs the process: builds the tree, runs the command line (without the program name) with `io`
// as the run's streams, prints a failure's text alone on `io.err()` and returns the exit code.
int Execute(const std::vector<std::string>& args, base::IO io);
int Execute(int argc, char** argv);  // the real process: argv[1..], standard streams

// The root command with its flags, hooks and all top-level commands.
cli::CommandPtr NewRootCmd();

// Builds apiClient and nameResolver from --api-key/--api-url or the stored key and base URL;
// warns on standard error when the base URL is not HTTPS. Throws the key lookup's error.
void initClient();

// "json" when -o is exactly "json", else "table". The one reader of the output format.
std::string outputFormat();

struct RunContext;

// The instance id for a name or id, through the context's resolver (results and errors
// unchanged). Throws when the run has no resolver (a command that skips client set-up).
std::string resolveInstance(const RunContext& ctx, const std::string& nameOrID);
// The same with the context of the running command, for code that has none at hand.
std::string resolveInstance(const std::string& nameOrID);

// Checks a --from/--to pair: both or neither, each a calendar date YYYY-MM-DD. Throws Error.
void validateDateRange(const std::string& from, const std::string& to);

// The process exit code of a failed command: 6 for a denied, expired or timed-out approval,
// 2 for an API answer 401/403, 3 for 404, 4 for 422, 1 for anything else (through any wrapping).
int exitCodeForError(const std::exception_ptr& err);

// The root pre-run's skip rules, by the command's name, its parent's name and its path.
bool skipsBackgroundChecks(const cli::Command& cmd);  // neither check starts
bool skipsWorkspaceCheck(const cli::Command& cmd);    // only the update check starts
bool skipsClientSetup(const cli::Command& cmd);       // no initClient

// The root's hooks (the brand group has a pre-run of its own).
void rootPreRun(cli::Command& cmd, const cli::Args& args);
void rootPostRun(cli::Command& cmd, const cli::Args& args);

}  // namespace vandu::commands
