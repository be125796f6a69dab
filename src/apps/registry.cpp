/*
 * Keeps the list of user app tiles in one JSON file, where each change takes the registry lock,
 * decodes the list, edits it in memory and hands it to saveRaw. That function writes a temporary
 * file beside the registry and renames it into place, so readers such as LoadUserApps need no lock
 * and see either the old list or the new one. Changes to an existing tile find their entry by
 * slug, and report false without writing when it isn't there. A second path builds a first
 * registry by scanning the anchors of an older HTML page, and a third copies the list into API
 * records and sends them through a client.
 */
#include "apps/registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/instance_sync.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "identity/home.hpp"

namespace vandu::apps {

// These keys are the on-disk format, so renaming one makes existing files decode differently. URL
// and Description are left out of the text when empty; the other fields are written whatever their
// value.
VANDU_JSON_RECORD(App, field(&App::Slug, "slug"), field(&App::Name, "name"), field(&App::Icon, "icon"),
                  field(&App::Color, "color"), field(&App::URL, "url", omitEmpty),
                  field(&App::Description, "description", omitEmpty), field(&App::Order, "order"),
                  field(&App::VisibleOnHome, "visible_on_home"), field(&App::CreatedAt, "created_at"))
VANDU_JSON_CODEC(App)

namespace {

// The list as the file holds it: none stands for the JSON literal null (a missing or unreadable
// file reads the same way).
using Registry = std::optional<std::vector<App>>;

std::string homeFolder(const std::string& home) { return identity::vanduPath(home, "home"); }

// Folds each failure into one result: no text, broken JSON, a top level that isn't an array, or an
// entry that doesn't decode. One bad entry therefore discards the whole list, not just itself.
Registry loadRaw(const std::string& home) {
  auto text = base::tryReadFile(userAppsPath(home));
  if (!text) return std::nullopt;
  try {
    auto doc = base::parseJSON(*text);
    if (!doc.is_array()) return std::nullopt;
    return base::decodeJSON<std::vector<App>>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An absent list becomes the literal null, which loadRaw turns back into an absent list, so the
// two states survive a round trip.
std::string encode(const Registry& reg) {
  std::string out = reg ? base::toJSONText(*reg, base::JsonStyle{.indent = true}) : "null";
  out += '\n';
  return out;
}

void makeHomeFolder(const std::string& home) {
  std::string dir = homeFolder(home);
  try {
    // The parent must be there before the home folder can be made inside it. Only
    // base::SystemError gets the mkdir wording below; other exceptions pass through unchanged.
    identity::ensureVanduDir(home);
    base::ensureDir(dir, 0755);
  } catch (const base::SystemError& e) {
    throw Error(fmt::format("mkdir {}: {}", dir, base::errnoText(e.code())), std::current_exception());
  }
}

// The registry's lock, held by every read-modify-write for the whole cycle so that two tools
// changing tiles at once never lose one change. With `create` the registry's folder is made
// first; without it, a missing folder (no registry to change) gives no lock.
std::optional<base::FileLock> lockRegistry(const std::string& home, bool create) {
  if (create) {
    makeHomeFolder(home);
  } else if (::access(homeFolder(home).c_str(), F_OK) != 0) {
    // Callers that pass create = false treat this as "no such app" and return false, so asking to
    // change a tile never creates the folder.
    return std::nullopt;
  }
  return base::FileLock::forFile(userAppsPath(home));
}

// Temporary files of earlier writes a kill cut short (".user-apps-XXXXXX.json.tmp", each a full
// copy of the registry): removed before the next write. Every writer holds the registry's lock
// from its read to its rename, so under that lock no such file belongs to a write under way,
// whatever its age; only regular files of this user in the writers' own pattern are removed.
void removeStaleTemporaries(const std::string& dir) {
  constexpr std::string_view prefix = ".user-apps-", suffix = ".json.tmp";
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  while (const dirent* e = ::readdir(folder)) {
    const std::string_view name = e->d_name;
    // The length is 11 + 6 + 9 = 26 characters: prefix, the six that mkstemps fills in, suffix.
    // Checking it exactly keeps longer names with the same ends, and user-apps.json itself, out of
    // the removal.
    if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    struct stat st {};
    // Not following links means a symbolic link is judged as a link and fails the regular-file
    // test below.
    if (::fstatat(::dirfd(folder), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    (void)::unlinkat(::dirfd(folder), e->d_name, 0);
  }
  ::closedir(folder);
}

// Writes the file through a temporary file in the same folder and a rename (mode 0644). The
// caller holds the registry's lock.
void saveRaw(const std::string& home, const Registry& reg) {
  makeHomeFolder(home);
  std::string dir = homeFolder(home);
  // Must run before mkstemps creates this write's own file, which matches the same pattern and
  // would be deleted too.
  removeStaleTemporaries(dir);
  std::string bytes = encode(reg);
  std::string tmp = dir + "/.user-apps-XXXXXX.json.tmp";
  // The 9 is the length of ".json.tmp", which mkstemps leaves alone while it replaces the six X's
  // before it. It edits tmp in place, so from here on tmp holds the real name.
  int fd = ::mkstemps(tmp.data(), 9);
  if (fd < 0) {
    int err = errno;
    throw Error(fmt::format("create temp in {}: open {}: {}", dir, dir + "/.user-apps-*.json.tmp", base::errnoText(err)));
  }
  // Removes the temporary file before reporting, so a failed write leaves the old registry as it
  // was. The error number comes in as an argument because unlink may change errno.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    base::throwSystemError(op, tmp, err);
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked: if 4096 of 5000 go out, p moves on by 4096 and the
    // loop runs again for the remaining 904. A call interrupted by a signal is simply repeated.
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      fail("write", err);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result is checked before the
  // file can replace the registry.
  if (::close(fd) != 0) fail("close", errno);
  // mkstemps creates the file with mode 0600. Widening it before the rename means the registry
  // never appears under its final name with the narrower mode.
  if (::chmod(tmp.c_str(), 0644) != 0) fail("chmod", errno);
  if (::rename(tmp.c_str(), userAppsPath(home).c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw base::SystemError(fmt::format("rename {} {}: {}", tmp, userAppsPath(home), base::errnoText(err)), err);
  }
}

std::string nowRFC3339() {
  base::Time t = base::inUTC(base::fromTimePoint(std::chrono::system_clock::now()));
  t.nanos = 0;
  return base::formatRFC3339(t);
}

// Returns a pointer into the vector, valid only until the vector grows or is destroyed; callers
// edit the entry through it and then save the same vector.
App* findSlug(std::vector<App>& apps, const std::string& slug) {
  for (auto& a : apps) {
    if (a.Slug == slug) return &a;
  }
  return nullptr;
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// Order matters: resolveTileCustomization picks a default by the sum of the name's code points
// modulo the size. For "ab" that is 195 % 6 = 3, pink, so inserting or moving a colour changes the
// defaults of apps made later.
const std::vector<std::string>& AppTileColors() {
  static const std::vector<std::string> colors = {"purple", "green", "amber", "pink", "cyan", "sand"};
  return colors;
}

std::string userAppsPath(const std::string& home) { return homeFolder(home) + "/user-apps.json"; }

std::vector<App> LoadUserApps(const std::string& home) { return loadRaw(home).value_or(std::vector<App>{}); }

// Stores the list exactly as given, without renumbering Order or checking slugs for duplicates.
void SaveUserApps(const std::string& home, const std::vector<App>& apps) {
  auto lock = lockRegistry(home, true);
  saveRaw(home, apps);
}

void UpsertUserApp(const std::string& home, App app) {
  auto lock = lockRegistry(home, true);
  auto apps = LoadUserApps(home);
  if (findSlug(apps, app.Slug)) return;
  // Delete and reorder renumber from 0 without gaps, so the count is the next free position: with
  // tiles 0, 1 and 2 the new one gets 3.
  app.Order = static_cast<std::int64_t>(apps.size());
  app.VisibleOnHome = true;
  if (app.CreatedAt.empty()) app.CreatedAt = nowRFC3339();
  apps.push_back(std::move(app));
  saveRaw(home, apps);
}

bool DeleteUserApp(const std::string& home, const std::string& slug) {
  auto lock = lockRegistry(home, false);
  if (!lock) return false;
  auto apps = LoadUserApps(home);
  std::vector<App> kept;
  for (auto& a : apps) {
    // The slug is compared before the entry is moved from. Moving entries out leaves apps.size()
    // unchanged, which is why the size comparison below can tell whether something was dropped.
    if (a.Slug != slug) kept.push_back(std::move(a));
  }
  if (kept.size() == apps.size()) return false;
  // Closes the gap: removing the tile at 1 from 0, 1, 2 leaves 0, 1.
  for (size_t i = 0; i < kept.size(); ++i) kept[i].Order = static_cast<std::int64_t>(i);
  saveRaw(home, kept);
  return true;
}

bool SetUserAppVisibility(const std::string& home, const std::string& slug, bool visible) {
  auto lock = lockRegistry(home, false);
  if (!lock) return false;
  auto apps = LoadUserApps(home);
  App* a = findSlug(apps, slug);
  if (!a) return false;
  a->VisibleOnHome = visible;
  saveRaw(home, apps);
  return true;
}

bool RenameUserApp(const std::string& home, const std::string& slug, const std::string& name) {
  std::string trimmed(base::trimSpace(name));
  // Checked before the lock and the lookup, so a blank name throws even when the slug doesn't
  // exist.
  if (trimmed.empty()) throw Error("name cannot be blank");
  auto lock = lockRegistry(home, false);
  if (!lock) return false;
  auto apps = LoadUserApps(home);
  App* a = findSlug(apps, slug);
  if (!a) return false;
  a->Name = trimmed;
  saveRaw(home, apps);
  return true;
}

bool SetUserAppFields(const std::string& home, const std::string& slug, const std::string& icon,
                      const std::string& color, const std::string& description) {
  const auto& colors = AppTileColors();
  // An empty colour means "leave as is" and skips the check; anything else must match an entry of
  // AppTileColors exactly, case included.
  if (!color.empty() && std::find(colors.begin(), colors.end(), color) == colors.end()) {
    throw Error(fmt::format("invalid color {} (allowed: {})", base::quote(color), fmt::join(colors, ", ")));
  }
  auto lock = lockRegistry(home, false);
  if (!lock) return false;
  auto apps = LoadUserApps(home);
  App* a = findSlug(apps, slug);
  if (!a) return false;
  // Empty arguments keep the stored value, so this function can't clear a field.
  if (!icon.empty()) a->Icon = icon;
  if (!color.empty()) a->Color = color;
  if (!description.empty()) a->Description = description;
  saveRaw(home, apps);
  return true;
}

void ReorderUserApps(const std::string& home, const std::vector<std::string>& slugs) {
  auto lock = lockRegistry(home, true);
  // Uses loadRaw instead of LoadUserApps to keep an absent list apart from an empty one; an absent
  // list skips the sorting and is saved as null.
  Registry reg = loadRaw(home);
  if (reg) {
    std::map<std::string, std::int64_t> position;
    // emplace ignores a key it already has, so a slug listed twice keeps its first position. Slugs
    // that match no app have no effect.
    for (size_t i = 0; i < slugs.size(); ++i) position.emplace(slugs[i], static_cast<std::int64_t>(i));
    auto key = [&](const App& a) {
      auto it = position.find(a.Slug);
      // Adding 2^30 puts unlisted apps behind the listed ones while keeping their own order. With
      // a, b, c at 0, 1, 2 and the list {c, a}, the keys are c = 0, a = 1, b = 2^30 + 1, giving c,
      // a, b.
      return it != position.end() ? it->second : a.Order + (std::int64_t{1} << 30);
    };
    // Stable, so apps with equal keys, such as two unlisted ones sharing an Order, stay in file
    // order.
    std::stable_sort(reg->begin(), reg->end(), [&](const App& a, const App& b) { return key(a) < key(b); });
    for (size_t i = 0; i < reg->size(); ++i) (*reg)[i].Order = static_cast<std::int64_t>(i);
  }
  saveRaw(home, reg);
}

// ---- The legacy home page ---------------------------------------------------------------------

std::string extractHref(std::string_view markup) {
  constexpr std::string_view key = "href=\"";
  auto start = markup.find(key);
  if (start == std::string_view::npos) return "";
  start += key.size();
  auto end = markup.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(markup.substr(start, end - start));
}

std::vector<appTile> extractAppTiles(std::string_view html) {
  // The class attribute is left open so that anchors with further classes after app-tile match as
  // well.
  constexpr std::string_view opening = "<a class=\"app-tile";
  constexpr std::string_view closing = "</a>";
  std::vector<appTile> tiles;
  size_t pos = 0;
  for (;;) {
    auto start = html.find(opening, pos);
    if (start == std::string_view::npos) break;
    auto end = html.find(closing, start);
    if (end == std::string_view::npos) break;
    end += closing.size();
    std::string markup(html.substr(start, end - start));
    std::string href = extractHref(markup);
    // Anchors leading elsewhere are dropped, but the scan still continues after their closing tag.
    if (href.size() >= 6 && href.compare(0, 6, "/apps/") == 0) tiles.push_back({markup, href});
    pos = end;
  }
  return tiles;
}

// Gives the trimmed text between the first open marker and the next close marker; a missing marker
// or blank text yields the fallback.
std::string tileText(std::string_view markup, std::string_view open, std::string_view close,
                     std::string_view fallback) {
  auto start = markup.find(open);
  if (start == std::string_view::npos) return std::string(fallback);
  start += open.size();
  auto end = markup.find(close, start);
  if (end == std::string_view::npos) return std::string(fallback);
  auto text = base::trimSpace(markup.substr(start, end - start));
  return text.empty() ? std::string(fallback) : std::string(text);
}

// Reads the lowercase run after the first "tile-": "app-tile tile-green" gives "green", because
// the "tile" in "app-tile" is followed by a space, not a hyphen. The result isn't checked against
// AppTileColors.
std::string tileColor(std::string_view markup) {
  auto start = markup.find("tile-");
  if (start == std::string_view::npos) return "";
  start += 5;
  size_t end = start;
  while (end < markup.size() && isLower(markup[end])) ++end;
  return std::string(markup.substr(start, end - start));
}

// Takes the text from the end of the icon element's opening tag to the next '<', so an icon
// wrapped in a nested element comes out empty.
std::string tileIcon(std::string_view markup) {
  auto cls = markup.find("class=\"app-icon\"");
  if (cls == std::string_view::npos) return "";
  auto gt = markup.find('>', cls);
  if (gt == std::string_view::npos) return "";
  auto lt = markup.find('<', gt + 1);
  if (lt == std::string_view::npos) return "";
  return std::string(base::trimSpace(markup.substr(gt + 1, lt - gt - 1)));
}

int MigrateLegacyTiles(const std::string& home) {
  struct stat st {};
  // lstat counts a symbolic link as an existing registry even if its target is gone.
  if (::lstat(userAppsPath(home).c_str(), &st) == 0) return 0;
  auto page = base::tryReadFile(home + "/www/index.html");
  if (!page) return 0;
  std::vector<App> apps;
  std::vector<std::string> seen;
  std::string now = nowRFC3339();
  for (const auto& tile : extractAppTiles(*page)) {
    // Drops the six characters of "/apps/" and then one trailing slash: "/apps/notes/" becomes
    // "notes". A bare "/apps/" leaves nothing and is skipped, and the first tile of a repeated
    // slug wins.
    std::string slug = tile.href.substr(6);
    if (!slug.empty() && slug.back() == '/') slug.pop_back();
    if (slug.empty() || std::find(seen.begin(), seen.end(), slug) != seen.end()) continue;
    seen.push_back(slug);
    App a;
    a.Slug = slug;
    a.Name = tileText(tile.markup, "<h3>", "</h3>", slug);
    a.Icon = tileIcon(tile.markup);
    a.Color = tileColor(tile.markup);
    a.Description = "Custom app";
    a.VisibleOnHome = true;
    a.Order = static_cast<std::int64_t>(apps.size());
    a.CreatedAt = now;
    apps.push_back(std::move(a));
  }
  if (apps.empty()) return 0;
  // Locking waits until there are tiles to import, because it creates the registry's folder; a
  // page without any leaves the disk untouched.
  auto lock = lockRegistry(home, true);
  // Another tool may have made the registry while this one waited for the lock.
  if (::lstat(userAppsPath(home).c_str(), &st) == 0) return 0;
  saveRaw(home, apps);
  return static_cast<int>(apps.size());
}

// ---- The service's copy ----------------------------------------------------------------------

std::vector<api::CustomApp> registryToCustomApps(const std::string& home) {
  std::vector<api::CustomApp> out;
  for (const auto& a : LoadUserApps(home)) {
    out.push_back(api::CustomApp{.Slug = a.Slug,
                                 .Name = a.Name,
                                 .Icon = a.Icon,
                                 .Color = a.Color,
                                 .URL = a.URL,
                                 .Description = a.Description,
                                 .Order = a.Order,
                                 .VisibleOnHome = a.VisibleOnHome,
                                 .CreatedAt = a.CreatedAt});
  }
  return out;
}

void pushCustomApps(api::Client* client, const std::string& home, const std::string& domain) {
  if (!client || domain.empty()) return;
  api::CustomAppsPayload payload;
  payload.InstanceDomain = domain;
  auto apps = registryToCustomApps(home);
  // With no apps the payload's CustomApps keeps its default value, and the request is still sent.
  if (!apps.empty()) payload.CustomApps = std::move(apps);
  api::PutCustomApps(*client, payload);
}

}  // namespace vandu::apps
