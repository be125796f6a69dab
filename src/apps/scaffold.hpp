// The file work of app creation: the rendered template written into the app folder, the app
// port, the unit text, the dashboard server's static route and the tile defaults.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace vandu::apps {

// Writes every rendered file below `appDir` (folders 0755, files 0644, `.env` 0600). Adopting an
// existing folder skips every file that exists already (the customer's own, kept as they are) and
// lays down the ones that are missing, under public/ too: a run cut short by a kill or a full disk
// is finished by the next. Errors: "mkdir for <rel>: …", "write <rel>: …".
void writeScaffoldFiles(const std::string& appDir, const std::map<std::string, std::string>& files, bool adopting);

// The first port from 3082 to 3099 that no app unit records and `portBusy` says is free; 0 when
// there is none.
int findFreePort(const std::string& home, const std::function<bool(int port)>& portBusy);

// The app's port, chosen and recorded under one lock (~/.config/systemd/user/.app-ports.lock), so
// that creates running at once never get the same port: `port` when it is not 0 (as given, without
// a check), else findFreePort. The choice is written at once as the app's unit (appUnitText), the
// record findFreePort reads, unless the unit records that port already. 0 when no port is free;
// nothing is written then. A unit that cannot be written here is left to the unit step, which
// writes the same file again and reports the failure.
int claimAppPort(const std::string& home, const std::string& name, const std::string& appDir, int port,
                 const std::function<bool(int port)>& portBusy);

// `fuser <port>/tcp` finds a process holding the port.
bool portHeldByProcess(int port);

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
