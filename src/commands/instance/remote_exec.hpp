// Running one shell command on an instance through the service's remote-exec endpoint
// (POST /api/v1/instances/{id}/exec), and reading its answer: a JSON object with `stdout`,
// `stderr` and `exit_code`. The diagnostic views use execAndGetStdout; `instance exec` and
// `instance ssh` send the request themselves and read the whole answer with parseExecReply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/context.hpp"

namespace vandu::commands {

// The members of a remote-exec answer. A member that is missing or of another type is none.
struct ExecReply {
  std::optional<std::string> Stdout;
  std::optional<std::string> Stderr;
  std::optional<std::int64_t> ExitCode;
};

// Reads a remote-exec answer; none when the body is not a JSON object.
std::optional<ExecReply> parseExecReply(std::string_view body);

// Sends `command` unchanged to instance `id` (already resolved) with a remote time-out of
// `timeoutSeconds` (left out of the request when 0) through the context's client, without the
// approval gate, and returns the remote standard output exactly as sent (not trimmed, possibly
// empty). An answer that is not a JSON object with a string `stdout` comes back whole. Request
// failures (transport, APIError, the client's 60-second time-out) are thrown unchanged; the
// remote exit code and standard error never make an error.
std::string execAndGetStdout(const RunContext& ctx, const std::string& id, const std::string& command,
                             std::int64_t timeoutSeconds);

}  // namespace vandu::commands
