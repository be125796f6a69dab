// The sync of the skills built into the executable into the agent's skill folders: every skill
// folder of the bundle is installed when missing, updated while it still holds what a sync last
// put there, and left alone once edited; folders a sync once installed that the bundle no longer
// carries are removed unless edited. Decisions use the tree hashes of skill_tree.hpp. Folders are
// replaced whole (skill_folder.hpp). A folder that an older sync left broken or cut short (its
// SKILL.md missing, or only the bundle's own files with some missing) is installed afresh rather
// than kept as an edit, and moved aside first when it holds anything of its own. What a skill's
// own set-up makes (node_modules/, package-lock.json) is no edit and stays across updates.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vandu::embedded {
class FileSet;
}

namespace vandu::skills {

// The outcome for one folder. Action: "installed", "updated", "up-to-date",
// "skipped-locally-edited", and for the built-in syncs "removed-orphan",
// "removed-orphan-already-gone", "kept-orphan-locally-edited", and "kept-release" (a folder
// still holding the skills release's tree, left to the release sync that follows).
struct SkillSyncResult {
  std::string Name{};
  std::string Action{};
  std::string OldHash{};    // the recorded hash
  std::string NewHash{};    // the source's hash
  std::string LocalHash{};  // the hash on disk before the action
  // Where the folder that an install replaced was moved, when it held files no sync put there
  // (under <skills folder>/.replaced/); "" otherwise.
  std::string KeptAt{};
};

// A failed sync: the error's text and the results gathered before it.
class SkillSyncError : public Error {
 public:
  SkillSyncError(const std::string& message, std::vector<SkillSyncResult> results, std::exception_ptr cause)
      : Error(message, std::move(cause)), results_(std::move(results)) {}
  const std::vector<SkillSyncResult>& results() const noexcept { return results_; }

 private:
  std::vector<SkillSyncResult> results_;
};

// skillsFS ("files/skills") into destDir, recorded in <homeDir>/.vandu/skill-versions.json.
// Returns one result per embedded folder in name order, then one per orphan. Throws
// SkillSyncError (carrying the results so far) on the first failing step. With
// `leaveReleaseSkills` (a release sync runs next, or was reached and only failed) a folder still
// recorded at the release's tree is left as it is ("kept-release"); a missing one is installed.
std::vector<SkillSyncResult> SyncBundledSkills(const std::string& homeDir, const std::string& destDir,
                                               bool leaveReleaseSkills = false);
// workspaceSkillsFS ("files/workspace-skills") into destDir, recorded in
// <homeDir>/.vandu/workspace-skill-versions.json.
std::vector<SkillSyncResult> SyncBundledWorkspaceSkills(const std::string& homeDir, const std::string& destDir);

// The sync itself over any file set: the folders directly under `root` of `set` into destDir,
// recorded in the versions file at `versionsPath` (error texts of the skills sync).
std::vector<SkillSyncResult> syncSkillFolders(const embedded::FileSet& set, const std::string& root,
                                              const std::string& versionsPath, const std::string& destDir);

// The skill folder names directly under each root, sorted (files such as VERSION skipped).
std::vector<std::string> listEmbeddedSkills();
std::vector<std::string> listEmbeddedWorkspaceSkills();

// Writes the embedded folder <name> into destDir/<name> (folders 0755, files 0644).
void extractSkill(const std::string& name, const std::string& destDir);
void extractWorkspaceSkill(const std::string& name, const std::string& destDir);

}  // namespace vandu::skills
