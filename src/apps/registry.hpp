// The user-apps registry ~/.vandu/home/user-apps.json: the customer's own web apps as tiles of the
// home dashboard, mirrored by the service onto its web home page. Every mutation holds the file's
// lock (base::FileLock::forFile) for the whole cycle, loads the whole list, changes it in memory
// and replaces the file atomically (temporary file and rename).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandu::api {
class Client;
struct CustomApp;
}  // namespace vandu::api

namespace vandu::apps {

// One tile.
struct App {
  std::string Slug{};  // the app's name and route /apps/<slug>/; unique in the file
  std::string Name{};  // display title
  std::string Icon{};
  std::string Color{};
  std::string URL{};        // never set here
  std::string Description{};  // one line
  std::int64_t Order = 0;   // position among the tiles, 0 first
  bool VisibleOnHome = false;
  std::string CreatedAt{};  // RFC 3339, UTC, whole seconds
};

// The tile colours, in the order the tile defaults index them.
const std::vector<std::string>& AppTileColors();

// A tile of the legacy home page: the whole anchor element and its link target.
struct appTile {
  std::string markup;
  std::string href;
};

// The registry file under `home`.
std::string userAppsPath(const std::string& home);

// The registry; empty when the file is missing, unreadable, not JSON or null.
std::vector<App> LoadUserApps(const std::string& home);
// Writes the list (two-space JSON and a newline, 0644, folder 0755) through a temporary file.
void SaveUserApps(const std::string& home, const std::vector<App>& apps);
// Appends the app unless its slug is there: order = count, visible, created now unless given.
void UpsertUserApp(const std::string& home, App app);
// Each returns whether an entry with the slug was found; nothing is written when none was.
bool DeleteUserApp(const std::string& home, const std::string& slug);
bool SetUserAppVisibility(const std::string& home, const std::string& slug, bool visible);
bool RenameUserApp(const std::string& home, const std::string& slug, const std::string& name);
bool SetUserAppFields(const std::string& home, const std::string& slug, const std::string& icon,
                      const std::string& color, const std::string& description);
// Listed slugs first in the listed order, the rest after them in their previous order.
void ReorderUserApps(const std::string& home, const std::vector<std::string>& slugs);
// Imports the tiles of the legacy home page ~/www/index.html once, before the registry exists.
int MigrateLegacyTiles(const std::string& home);

std::vector<appTile> extractAppTiles(std::string_view html);
std::string extractHref(std::string_view markup);
std::string tileText(std::string_view markup, std::string_view open, std::string_view close,
                     std::string_view fallback);
std::string tileColor(std::string_view markup);
std::string tileIcon(std::string_view markup);

// The registry as the service's records; empty when the registry is missing or empty.
std::vector<api::CustomApp> registryToCustomApps(const std::string& home);

// PUTs the whole registry to the service for the instance `domain`. Does nothing without a
// client or a domain. Failure: "put custom_apps: …".
void pushCustomApps(api::Client* client, const std::string& home, const std::string& domain);

}  // namespace vandu::apps
