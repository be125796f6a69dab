// App names and folders: the rule every app command applies to a name, and the app's folder.
#pragma once

#include <string>

namespace vandu::apps {

// Throws vandu::Error "invalid app name %q (lowercase letters, digits, hyphens; must start with a
// letter)" unless the name matches ^[a-z][a-z0-9-]*$.
void validateAppName(const std::string& name);

// The characters app creation accepts: lowercase letters, digits and hyphens.
bool appNameCharsOK(const std::string& name);

// Throws vandu::Error "app name must be lowercase alphanumeric with hyphens only: %q" unless the
// name is non-empty and made of those characters, so it cannot name a path outside ~/apps/<name>.
void checkAppNameChars(const std::string& name);

// ~/apps/<name> when it exists; otherwise Error "app %q not found at %s".
std::string appDir(const std::string& home, const std::string& name);

}  // namespace vandu::apps
