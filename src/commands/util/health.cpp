// `vandu health`: is the service reachable? Asks its "/up" endpoint with the usual headers.
#include "api/client.hpp"
#include "base/error.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/output.hpp"

#include <nlohmann/json.hpp>

namespace vandu::commands {

namespace {

void runHealth(const RunContext& ctx) {
  try {
    ctx.client->Get("/up");
  } catch (const std::exception&) {
    output::Error(ctx.io, "API is unhealthy");
    wrapError("health check failed", std::current_exception());
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"status", "ok"}});
    return;
  }
  output::Success(ctx.io, "API is healthy");
}

}  // namespace

cli::CommandPtr newHealthCmd() {
  return cli::Command::make({
      .use = "health",
      .short_ = "Check API health",
      .run = [](cli::Command&, const cli::Args&) { runHealth(runContext()); },
  });
}

}  // namespace vandu::commands
