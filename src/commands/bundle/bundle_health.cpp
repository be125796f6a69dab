// `vandu bundle test`: the eight readiness checks for starter-kit installs on this instance, as
// lines for people or one JSON object for the agent or the service.
#include <memory>

#include <fmt/format.h>

#include "apps/bundle_health.hpp"
#include "base/error.hpp"
#include "commands/bundle/bundle.hpp"
#include "commands/commands.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Reads the finished result and runs no check itself. The JSON branch returns before any human
// line is written, so standard output then holds the object alone, also when checks failed.
void emitBundleHealth(RunContext& ctx, const apps::bundleHealthResult& result, bool jsonOut) {
  auto& out = ctx.io.out();
  if (jsonOut) {
    // Adds no line break of its own: the text goes out as bundleHealthJSON built it.
    out << apps::bundleHealthJSON(result) << std::flush;
    return;
  }
  for (const auto& c : result.Checks) {
    out << output::OutsideText(ctx.io, fmt::format("  {} {} — {}\n", c.OK ? "✓" : "✗", c.Name, c.Detail));
  }
  if (result.OK) {
    output::Success(ctx.io, "All checks passed.");
  } else {
    output::Warn(ctx.io, "One or more checks failed. Run `vandu enable bundles` to repair.");
  }
}

}  // namespace

// Prints before it throws, so a failed run still shows which check failed. A JSON reader gets the
// complete object on standard output, and the error follows separately. The throw depends on the
// overall result.OK, while the ✓ and ✗ marks come from the OK of the single checks.
void runBundleTest(RunContext& ctx, const std::string& home, bool jsonOut) {
  auto result = apps::runBundleHealth(home);
  emitBundleHealth(ctx, result, jsonOut);
  if (!result.OK) throw Error("one or more checks failed");
}

cli::CommandPtr newBundleTestCmd() {
  // Lives on the heap because the flag is parsed after this function has returned. The run lambda
  // holds a shared_ptr copy, which keeps the bool alive for as long as the command can run.
  auto jsonOut = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "test",
      .short_ = "Verify the bundles feature is properly installed on this VM",
      .long_ = "Verify the bundles feature is properly installed on this VM.\n\n"
               "Runs eight checks, in this order:\n"
               "  1. caddyfile_user            ~/Caddyfile exists (and `caddy validate` accepts it)\n"
               "  2. vandu_api_unit_installed  the user unit vandu-api.service is installed\n"
               "  3. vandu_api_active          vandu-api.service is active\n"
               "  4. pinned_apps_route         the dashboard answers /api/pinned-apps on port 3081 (200 or 401)\n"
               "  5. api_server_js             ~/api-server.js is present (at least 1 KiB)\n"
               "  6. api_server_peer_deps      express, pg, cors, cookie-parser and multer in ~/node_modules\n"
               "  7. openclaw_json_schema      ~/.openclaw/openclaw.json has a skills object\n"
               "  8. bundles_dir_writable      ~/.vandu/bundles/ exists and is writable\n\n"
               "The exit code is 0 when every check passes and 1 otherwise. --json prints one JSON object for\n"
               "the agent or the service. Pairs with `vandu enable bundles`, which repairs a failed check;\n"
               "run the test again afterwards.",
      .args = cli::ArbitraryArgs(),
      .run =
          [jsonOut](cli::Command&, const cli::Args&) {
            // If requireHome throws, no check runs and no report is printed, even with --json.
            auto ctx = runContext();
            runBundleTest(ctx, ctx.requireHome(), *jsonOut);
          },
  });
  // Takes a raw pointer that does not own the bool; the lambda's copy does.
  cmd->flags().boolVar(jsonOut.get(), "json", "", false, "emit a single JSON object instead of human output");
  return cmd;
}

}  // namespace vandu::commands
