// `vandu health`: is the service reachable? Asks its "/up" endpoint with the usual headers.
#include "api/client.hpp"
#include "base/error.hpp"
#include "commands/commands.hpp"
#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

#include <nlohmann/json.hpp>

namespace vandu::commands {

namespace {

void runHealth(cli::Command&, const cli::Args&) {
  try {
    apiClient->Get("/up");
  } catch (const std::exception&) {
    output::Error("API is unhealthy");
    wrapError("health check failed", std::current_exception());
  }
  if (outputFormat() == "json") {
    output::PrintJSON(nlohmann::json{{"status", "ok"}});
    return;
  }
  output::Success("API is healthy");
}

}  // namespace

cli::CommandPtr newHealthCmd() {
  return cli::Command::make({
      .use = "health",
      .short_ = "Check API health",
      .run = runHealth,
  });
}

}  // namespace vandu::commands
