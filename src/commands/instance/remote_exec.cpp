// The remote-exec road shared by the views that look inside an instance.
#include "commands/instance/remote_exec.hpp"

#include <stdexcept>

#include "api/client.hpp"
#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"

namespace vandu::commands {

std::optional<ExecReply> parseExecReply(std::string_view body) {
  auto tree = base::tryParseJSON(body, base::JsonNumbers::Exact);
  if (!tree || !tree->is_object()) return std::nullopt;
  ExecReply r;
  r.Stdout = base::textAt(*tree, "stdout");
  r.Stderr = base::textAt(*tree, "stderr");
  // Only an integer as written counts (1.0 leaves the exit code unknown).
  if (const auto* code = base::jsonMember(*tree, "exit_code"); code && code->is_number_integer()) {
    r.ExitCode = code->get<std::int64_t>();
  }
  return r;
}

std::string execAndGetStdout(const RunContext& ctx, const std::string& id, const std::string& command,
                             std::int64_t timeoutSeconds) {
  if (!ctx.client) throw Error("API client not initialized");
  std::string body =
      api::ExecOnInstance(*ctx.client, id, api::ExecRequest{.Command = command, .Timeout = timeoutSeconds});
  auto reply = parseExecReply(body);
  if (reply && reply->Stdout) return *reply->Stdout;
  return body;
}

}  // namespace vandu::commands
