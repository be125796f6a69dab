// Skill folders and what was installed in them: the content hash of a whole folder tree, and the
// versions files (~/.vandu/skill-versions.json, ~/.vandu/workspace-skill-versions.json) that
// record, per folder, the tree hash a sync last put there. A sync compares the three hashes
// (source, on disk, recorded) to tell a folder it may update from one the user has edited.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vandu::embedded {
class FileSet;
}

namespace vandu::skills {

// Hands one file of a tree to the hash: its path relative to the skill folder ("/"-separated)
// and its bytes.
using TreeVisitor = std::function<void(const std::string& rel, std::string_view data)>;
// Calls the visitor once per file of a tree; an exception ends the walk and reaches the caller.
using TreeWalk = std::function<void(const TreeVisitor&)>;

// SHA-256 (lowercase hex) over the tree's files sorted by relative path in byte order, each fed
// as: path, NUL, decimal byte length, NUL, bytes. Folders contribute nothing. An existing folder
// without files hashes like empty input; "" is kept for "no folder on disk".
std::string hashSkillTree(const TreeWalk& walk);

// The tree hash of the embedded folder `folder` ("files/skills/vandu-zip") of `fs`.
std::string hashEmbeddedTree(const embedded::FileSet& fs, const std::string& folder);
// The tree hashes of "files/skills/<name>" of skillsFS and "files/workspace-skills/<name>" of
// workspaceSkillsFS.
std::string hashEmbeddedSkill(const std::string& name);
std::string hashEmbeddedWorkspaceSkill(const std::string& name);

// "" when `dir` does not exist; otherwise the tree hash of the folder on disk. Symbolic links are
// read through (a link to a folder makes the read fail). Throws the read's error.
std::string hashOnDiskSkill(const std::string& dir);
// hashOnDiskSkill with the top-level entries named in `leaveOut` (files, or folders with all they
// hold) left out of the walk, as if they were not there.
std::string hashInstalledSkill(const std::string& dir, const std::vector<std::string>& leaveOut);

// A versions file: {"skills": {folder: tree hash}, "version": 1}.
struct skillVersions {
  int64_t version = 1;
  std::map<std::string, std::string> skills{};
};

// Never fails: a missing or unreadable file, or one that is not the record, reads as version 1
// with no skills; a document without "skills" (or null) gets an empty map and keeps its version.
skillVersions loadSkillVersions(const std::string& path);
// Two-space indentation, keys sorted, no final newline, mode 0644; the folder is made 0755.
// Throws the first folder or file error unwrapped.
void saveSkillVersions(const std::string& path, const skillVersions& versions);

// Whether `name` can name a skill folder: a single path component, a letter or digit followed by
// letters, digits, ".", "_" or "-" (so never "", ".", ".." or anything with "/"). Names from a
// manifest or a versions file that fail it are never turned into paths.
bool isSkillName(std::string_view name);

// The two versions files below a home folder.
std::string skillVersionsPath(const std::string& home);
std::string workspaceSkillVersionsPath(const std::string& home);

}  // namespace vandu::skills
