/*
 * Keeps track of which template versions the local workspace has taken over. Loading prefers the
 * versions file and falls back to hashing the .md files; saving writes the file whole, and seeding
 * fills it from the service when it is unusable or empty. An unknown home folder travels through
 * the path functions as an empty string, which loaders treat as nothing there and
 * saveWorkspaceVersions as an error. No state is kept in memory, so each call reads the disk
 * afresh.
 */
#include "commands/workspace_versions.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "api/instance_sync.hpp"
#include "auth/paths.hpp"
#include "identity/home.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"

namespace vandu::commands {

std::string workspaceDir() {
  auto home = identity::homeDir();
  return home ? *home + "/.openclaw/workspace" : "";
}

std::string workspaceVersionsPath() {
  std::string dir = workspaceDir();
  return dir.empty() ? "" : dir + "/.workspace-versions.json";
}

std::string HashContent(const std::string& content) { return base::sha256Hex(content); }

// The two kinds of empty differ: nullopt sends loadWorkspaceVersions to the hashes, whereas an
// empty map (a null document, or no "versions") is a valid answer and stops the fallback.
std::optional<std::map<std::string, std::string>> tryLoadWorkspaceVersionsFile() {
  std::string path = workspaceVersionsPath();
  if (path.empty()) return std::nullopt;
  auto text = base::tryReadFile(path);
  if (!text) return std::nullopt;
  auto j = base::tryParseJSON(*text);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  std::map<std::string, std::string> out;
  if (j->is_null()) return out;
  const nlohmann::json* v = base::jsonMember(*j, "versions");
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return std::nullopt;
  for (const auto& [name, version] : v->items()) {
    if (version.is_null()) {
      // The name stays known, so the file counts as changed rather than new.
      out[name] = "";
      continue;
    }
    // One entry of a wrong type discards the whole file, not just that entry.
    if (!version.is_string()) return std::nullopt;
    out[name] = version.get<std::string>();
  }
  return out;
}

std::map<std::string, std::string> loadWorkspaceVersions() {
  if (auto fromFile = tryLoadWorkspaceVersionsFile()) return *fromFile;
  std::map<std::string, std::string> out;
  std::string dir = workspaceDir();
  if (dir.empty()) return out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Looks at the top level only; subfolders are not searched.
    if (name.size() < 3 || !name.ends_with(".md")) continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat examines a link itself, so a symbolic link is not dropped here and tryReadFile decides
    // whether it yields content.
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (auto content = base::tryReadFile(path)) out[name] = HashContent(*content);
  }
  closedir(d);
  return out;
}

bool ensureWorkspaceVersionsFile(api::Client* client) {
  if (!client) return false;
  const std::string path = workspaceVersionsPath();
  if (path.empty()) return false;
  // An empty map is seeded too; a file with at least one entry is left untouched, which preserves
  // pending updates.
  if (auto current = tryLoadWorkspaceVersionsFile(); current && !current->empty()) return false;
  try {
    api::WorkspaceUpdatesResponse updates = api::GetWorkspaceUpdates(*client);
    std::map<std::string, std::string> versions;
    for (const auto& f : updates.Files.value_or(std::vector<api::WorkspaceFile>{})) versions[f.Name] = f.Version;
    saveWorkspaceVersions(versions);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void saveWorkspaceVersions(const std::map<std::string, std::string>& versions) {
  const std::string path = workspaceVersionsPath();
  if (path.empty()) throw Error("cannot find the home folder");
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [name, version] : versions) map[name] = version;
  nlohmann::json doc = {{"versions", map}};
  // The folder must exist before the atomic write can place a file in it.
  base::ensureDir(workspaceDir(), 0700);
  base::atomicWrite(path, base::toJSONText(doc, base::JsonStyle{.indent = true}), 0600);
}

// Applies the same test as pendingUpdates in the workspace command; both feed the one cached
// count, so they must change together. Local {A: "1", B: "1"} against A "1", B "2", C "1" gives 2.
int countPendingTemplates(const std::vector<workspaceTemplate>& files,
                          const std::map<std::string, std::string>& local) {
  int n = 0;
  for (const auto& f : files) {
    auto it = local.find(f.name);
    if (it == local.end() || it->second != f.version) ++n;
  }
  return n;
}

}  // namespace vandu::commands
