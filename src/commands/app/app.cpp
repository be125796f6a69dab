// `vandu app`: the customer-app tree and the commands it builds itself (hide, show, public,
// private, rename, set, reorder, restart, status), plus the helpers every app command shares.
#include "commands/app/app.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "apps/app_name.hpp"
#include "apps/app_removal.hpp"
#include "apps/caddy_route.hpp"
#include "apps/registry.hpp"
#include "apps/scaffold_app.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_reach.hpp"
#include "host/systemd.hpp"
#include "output/output.hpp"

namespace vandu::commands {

using cli::ExactArgs;
using cli::MinimumNArgs;

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(250);
constexpr auto kPollLimit = std::chrono::seconds(10);

std::string webHome() { return std::string(buildinfo::WebDomain) + "/home"; }

cli::CommandPtr newAppHideCmd();
cli::CommandPtr newAppShowCmd();
cli::CommandPtr newAppPublicCmd();
cli::CommandPtr newAppPrivateCmd();
cli::CommandPtr newAppRenameCmd();
cli::CommandPtr newAppSetCmd();
cli::CommandPtr newAppReorderCmd();
cli::CommandPtr newAppRestartCmd();
cli::CommandPtr newAppStatusCmd();

}  // namespace

cli::CommandPtr newAppCmd() {
  auto cmd = cli::Command::make({.use = "app", .short_ = "Manage apps on this instance"});
  cmd->addCommand(newAppCreateCmd());
  cmd->addCommand(newAppDeleteCmd());
  cmd->addCommand(newAppHideCmd());
  cmd->addCommand(newAppShowCmd());
  cmd->addCommand(newAppPublicCmd());
  cmd->addCommand(newAppPrivateCmd());
  cmd->addCommand(newAppRenameCmd());
  cmd->addCommand(newAppSetCmd());
  cmd->addCommand(newAppReorderCmd());
  cmd->addCommand(newAppDbCmd());
  cmd->addCommand(newAppRestartCmd());
  cmd->addCommand(newAppStatusCmd());
  cmd->addCommand(newAppLogsCmd());
  cmd->addCommand(newAppProbeCmd());
  cmd->addCommand(newAppAiCmd());
  cmd->addCommand(newAppRefreshLibCmd());
  return cmd;
}

// ---- Shared helpers ---------------------------------------------------------------------------

void pushRegistryBestEffort(RunContext& ctx, const std::string& home) {
  try {
    apps::pushCustomApps(ctx.client, home, ctx.domain);
  } catch (const std::exception& e) {
    output::Warn(ctx.io, fmt::format("could not sync apps to {} (will retry on next metrics push): {}", webHome(), e.what()));
  }
}

std::string indentOutput(const std::string& text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out + "\n";
}

bool runOrWarn(RunContext& ctx, const std::string& label, const std::vector<std::string>& argv) {
  apps::StepLog log;
  log.warn = [&ctx](const std::string& text) { output::Warn(ctx.io, text); };
  log.output = [&ctx](const std::string& text) { ctx.io.err() << output::OutsideTextErr(ctx.io, indentOutput(text)); };
  return apps::runOrWarn(log, label, argv);
}

