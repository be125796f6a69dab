// The port an app unit records (existingServicePort), read as systemd reads the unit.
#include "host/service_port.hpp"

#include <map>
#include <optional>

#include "host/host_bench.hpp"

namespace vandu::host {
namespace {

using namespace vandu::host::testing;

// Each case writes a notes.service unit and its side files into a fresh home, then asks for the
// port. The answer follows systemd's own order: later assignments replace earlier ones, drop-ins
// come after the unit, and environment files beat Environment= lines.
TEST(ExistingServicePort, ThePortSystemdGivesTheService) {
  struct Case {
    const char* name;
    // Without a value no unit file is written at all, which is a different case from a unit that
    // lacks a port.
    std::optional<std::string> unit;
    std::map<std::string, std::string> more;  // other files of the home, by path
    // Zero stands for no usable port, whether the unit, the assignment or a valid number is
    // missing.
    int port;
  };
  const std::string unitDir = ".config/systemd/user/";
  // With PORT=3300 followed by PORT=abc the result is 0, not 3300: the last assignment is chosen
  // first and only then parsed. In the environment file case %h is the home folder, so 3087 from
  // apps/notes/.env replaces 3084.
  const Case cases[] = {
      {"no unit", std::nullopt, {}, 0},
      {"plain", "[Service]\nEnvironment=PORT=3105\nExecStart=x\n", {}, 3105},
      // The last assignment wins, an unparsable one too.
      {"a later line wins", "[Service]\nEnvironment=PORT=abc\nEnvironment=PORT=3300\n", {}, 3300},
      {"a later line wins, also when it is no number", "[Service]\nEnvironment=PORT=3300\nEnvironment=PORT=abc\n", {}, 0},
      {"no port line", "[Service]\nEnvironment=HOST=1\n", {}, 0},
      {"quoted words on one line", "[Service]\nEnvironment=\"NODE_ENV=production\" \"PORT=3082\"\n", {}, 3082},
      {"two assignments on one line", "[Service]\nEnvironment=PORT=1 HOST=2\n", {}, 1},
      // systemd reads the blank as the end of the word: PORT is empty.
      {"a blank before the number", "[Service]\nEnvironment=PORT= 3200\n", {}, 0},
      {"outside [Service]", "[Unit]\nEnvironment=PORT=3105\n", {}, 0},
      {"an empty Environment= clears the earlier ones", "[Service]\nEnvironment=PORT=3105\nEnvironment=\n", {}, 0},
      {"a drop-in", "[Service]\nEnvironment=PORT=3084\n",
       {{unitDir + "notes.service.d/port.conf", "[Service]\nEnvironment=PORT=3086\n"}}, 3086},
      {"an environment file wins over Environment=",
       "[Service]\nEnvironment=PORT=3084\nEnvironmentFile=%h/apps/notes/.env\n",
       {{"apps/notes/.env", "PORT=3087\nPGPASSWORD=x\n"}}, 3087},
      {"a missing environment file allowed", "[Service]\nEnvironment=PORT=3084\nEnvironmentFile=-%h/nothing\n", {}, 3084},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.unit) home.write(unitDir + "notes.service", *c.unit);
    for (const auto& [path, text] : c.more) home.write(path, text);
    // The service is named without its .service suffix, though the file on disk carries it.
    EXPECT_EQ(existingServicePort(home.path(), "notes"), c.port);
  }
}

// Every app unit's port, each unit read as systemd reads it.
TEST(ExistingServicePort, RecordedPortsOfEveryUnit) {
  TempHome home;
  home.write(".config/systemd/user/a.service", "[Service]\nEnvironment=\"NODE_ENV=production\" \"PORT=3082\"\n");
  // The second assignment replaces the first, so b is recorded under 3090 and 3083 does not
  // appear.
  home.write(".config/systemd/user/b.service", "[Service]\nEnvironment=PORT=3083\nEnvironment=PORT=3090\n");
  home.write(".config/systemd/user/c.service", "[Service]\nEnvironment=PORT=3085\n");
  // The drop-in is applied after c.service itself, turning 3085 into 3091.
  home.write(".config/systemd/user/c.service.d/override.conf", "[Service]\nEnvironment=PORT=3091\n");
  home.write(".config/systemd/user/d.service", "[Service]\nExecStart=/bin/true\n");
  // The map goes from port to unit name without suffix. Unit d sets no port and is left out
  // instead of being listed under 0.
  EXPECT_EQ(recordedServicePortUnits(home.path()), (std::map<int, std::string>{{3082, "a"}, {3090, "b"}, {3091, "c"}}));
}

}  // namespace
}  // namespace vandu::host
