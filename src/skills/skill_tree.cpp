#include "skills/skill_tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "embedded/fileset.hpp"
#include "identity/home.hpp"

namespace vandu::skills {

namespace fs = std::filesystem;

bool isSkillName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string hashSkillTree(const TreeWalk& walk) {
  std::vector<std::pair<std::string, std::string>> entries;
  walk([&](const std::string& rel, std::string_view data) { entries.emplace_back(rel, std::string(data)); });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  base::Sha256Stream h;
  for (const auto& [rel, data] : entries) {
    h.update(rel);
    h.update(std::string_view("\0", 1));
    h.update(std::to_string(data.size()));
    h.update(std::string_view("\0", 1));
    h.update(data);
  }
  return h.hexDigest();
}

std::string hashEmbeddedTree(const embedded::FileSet& set, const std::string& folder) {
  const std::string prefix = folder + "/";
  // A folder the set does not have is an error of the read, like a missing folder on disk.
  set.readDir(folder);
  return hashSkillTree([&](const TreeVisitor& visit) {
    for (const auto& f : set.files()) {
      if (f.path.size() > prefix.size() && f.path.substr(0, prefix.size()) == prefix) {
        visit(std::string(f.path.substr(prefix.size())), f.data);
      }
    }
  });
}

std::string hashEmbeddedSkill(const std::string& name) {
  return hashEmbeddedTree(embedded::skillsFS(), "files/skills/" + name);
}

std::string hashEmbeddedWorkspaceSkill(const std::string& name) {
  return hashEmbeddedTree(embedded::workspaceSkillsFS(), "files/workspace-skills/" + name);
}

std::string hashOnDiskSkill(const std::string& dir) { return hashInstalledSkill(dir, {}); }

std::string hashInstalledSkill(const std::string& dir, const std::vector<std::string>& leaveOut) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return "";
  return hashSkillTree([&](const TreeVisitor& visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    if (ec) base::throwSystemError("open", dir, ec.value());
    for (; it != end; it.increment(ec)) {
      if (ec) base::throwSystemError("readdir", dir, ec.value());
      const fs::path p = it->path();
      const std::string rel = p.lexically_relative(dir).generic_string();
      if (it.depth() == 0 && std::find(leaveOut.begin(), leaveOut.end(), rel) != leaveOut.end()) {
        // Never read: a node_modules tree can hold tens of thousands of files.
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) continue;
      // Read through links; a link to a folder fails the read (EISDIR).
      visit(rel, base::readFile(p.string()));
    }
    if (ec) base::throwSystemError("readdir", dir, ec.value());
  });
}

skillVersions loadSkillVersions(const std::string& path) {
  skillVersions v;
  auto text = base::tryReadFile(path);
  if (!text) return v;
  auto tree = base::tryParseJSON(*text);
  if (!tree || !tree->is_object()) return v;
  skillVersions read;
  if (auto it = tree->find("version"); it != tree->end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) return v;
    read.version = it->get<int64_t>();
  }
  if (auto it = tree->find("skills"); it != tree->end() && !it->is_null()) {
    if (!it->is_object()) return v;
    for (const auto& [k, val] : it->items()) {
      if (!val.is_string()) return v;
      read.skills[k] = val.get<std::string>();
    }
  }
  return read;
}

void saveSkillVersions(const std::string& path, const skillVersions& versions) {
  identity::ensureFolderOf(path, 0755);
  nlohmann::json doc = nlohmann::json::object();
  doc["version"] = versions.version;
  doc["skills"] = nlohmann::json::object();
  for (const auto& [k, h] : versions.skills) doc["skills"][k] = h;
  const std::string bytes = base::toJSONText(doc, {.indent = true});
  base::atomicWrite(path, bytes, 0644, {.fsync = false});
}

std::string skillVersionsPath(const std::string& home) { return identity::vanduPath(home, "skill-versions.json"); }
std::string workspaceSkillVersionsPath(const std::string& home) {
  return identity::vanduPath(home, "workspace-skill-versions.json");
}

}  // namespace vandu::skills
