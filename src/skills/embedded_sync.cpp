#include "skills/embedded_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "embedded/fileset.hpp"
#include "skills/skill_folder.hpp"
#include "skills/skill_tree.hpp"

namespace vandu::skills {

namespace {

// What tells the two twins apart.
struct Source {
  const embedded::FileSet& set;
  std::string root;          // "files/skills"
  std::string versionsPath;  // below the home folder
  std::string kind;          // "" or "workspace-skill " in the error texts
  std::string saveError;     // "save skill versions"
  // Folders recorded at the skills release's tree are left to the release sync that follows.
  bool leaveReleaseSkills = false;
};

std::vector<std::string> listFolders(const embedded::FileSet& set, const std::string& root) {
  std::vector<std::string> names;
  for (const auto& e : set.readDir(root)) {
    if (e.isDir) names.push_back(e.name);
  }
  return names;  // readDir sorts by name
}

// Writes the embedded folder root/<name> as the folder `target` (folders 0755, files 0644).
void writeFolder(const embedded::FileSet& set, const std::string& root, const std::string& name,
                 const std::string& target) {
  const std::string prefix = root + "/" + name + "/";
  base::ensureDir(target, 0755);
  for (const auto& f : set.files()) {
    if (f.path.size() <= prefix.size() || f.path.substr(0, prefix.size()) != prefix) continue;
    const std::string path = target + "/" + std::string(f.path.substr(prefix.size()));
    base::ensureDir(base::dirName(path), 0755);
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) base::throwSystemError("open", path, errno);
    if (int err = base::writeAll(fd.get(), f.data)) base::throwSystemError("write", path, err);
    if (::close(fd.release()) != 0) base::throwSystemError("close", path, errno);
  }
}

void extractFolder(const embedded::FileSet& set, const std::string& root, const std::string& name,
                   const std::string& destDir) {
  writeFolder(set, root, name, destDir + "/" + name);
}

// The files of the embedded folder root/<name>, relative to it.
SourceFiles embeddedFiles(const embedded::FileSet& set, const std::string& root, const std::string& name) {
  const std::string prefix = root + "/" + name + "/";
  SourceFiles files;
  for (const auto& f : set.files()) {
    if (f.path.size() > prefix.size() && f.path.substr(0, prefix.size()) == prefix) {
      files[std::string(f.path.substr(prefix.size()))] = std::string(f.data);
    }
  }
  return files;
}

// Builds the embedded folder in a staging folder beside destDir/<name> and puts it in place whole
// (see skill_folder.hpp): the folder is the old tree or the new one at every moment. The set-up
// entries of the old folder move into the new one; with `keepOld` the old folder is kept aside
// and its new path returned.
std::string replaceWhole(const embedded::FileSet& set, const std::string& root, const std::string& name,
                         const std::string& destDir, const std::vector<std::string>& setup, bool keepOld) {
  StageFolder stage(destDir);
  writeFolder(set, root, name, stage.at(name));
  const std::string target = destDir + "/" + name;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    putFolder(stage.at(name), target);
    return "";
  }
  return replaceFolder(stage, stage.at(name), target, setup, keepOld);
}

