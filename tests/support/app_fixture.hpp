// An app laid down in a test home as `vandu app create` leaves it, made by the same writers app
// creation calls (so the fixture follows any change to them): the folder from the app template
// (with init.sql), the user unit with its "Environment=PORT=" line, the static route in
// ~/api-server.js, the bot and gated blocks in ~/Caddyfile, and the registry tile. No program
// runs and no database is made (see app_database.hpp for one).
//
//   CliRunner cli(api);
//   bench::layDownApp(cli.home(), "shop", 3085);
//   cli.home().write(".config/systemd/user/shop.service", "…");   // then vary a part
//
// Header-only: only test programs that link the apps module include it.
#pragma once

#include <string>

#include "apps/app_template.hpp"
#include "apps/caddy_route.hpp"
#include "apps/registry.hpp"
#include "apps/scaffold.hpp"
#include "buildinfo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

// The files an instance has before any app exists, for the parts app creation edits.
inline constexpr const char* kInstanceCaddyfile =
    ":3080 {\n"
    "    handle {\n"
    "        reverse_proxy 127.0.0.1:3081\n"
    "    }\n"
    "}\n";
inline constexpr const char* kInstanceAPIServer = "const app = express();\napp.listen(3081, '127.0.0.1');\n";

inline void layDownApp(const TempHome& home, const std::string& name, int port) {
  std::string dir = home.path("apps/" + name);
  apps::writeScaffoldFiles(dir,
                           apps::AppTemplateFiles({.Name = name,
                                                   .Title = apps::appTitle(name),
                                                   .Port = port,
                                                   .TestPort = port + 100,
                                                   .DBPassword = buildinfo::DashboardDBPassword}),
                           false);
  home.write(".config/systemd/user/" + name + ".service", apps::appUnitText(name, dir, port));
  if (!home.exists("api-server.js")) home.write("api-server.js", kInstanceAPIServer);
  apps::addStaticRoute(home.path(), name);
  if (!home.exists("Caddyfile")) home.write("Caddyfile", kInstanceCaddyfile);
  {
    CaddyHome caddyHome;  // the route is checked by the real caddy, which writes into its home
    apps::addCaddyRoute(home.path("Caddyfile"), name, port);
  }
  auto look = apps::resolveTileCustomization(name, "", "", "");
  apps::UpsertUserApp(home.path(), apps::App{.Slug = name,
                                             .Name = apps::appTitle(name),
                                             .Icon = look.emoji,
                                             .Color = look.color,
                                             .Description = look.description});
}

}  // namespace vandu::bench