namespace {

// ---- hide / show ------------------------------------------------------------------------------

using RegistryMutation = std::function<bool(const std::string& home, const std::string& name)>;

cli::Action registryMutationCmd(RegistryMutation mutate) {
  return [mutate](cli::Command&, const cli::Args& args) {
    auto ctx = runContext();
    std::string home = ctx.requireHome();
    const std::string& name = args[0];
    if (!mutate(home, name)) throw Error(fmt::format("app {} not found in registry", base::quote(name)));
    pushRegistryBestEffort(ctx, home);
    output::Success(ctx.io, fmt::format("Updated {}", base::quote(name)));
  };
}

cli::CommandPtr newAppHideCmd() {
  return cli::Command::make({
      .use = "hide <name>",
      .short_ = fmt::format("Hide an app's tile from {} (stays on the VM dashboard)", webHome()),
      .args = ExactArgs(1),
      .run = registryMutationCmd(
          [](const std::string& home, const std::string& name) { return apps::SetUserAppVisibility(home, name, false); }),
  });
}

cli::CommandPtr newAppShowCmd() {
  return cli::Command::make({
      .use = "show <name>",
      .short_ = fmt::format("Un-hide an app's tile on {}", webHome()),
      .args = ExactArgs(1),
      .run = registryMutationCmd(
          [](const std::string& home, const std::string& name) { return apps::SetUserAppVisibility(home, name, true); }),
  });
}

// ---- public / private -------------------------------------------------------------------------

std::string visibilityLong(const std::string& shortText) {
  return shortText +
         "\n\nToggles the Caddy forward_auth gate on the app's /apps/<name>/ route and reloads Caddy. Marketing, "
         "portfolio and landing pages should be public; internal tools stay private, which is the default after "
         "`vandu app create`. Safe and idempotent: running it twice changes nothing, and the Caddyfile edit is "
         "brace-matched so it never corrupts other routes.";
}

cli::Action newAppVisibilityCmd(bool isPublic, std::string word) {
  return [isPublic, word](cli::Command&, const cli::Args& args) {
    const RunContext ctx = runContext();
    std::string home = ctx.requireHome();
    const std::string& name = args[0];
    std::string path = home + "/Caddyfile";
    auto lock = caddy::lockCaddyfile(path);
    std::string content;
    try {
      content = base::readFile(path);
    } catch (...) {
      wrapError("read Caddyfile", std::current_exception());
    }
    // The gate's edit of a text, in the app's handle where Caddy sends the app's requests; made
    // again when the file changed under the write.
    const std::string appPath = apps::appRoutePath(name);
    std::string upstream;
    std::string adapted;  // Caddy's reading of the text as it stands, where it is known
    std::string place;    // where Caddy sends the app's requests in it, as the owner wrote it
    const auto gate = [&](const std::string& text) -> std::optional<std::string> {
      caddy::CaddyFront front = caddy::readCaddyFront(path, text, {appPath});
      apps::CaddyAuthEdit e = apps::setCaddyAppAuth(text, name, isPublic, &front);
      upstream = e.upstream;
      place = caddy::frontPlaceWritten(text, front, appPath);
      adapted = std::move(front.adapted);
      if (!e.changed) return std::nullopt;
      return std::move(e.content);
    };
    const std::optional<std::string> edited = gate(content);
    // A request for the app's path must reach the app, through the login check exactly when private.
    const auto reached = [&](const std::string& json) {
      return caddy::frontRouteUnreached(json, appPath, upstream, fmt::format("app {}", base::quote(name)),
                                        isPublic ? 0 : 1);
    };
    // The owner's block that answers the app's path before the app's handle, as written.
    const auto owners = [&] {
      return place.empty() ? fmt::format("the owner's route that answers {} before the app's handle", appPath)
                           : fmt::format("{}, which answers {} before the app's handle", place, appPath);
    };
    const auto already = [&] {
      // The app's handle has the gate as asked, but Caddy may answer its requests elsewhere first.
      if (std::string why = adapted.empty() ? "" : reached(adapted); !why.empty()) {
        throw Error(fmt::format("app {} is not {}: {} (nothing changed) — remove or change {}", base::quote(name), word,
                                why, owners()));
      }
      output::Success(ctx.io, fmt::format("App {} is already {}", base::quote(name), word));
    };
    if (!edited) return already();
    // Caddy checks the edited text before it replaces the live file; a refused one is never written.
    try {
      if (!caddy::writeCheckedCaddyfile(path, content, *edited, gate, reached)) return already();
    } catch (const caddy::CaddyfileUnreached& e) {
      throw Error(fmt::format("app {} was not made {}: {} (nothing changed) — remove or change {}, or the address of "
                              "the site that serves http://127.0.0.1:3080/",
                              base::quote(name), word, e.what(), owners()));
    } catch (const caddy::CaddyfileRefused& e) {
      throw Error(caddy::refusalText(e, fmt::format("with app {} {}", base::quote(name), word)));
    }
    // The file stays written either way; a Caddy that loaded neither way still serves the old
    // route, so saying "now PUBLIC/PRIVATE" would be false.
    if (!caddy::reloadCaddy(path, [&io = ctx.io](const std::string& m) { output::Warn(io, m); })) {
      throw Error(fmt::format("Caddyfile updated but Caddy could not be reloaded or restarted: app {} is not {} "
                              "until Caddy loads {}",
                              base::quote(name), word, path));
    }
    if (isPublic) {
      output::Success(ctx.io, fmt::format("App {} is now PUBLIC — anyone can open /apps/{}/ without logging in",
                                  base::quote(name), name));
    } else {
      output::Success(ctx.io, fmt::format("App {} is now PRIVATE — visitors are redirected to login", base::quote(name)));
    }
  };
}

cli::CommandPtr newAppPublicCmd() {
  std::string s = "Make an app publicly reachable — remove the login gate so anyone can open /apps/<name>/";
  return cli::Command::make({.use = "public <name>",
                            .short_ = s,
                            .long_ = visibilityLong(s),
                            .args = ExactArgs(1),
                            .run = newAppVisibilityCmd(true, "public")});
}

cli::CommandPtr newAppPrivateCmd() {
  std::string s = "Make an app private — require the dashboard login (re-adds the auth gate)";
  return cli::Command::make({.use = "private <name>",
                            .short_ = s,
                            .long_ = visibilityLong(s),
                            .args = ExactArgs(1),
                            .run = newAppVisibilityCmd(false, "private")});
}

// ---- rename / set / reorder -------------------------------------------------------------------

cli::CommandPtr newAppRenameCmd() {
  return cli::Command::make({
      .use = "rename <name> <new-title>",
      .short_ = "Change an app's display title (the slug and /apps/<slug>/ route are unchanged)",
      .args = ExactArgs(2),
      .run =
          [](cli::Command&, const cli::Args& args) {
            auto ctx = runContext();
            std::string home = ctx.requireHome();
            if (!apps::RenameUserApp(home, args[0], args[1])) {
              throw Error(fmt::format("app {} not found in registry", base::quote(args[0])));
            }
            pushRegistryBestEffort(ctx, home);
            output::Success(ctx.io, fmt::format("Renamed {} → {}", base::quote(args[0]), base::quote(args[1])));
          },
  });
}

struct SetOptions {
  std::string icon, color, description;
};

cli::CommandPtr newAppSetCmd() {
  auto opts = std::make_shared<SetOptions>();
  auto cmd = cli::Command::make({
      .use = "set <name>",
      .short_ = "Customize a dashboard tile's icon, color, and/or description",
      .long_ = "Customize a dashboard tile's icon, color, and/or description.\n\n"
               "Only the flags given are changed. The tile re-renders from the registry on the next dashboard load; "
               "do not edit the dashboard's own page.",
      .example = "  vandu app set hivetracker --icon \"🐝\" --description \"Track hive inspections\"\n"
                 "  vandu app set hivetracker --color amber",
      .args = ExactArgs(1),
      .run =
          [opts](cli::Command&, const cli::Args& args) {
            if (opts->icon.empty() && opts->color.empty() && opts->description.empty()) {
              throw Error("pass at least one of --icon, --color, --description");
            }
            auto ctx = runContext();
            std::string home = ctx.requireHome();
            if (!apps::SetUserAppFields(home, args[0], opts->icon, opts->color, opts->description)) {
              throw Error(fmt::format("app {} not found in registry", base::quote(args[0])));
            }
            pushRegistryBestEffort(ctx, home);
            output::Success(ctx.io, fmt::format("Updated tile for {}", base::quote(args[0])));
          },
  });
  cmd->flags().stringVar(&opts->icon, "icon", "", "", "tile emoji");
  cmd->flags().stringVar(&opts->color, "color", "", "",
                         fmt::format("tile color: {}", fmt::join(apps::AppTileColors(), "|")));
  cmd->flags().stringVar(&opts->description, "description", "", "", "one-line tile description");
  return cmd;
}

cli::CommandPtr newAppReorderCmd() {
  return cli::Command::make({
      .use = "reorder <slug> [<slug> ...]",
      .short_ = "Set the render order of dashboard tiles (listed slugs first, rest follow)",
      .args = MinimumNArgs(1),
      .run =
          [](cli::Command&, const cli::Args& args) {
            auto ctx = runContext();
            std::string home = ctx.requireHome();
            apps::ReorderUserApps(home, args);
            pushRegistryBestEffort(ctx, home);
            output::Success(ctx.io, "Reordered dashboard tiles");
          },
  });
}

// ---- restart / status -------------------------------------------------------------------------

cli::CommandPtr newAppRestartCmd() {
  return cli::Command::make({
      .use = "restart <name>",
      .short_ = "Restart the app's systemd user service",
      .long_ = "Runs systemctl --user restart <name>.service and waits up to 10s\n"
               "for the unit to become active. Returns the final state.",
      .args = ExactArgs(1),
      .run =
          [](cli::Command&, const cli::Args& args) {
            auto ctx = runContext();
            runAppRestart(ctx, std::string(base::trimSpace(args[0])));
          },
  });
}

cli::CommandPtr newAppStatusCmd() {
  return cli::Command::make({
      .use = "status <name>",
      .short_ = "Show the app's service state plus recent journal lines on failure",
      .args = ExactArgs(1),
      .run =
          [](cli::Command&, const cli::Args& args) {
            auto ctx = runContext();
            runAppStatus(ctx, std::string(base::trimSpace(args[0])));
          },
  });
}

}  // namespace

