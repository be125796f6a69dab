// The file work of app creation: the rendered template written into the app folder, the app
// port, the unit text, the dashboard server's static route and the tile defaults.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "host/tcp_ports.hpp"

namespace vandu::apps {

// Writes every rendered file below `appDir` (folders 0755, files 0644, `.env` 0600). Adopting an
// existing folder skips every file that exists already (the customer's own, kept as they are) and
// lays down the ones that are missing, under public/ too: a run cut short by a kill or a full disk
// is finished by the next. The temporary files that such a run left beside the rendered files
// (".<name>.tmp-XXXXXX") are removed first: app creation writes these files only while it holds
// the create lock (lockAppCreates), so no write of another create is under way. Errors: "mkdir
// for <rel>: …", "write <rel>: …".
void writeScaffoldFiles(const std::string& appDir, const std::map<std::string, std::string>& files, bool adopting);

// Makes the PORT line of the app's `.env` name `port` when it names another one; the rest of the
// file, and its mode, stay. Whether the file changed (false also when it is missing or has no
// PORT line). Errors: "write .env: …".
bool alignEnvPort(const std::string& appDir, int port);

// The instance's own services' ports, each with the service's name for people ("the dashboard
// server"): the Caddy front (3080) and its admin endpoint (2019), the dashboard server (3081), the
// OpenClaw gateway (readGatewayPort), the web-chat plugin (42000), the dashboard's PostgreSQL
// (5432) and the managed browser's debugging port (9222). No app may take one, even while its
// service is stopped.
std::map<int, std::string> instanceServicePorts(const std::string& home);

// The first port from 3082 to 3099 that, with its test port (100 higher, where the app's tests
// run its server), no other app's unit records as its port or test port, that is none of the
// instance's own service ports and that `portBusy` says is free; 0 when there is none. The unit
// of app `name` itself does not count.
int findFreePort(const std::string& home, const std::function<bool(int port)>& portBusy, const std::string& name = "");

// The lock app creates hold while they choose a port and lay down the app's files
// (~/.config/systemd/user/.app-ports.lock, the folder made when missing); nullopt when it cannot
// be opened (without the folder no unit can be written either; the unit step reports that).
std::optional<base::FileLock> lockAppCreates(const std::string& home);

// A create's claim on its app's port. A claim that wrote a new unit also holds a marker beside it
// (~/.config/systemd/user/.<name>.service.claim, locked while the create runs) until finish():
// a create that dies first leaves the marker unlocked, and removeUnfinishedClaims then knows that
// the unit was never finished.
class PortClaim {
 public:
  PortClaim() = default;
  PortClaim(int port, std::string markerPath, base::UniqueFd marker, bool fromUnit = false)
      : port_(port), markerPath_(std::move(markerPath)), marker_(std::move(marker)), fromUnit_(fromUnit) {}
  int port() const { return port_; }
  // The port is the one the app's own unit records (an adopted app), whatever was asked for.
  bool fromUnit() const { return fromUnit_; }
  // The create is finished (its app folder is there): the marker goes.
  void finish();

 private:
  int port_ = 0;
  std::string markerPath_{};
  base::UniqueFd marker_{};
  bool fromUnit_ = false;
};

// Under the create lock: the claims of creates that died (markers no one holds). A claim whose
// app has no folder takes its unit along (that create never got past its port: nothing runs or
// refers to the unit); one whose folder is there leaves the unit for a re-run to adopt.
void removeUnfinishedClaims(const std::string& home);

// Under the create lock: the app's port. The port the app's own unit records wins when the app's
// folder `appDir` is there (an adopted app, or a create of the same name running at once: unit,
// `.env` and route then agree); a unit without its folder is a leftover and counts for nothing.
// Else `port` when it is not 0; else findFreePort. A port given (or the unit's) is refused with an
// Error before anything is written when it or its test port (100 higher) is outside 1024-65535
// ("port 80 is outside 1024-65535 …"), one of the instance's own service ports ("port 3081 is
// taken by the dashboard server …"), recorded by another app's unit as its port or test port
// ("port 3085 is taken by app \"notes\" …") or in use as `portUse` tells ("port 3085 is held by
// process 812 (node) …", "port 3085's test port 3185 is in use or closed less than a minute ago
// …"), the unit's port as a given one: a port in use counts unless its listener is the app itself
// (a process of this account in the app's own service, as its control group tells). A new choice is written at once as the app's unit (appUnitText),
// the record findFreePort reads, after its claim marker. Port 0 when no port is free; nothing is
// written then. A unit that cannot be written here is left to the unit step, which writes the
// same file again and reports the failure.
PortClaim claimAppPort(const std::string& home, const std::string& name, const std::string& appDir, int port,
                       const std::function<std::optional<host::TcpPortUse>(int port)>& portUse);

// The unit text of an app's systemd user service.
std::string appUnitText(const std::string& name, const std::string& appDir, int port);

// Adds the line that serves ~/apps/<name>/public at /apps/<name> to ~/api-server.js, before its
// last app.listen, unless it is there. Whether the file changed. Errors: "cannot read
// api-server.js: …", "cannot find app.listen in api-server.js", "cannot write api-server.js: …".
bool addStaticRoute(const std::string& home, const std::string& name);

// "hive-tracker" → "Hive Tracker".
std::string appTitle(const std::string& name);

struct TileLook {
  std::string color;
  std::string emoji;
  std::string description;
};
// The tile's colour, emoji and description: the given ones, else defaults chosen by the sum of
// the name's code points.
TileLook resolveTileCustomization(const std::string& name, const std::string& emoji, const std::string& description,
                                  const std::string& color);

}  // namespace vandu::apps
