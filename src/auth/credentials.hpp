// The two lookups every command needs before it can talk to the service (the API key and the
// base URL), the name of the active profile, and the profile's stored provisioning token.
#pragma once

#include <string>

namespace vandu::auth {

// The API key: VANDU_API_KEY (untrimmed); else, under --profile, that profile's key or the error
// "profile %q not found or has no API key"; else ~/.vandu/api-key (trimmed); else the active
// profile's key; else the error "no API key found. …". Throws vandu::Error.
std::string LoadAPIKey();
// The same, and where the key came from when it is not a profile's: `*source` becomes
// "VANDU_API_KEY" or "~/.vandu/api-key", or empty for a profile's key.
std::string LoadAPIKey(std::string* source);

// The base URL: VANDU_API_URL; else the active profile's api-url; else the built-in origin.
// Trailing "/" are removed from the first two. Never fails.
std::string LoadAPIURL();

// The active profile's name for messages: OverrideProfile, else current-profile, else "default"
// (also "default" when config.yaml cannot be read or parsed).
std::string ActiveProfileName();

// The active profile's telegram-token; empty when the file or the profile is missing.
std::string LoadProvisionTokens();

// Stores `telegram` (when not empty) in the active profile, creating the profile when missing.
// The file is changed under a lock; an unreadable or invalid file is not replaced (error).
void SaveProvisionTokens(const std::string& telegram);

}  // namespace vandu::auth
