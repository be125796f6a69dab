// The lock of an app's page. Several commands rewrite ~/apps/<app>/index.html and
// public/index.html (the AI token tag, the reference to the central AI library, the GEO block);
// each holds this one lock for its whole read-modify-write, so no writer undoes another's change.
#pragma once

#include <optional>
#include <string>

#include "base/fs.hpp"

namespace vandu::apps {

// Waits for and takes the lock of the pages of the app folder `appFolder` (~/apps/<app>): the
// side file "<appFolder>/.index.html.lock", made 0600 when missing. Nothing when the folder does
// not exist: there is no page to protect, and nothing is created. Throws SystemError when the
// side file cannot be opened or locked.
std::optional<base::FileLock> lockAppPages(const std::string& appFolder);

}  // namespace vandu::apps