void runAppRestart(RunContext& ctx, const std::string& name) {
  apps::validateAppName(name);
  std::string unit = name + ".service";
  base::RunOptions o;
  o.combineOutput = true;
  auto r = host::systemctlUser({"restart", unit}, o);
  if (!r.ok()) {
    throw Error(fmt::format("restart failed: {}: {}", r.statusText(), base::trimSpace(r.out)));
  }
  auto start = ctx.clock.now();
  std::string state;
  for (;;) {
    state = host::systemctlActiveState(unit);
    if (state == "active" || ctx.clock.now() - start >= kPollLimit) break;
    ctx.clock.sleep(kPollEvery);
  }
  std::string limit = base::formatDuration(kPollLimit);
  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"app", name}, {"state", state}});
    if (state != "active") {
      throw Error(fmt::format("unit {} did not become active within {} (state={})", unit, limit, state));
    }
    return;
  }
  if (state == "active") {
    output::Success(ctx.io, fmt::format("{} active", unit));
    return;
  }
  output::Warn(ctx.io, fmt::format("{} state={} after {}", unit, output::OutsideText(ctx.io, state), limit));
  throw Error("not active");
}

void runAppStatus(RunContext& ctx, const std::string& name) {
  apps::validateAppName(name);
  // systemd reports a unit it has never heard of as "inactive", which reads as a stopped app.
  apps::requireApp(ctx.requireHome(), name);
  std::string unit = name + ".service";
  std::string state = host::systemctlActiveState(unit);
  nlohmann::json doc = {{"app", name}, {"state", state}};
  std::string tail;
  bool hasTail = false;
  if (state != "active") {
    hasTail = true;
    tail = std::string(base::trimSpace(host::journalLines(unit, "", 3).output));
    doc["journal_tail"] = tail;
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, doc);
    return;
  }
  ctx.io.out() << output::OutsideText(ctx.io, state) << "\n";
  if (hasTail && !tail.empty()) ctx.io.out() << "---\n" << output::OutsideText(ctx.io, tail) << "\n";
}

}  // namespace vandu::commands
