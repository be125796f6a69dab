// Clean-up of an app's traces outside its own folder when the app is deleted.
#pragma once

#include <string>

namespace vandu::apps {

// Drops every line of ~/api-server.js that mounts the app ("app.use('/apps/<name>'"), writing the
// file back (temporary file and rename, its mode kept) only when a line was dropped, all under
// the file's lock. Read and write failures are ignored; the running dashboard server is not
// restarted.
void removeExpressRoute(const std::string& home, const std::string& name);

}  // namespace vandu::apps
