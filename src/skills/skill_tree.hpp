// Skill folders and what was installed in them: the content hash of a whole folder tree, and the
// versions files (~/.vandu/skill-versions.json, ~/.vandu/workspace-skill-versions.json) that
// record, per folder, the tree hash a sync last put there. A sync compares the three hashes
// (source, on disk, recorded) to tell a folder it may update from one the user has edited.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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

// "" when `dir` does not exist; otherwise the tree hash of the folder on disk. Only regular files
// and folders are read, and no link is followed: a link, FIFO, socket or device in the folder (or
// a folder that is itself a link or a file) is fed as an entry of its own kind, which no source
// tree has, so such a folder never matches a source or a recorded hash and counts as edited.
// Throws the read's error.
std::string hashOnDiskSkill(const std::string& dir);
// hashOnDiskSkill with the top-level entries named in `leaveOut` (files, or folders with all they
// hold) left out of the walk, as if they were not there.
std::string hashInstalledSkill(const std::string& dir, const std::vector<std::string>& leaveOut);

// One entry of a skill folder on disk other than a folder.
struct FolderEntry {
  std::string rel;   // "/"-separated, relative to the skill folder
  std::string path;  // the full path
  bool regular;      // a regular file; otherwise a link, FIFO, socket or device, never opened
};
// Calls `visit` for every entry of the folder `dir` that is not a folder, walking into folders
// but never through a link; the top-level entries named in `leaveOut` are skipped with all they
// hold. Throws the walk's error (also when `dir` is no folder).
void walkSkillFolder(const std::string& dir, const std::vector<std::string>& leaveOut,
                     const std::function<void(const FolderEntry&)>& visit);
// The bytes of a regular file of a skill folder, opened without following a link and without
// waiting on a FIFO; nothing when the entry is not (or no longer) a regular file. Throws the
// open's or read's other errors.
std::optional<std::string> readRegularFile(const std::string& path);
// Whether `dir` is a folder itself (not a link to one).
bool isRealFolder(const std::string& dir);

// A versions file: {"skills": {folder: tree hash}, "version": 1}, and, once the skills release
// installed something, "release": {folder: tree hash}: the release's tree recorded for a folder.
// A folder whose "skills" record equals its "release" record holds (or held) the release's tree:
// the built-in sync that runs before a release sync leaves it to that sync.
struct skillVersions {
  int64_t version = 1;
  std::map<std::string, std::string> skills{};
  std::map<std::string, std::string> release{};

  // Whether the folder `name` is recorded at the tree the release installed.
  bool recordedFromRelease(const std::string& name) const;
};

// Never fails: a missing or unreadable file, or one that is not the record, reads as version 1
// with no skills; a document without "skills" (or null) gets an empty map and keeps its version.
// A "release" member that is not an object of strings reads as none.
skillVersions loadSkillVersions(const std::string& path);
// Two-space indentation, keys sorted, no final newline, mode 0644; the folder is made 0755.
// "release" is written only when it holds something.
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
