// A service's environment read from its unit files as systemd 252 reads them, when no manager
// answers: the unit systemd uses among several folders, drop-in precedence, and which manager's
// unit serves a Caddyfile (the one whose command line names it). The parsing of one unit's lines
// and environment files is tabled in host_services_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/systemd.hpp"
#include "support/temp_home.hpp"

namespace vandu::host {
namespace {

// Several folders in systemd's order: the unit of the first folder that has it is the unit (a
// later one is not read at all), and a drop-in of an earlier folder hides the same name later.
TEST(UnitFileReading, TheFolderOfHigherPrecedenceDecides) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under the home: "high/…" or "low/…"
    std::map<std::string, std::string> want;
  };
  const std::string unitHigh = "[Service]\nEnvironment=FROM=high\n";
  const std::string unitLow = "[Service]\nEnvironment=FROM=low ONLY_LOW=1\n";
  const Case cases[] = {
      {"the unit of the higher folder, the lower never read",
       {{"high/caddy.service", unitHigh}, {"low/caddy.service", unitLow}}, {{"FROM", "high"}}},
      {"the unit of the lower folder where the higher has none", {{"low/caddy.service", unitLow}},
       {{"FROM", "low"}, {"ONLY_LOW", "1"}}},
      {"a same-named drop-in: the higher folder's",
       {{"low/caddy.service", unitLow},
        {"high/caddy.service.d/env.conf", "[Service]\nEnvironment=FROM=high-drop-in\n"},
        {"low/caddy.service.d/env.conf", "[Service]\nEnvironment=FROM=low-drop-in\n"}},
       {{"FROM", "high-drop-in"}, {"ONLY_LOW", "1"}}},
      {"drop-ins of both folders in the order of their names",
       {{"high/caddy.service", unitHigh},
        {"low/caddy.service.d/b.conf", "[Service]\nEnvironment=FROM=low-b\n"},
        {"high/caddy.service.d/a.conf", "[Service]\nEnvironment=FROM=high-a\n"}},
       {{"FROM", "low-b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench::TempHome home;
    for (const auto& [name, content] : c.files) home.write(name, content);
    const UnitEnvironment env = unitFileEnvironment({home.path("high"), home.path("low")}, "caddy.service", home.path());
    EXPECT_TRUE(env.found);
    EXPECT_EQ(env.values, c.want);
  }
}

// The service that serves a Caddyfile is the one whose command line names it, the user's units
// first: the system's unit for a file only the system's unit names, whatever the user's
// caddy.service says, and a unit in the data folder or under another name too.
TEST(UnitFileReading, TheUnitWhoseCommandLineNamesTheFileServesIt) {
  bench::TempHome home;
  home.write("user/caddy.service", "[Service]\nExecStart=/usr/bin/caddy run --config %h/Caddyfile\nEnvironment=FROM=user\n");
  home.write("system/caddy.service",
             "[Service]\nExecStart=/usr/bin/caddy run --environ --config " + home.path("etc/caddy/Caddyfile") +
                 "\nEnvironment=FROM=system\n");
  home.write("data/web.service", "[Service]\nExecStart=/usr/bin/caddy run \"--config=%h/site/Caddyfile\"\nEnvironment=FROM=data\n");
  home.write("Caddyfile", ":3080\n");
  home.write("etc/caddy/Caddyfile", ":3080\n");
  home.write("site/Caddyfile", ":3080\n");
  home.write("other/Caddyfile", ":3080\n");
  const UnitSearch search{home.path(), {home.path("user"), home.path("data")}, {home.path("system")}, false};
  struct Case {
    const char* name;
    std::string file;
    bool found;
    std::string unit;
    bool system;
    std::string from;
  };
  const Case cases[] = {
      {"the home's file: the user's unit", home.path("Caddyfile"), true, "caddy.service", false, "user"},
      {"the system's file: the system's unit", home.path("etc/caddy/Caddyfile"), true, "caddy.service", true, "system"},
      {"a unit under another name in a later folder", home.path("site/Caddyfile"), true, "web.service", false, "data"},
      {"a file no unit names", home.path("other/Caddyfile"), false, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceEnvironment env = environmentOfServiceFor(c.file, search);
    EXPECT_EQ(env.found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(env.unit, c.unit);
    EXPECT_EQ(env.system, c.system);
    EXPECT_EQ(env.values.count("FROM") ? env.values.at("FROM") : "", c.from);
  }
}

}  // namespace
}  // namespace vandu::host
