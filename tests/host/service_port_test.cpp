// The port an app unit records (existingServicePort).
#include "host/service_port.hpp"

#include <optional>

#include "host/host_bench.hpp"

namespace vandu::host {
namespace {

using namespace vandu::host::testing;

TEST(ExistingServicePort, FirstParsablePortLine) {
  struct Case {
    const char* name;
    std::optional<const char*> unit;
    int port;
  };
  const Case cases[] = {
      {"no unit", std::nullopt, 0},
      {"plain", "[Service]\nEnvironment=PORT=3105\nExecStart=x\n", 3105},
      {"indented with blanks around the number", "  Environment=PORT= 3200 \n", 3200},
      {"unparsable line is passed over", "Environment=PORT=abc\nEnvironment=PORT=3300\n", 3300},
      {"no port line", "Environment=HOST=1\n", 0},
      {"other variable on the line", "Environment=PORT=1 HOST=2\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.unit) home.write(".config/systemd/user/notes.service", *c.unit);
    EXPECT_EQ(existingServicePort(home.path(), "notes"), c.port);
  }
}

}  // namespace
}  // namespace vandu::host