std::vector<SkillSyncResult> syncFrom(const Source& src, const std::string& destDir) {
  std::vector<SkillSyncResult> results;
  auto fail = [&](const std::string& what, const std::string& name) {
    const std::string text = name.empty() ? what : fmt::format("{} {}{}", what, src.kind, name);
    throw SkillSyncError(text + ": " + errorText(std::current_exception()), results, std::current_exception());
  };
  const std::vector<std::string> names = listFolders(src.set, src.root);
  base::ensureDir(destDir, 0755);
  const auto lock = lockSync(src.versionsPath);
  sweepStages(destDir);
  skillVersions versions = loadSkillVersions(src.versionsPath);

  for (const auto& name : names) {
    std::string source, local;
    const SourceFiles files = embeddedFiles(src.set, src.root, name);
    const std::vector<std::string> setup = setupEntries(files);
    try {
      source = hashEmbeddedTree(src.set, src.root + "/" + name);
    } catch (...) {
      fail("hash embedded", name);
    }
    const std::string dir = destDir + "/" + name;
    try {
      local = hashInstalledSkill(dir, setup);
    } catch (...) {
      fail("hash local", name);
    }
    auto rec = versions.skills.find(name);
    const std::string recorded = rec == versions.skills.end() ? "" : rec->second;
    if (src.leaveReleaseSkills && versions.recordedFromRelease(name) && !local.empty() && local != source) {
      // The release installed this folder and its sync runs next: replacing it with the built-in
      // tree would only be undone there (and a kill in between would leave the older tree).
      results.push_back({name, local == recorded ? "kept-release" : "skipped-locally-edited", recorded, source, local});
      continue;
    }
    FolderReview review;
    if (!local.empty() && local != source && local != recorded) {
      try {
        review = reviewFolder(dir, files, setup);
      } catch (...) {
        fail("hash local", name);
      }
    }
    // Whatever this sync records for the folder is no longer the release's tree.
    auto record = [&](const std::string& hash) {
      versions.skills[name] = hash;
      if (!versions.recordedFromRelease(name)) versions.release.erase(name);
    };
    if (local == source) {
      record(source);
      results.push_back({name, "up-to-date", "", source, local});
    } else if (local.empty() || (local != recorded && review.repair)) {
      // Missing, or a broken or cut-short install an older sync left: installed whole, the old
      // folder kept aside when it holds anything of its own.
      std::string kept;
      try {
        kept = replaceWhole(src.set, src.root, name, destDir, setup, review.ownFiles);
      } catch (...) {
        fail("install", name);
      }
      record(source);
      results.push_back({name, "installed", "", source, local, kept});
    } else if (local == recorded) {
      try {
        replaceWhole(src.set, src.root, name, destDir, setup, false);
      } catch (...) {
        fail("update", name);
      }
      record(source);
      results.push_back({name, "updated", recorded, source, local});
    } else {
      results.push_back({name, "skipped-locally-edited", recorded, source, local});
    }
  }

  // Orphans: recorded folders the bundle no longer has. A recorded name that is not a single
  // path component ("../x", "a/b") names no folder of destDir: it is never hashed or removed, and
  // its record is left as it stands.
  std::vector<std::string> orphans;
  for (const auto& [name, hash] : versions.skills) {
    if (!isSkillName(name)) continue;
    if (!std::binary_search(names.begin(), names.end(), name)) orphans.push_back(name);
  }
  for (const auto& name : orphans) {
    const std::string recorded = versions.skills[name];
    if (src.leaveReleaseSkills && versions.recordedFromRelease(name) && base::entryExists(destDir + "/" + name)) {
      results.push_back({name, "kept-release", recorded, "", ""});
      continue;
    }
    const std::string dir = destDir + "/" + name;
    std::string local;
    try {
      local = hashInstalledSkill(dir, kSetupEntries);
    } catch (...) {
      fail("hash orphan", name);
    }
    if (local.empty()) {
      versions.skills.erase(name);
      versions.release.erase(name);
      results.push_back({name, "removed-orphan-already-gone", recorded, "", ""});
    } else if (local == recorded) {
      try {
        StageFolder stage(destDir);
        takeFolder(dir, stage);
      } catch (...) {
        fail("remove orphan", name);
      }
      versions.skills.erase(name);
      versions.release.erase(name);
      results.push_back({name, "removed-orphan", recorded, "", local});
    } else {
      results.push_back({name, "kept-orphan-locally-edited", recorded, "", local});
    }
  }

  try {
    saveSkillVersions(src.versionsPath, versions);
  } catch (...) {
    fail(src.saveError, "");
  }
  return results;
}

}  // namespace

std::vector<std::string> listEmbeddedSkills() { return listFolders(embedded::skillsFS(), "files/skills"); }
std::vector<std::string> listEmbeddedWorkspaceSkills() {
  return listFolders(embedded::workspaceSkillsFS(), "files/workspace-skills");
}

void extractSkill(const std::string& name, const std::string& destDir) {
  extractFolder(embedded::skillsFS(), "files/skills", name, destDir);
}
void extractWorkspaceSkill(const std::string& name, const std::string& destDir) {
  extractFolder(embedded::workspaceSkillsFS(), "files/workspace-skills", name, destDir);
}

std::vector<SkillSyncResult> syncSkillFolders(const embedded::FileSet& set, const std::string& root,
                                              const std::string& versionsPath, const std::string& destDir) {
  return syncFrom({set, root, versionsPath, "", "save skill versions"}, destDir);
}

std::vector<SkillSyncResult> SyncBundledSkills(const std::string& homeDir, const std::string& destDir,
                                               bool leaveReleaseSkills) {
  return syncFrom({embedded::skillsFS(), "files/skills", skillVersionsPath(homeDir), "", "save skill versions",
                   leaveReleaseSkills},
                  destDir);
}

std::vector<SkillSyncResult> SyncBundledWorkspaceSkills(const std::string& homeDir, const std::string& destDir) {
  return syncFrom({embedded::workspaceSkillsFS(), "files/workspace-skills", workspaceSkillVersionsPath(homeDir),
                   "workspace-skill ", "save workspace-skill versions"},
                  destDir);
}

}  // namespace vandu::skills
