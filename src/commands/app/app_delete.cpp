// `vandu app delete <name>`: removes the app's tile from the registry (the step that must succeed),
// then cleans up its unit, routes and folder as far as it can.
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <unistd.h>

#include "apps/app_name.hpp"
#include "apps/app_removal.hpp"
#include "apps/caddy_route.hpp"
#include "apps/registry.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"
#include "output/output.hpp"

namespace vandu::commands {

void runAppDelete(RunContext& ctx, const std::string& name) {
  // A slash or a dot could name a path outside the app's own files.
  apps::checkAppNameChars(name);
  std::string home;
  try {
    home = ctx.requireHome();
  } catch (...) {
    wrapError("get home", std::current_exception());
  }

  // A name with no trace at all was never an app here: nothing to delete, and no success to report.
  apps::requireApp(home, name);

  bool found = false;
  try {
    found = apps::DeleteUserApp(home, name);
  } catch (...) {
    wrapError(fmt::format("remove {} from registry", base::quote(name)), std::current_exception());
  }
  if (found) {
    output::Success(ctx.io, fmt::format("Removed {} from dashboard registry", base::quote(name)));
  } else {
    output::Warn(ctx.io, fmt::format("app {} was not in the registry; cleaning up any leftover resources anyway",
                             base::quote(name)));
  }

  // Everything below is best-effort clean-up.
  // "--" ends systemctl's options, so a name such as "-x" stays a unit name.
  const std::string unit = name + ".service";
  runOrWarn(ctx, "stop " + unit, host::systemctlUserArgv({"stop", "--", unit}));
  runOrWarn(ctx, "disable " + unit, host::systemctlUserArgv({"disable", "--", unit}));
  const std::string unitPath = home + "/.config/systemd/user/" + unit;
  if (::unlink(unitPath.c_str()) != 0 && errno != ENOENT) {
    output::Warn(ctx.io, fmt::format("remove service unit: remove {}: {}", unitPath, base::errnoText(errno)));
  }
  runOrWarn(ctx, "daemon-reload", host::systemctlUserArgv({"daemon-reload"}));
  apps::removeExpressRoute(home, name);
  if (std::string failure = apps::removeCaddyAppRouteOnDisk(home + "/Caddyfile", name); !failure.empty()) {
    output::Warn(ctx.io, fmt::format("remove Caddy route: {}", failure));
  }
  runOrWarn(ctx, "reload caddy", host::systemctlUserArgv({"reload", "caddy.service"}));
  const std::string dir = home + "/apps/" + name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) output::Warn(ctx.io, fmt::format("remove app dir {}: {}", dir, ec.message()));
  pushRegistryBestEffort(ctx, home);
  output::Success(ctx.io, fmt::format("App {} deleted", base::quote(name)));
}

cli::CommandPtr newAppDeleteCmd() {
  auto keepData = std::make_shared<bool>(true);
  auto cmd = cli::Command::make({
      .use = "delete <name>",
      .short_ = "Remove a custom app: drops its dashboard tile, stops the service, removes the Caddy route",
      .long_ = "Remove a custom app: drops its dashboard tile, stops the service, removes the Caddy route.\n\n"
               "Steps:\n"
               "  1. Remove the app's entry from the dashboard registry (the load-bearing step: if it fails,\n"
               "     nothing else is done)\n"
               "  2. Stop and disable <name>.service and remove its unit file\n"
               "  3. Remove the app's route from the dashboard server (~/api-server.js)\n"
               "  4. Remove the app's Caddy route and reload Caddy\n"
               "  5. Remove the app folder ~/apps/<name>\n\n"
               "Steps 2 to 5 are best-effort clean-up: failures are warnings.\n"
               "The app's PostgreSQL database is left intact; dropping it belongs to a future flag.",
      .args = cli::ExactArgs(1),
      .run =
          // The database is never dropped, so asking for that is refused before anything changes
          // rather than reported as done.
          [keepData](cli::Command&, const cli::Args& args) {
            if (!*keepData) {
              throw Error("--keep-data=false is not supported: the app's PostgreSQL database is always kept "
                          "(nothing was changed)");
            }
            auto ctx = runContext();
            runAppDelete(ctx, args[0]);
          },
  });
  cmd->flags().boolVar(keepData.get(), "keep-data", "", true,
                       "keep the app's PostgreSQL database (dropping is irreversible)");
  return cmd;
}

}  // namespace vandu::commands
