// An app's traces on the machine: whether there are any (so a command on a name that was never an
// app fails instead of reporting success), and their clean-up outside the app's own folder when the
// app is deleted.
#pragma once

#include <string>

namespace vandu::apps {

// Whether anything of the app is on the machine: its dashboard registry entry, its folder
// ~/apps/<name>, its unit file ~/.config/systemd/user/<name>.service, its mount line in
// ~/api-server.js or its gated route in ~/Caddyfile. Unreadable files count as holding nothing.
bool appHasTraces(const std::string& home, const std::string& name);

// Throws vandu::Error "app %q not found (no folder ~/apps/%s, no %s.service unit and no dashboard
// tile)" when the app has no trace at all.
void requireApp(const std::string& home, const std::string& name);

// Drops every line of ~/api-server.js that mounts the app ("app.use('/apps/<name>'"), writing the
// file back (temporary file and rename, its mode kept) only when a line was dropped, all under
// the file's lock. Read and write failures are ignored; the running dashboard server is not
// restarted.
void removeExpressRoute(const std::string& home, const std::string& name);

}  // namespace vandu::apps
