/*
 * Fingerprints skill trees with SHA-256, whether they come from the file sets built into the
 * executable or from a folder on disk, and loads and saves the JSON record of such hashes. Both
 * sources sort their entries by relative path and feed them to the hash in the same framing, so an
 * installed folder with the same files and bytes hashes the same as its source. The disk side
 * never follows a link and feeds anything but a regular file in a form no source can produce. File
 * modes and empty folders leave no trace in a hash.
 */
#include "skills/skill_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The first character rules out "", ".", ".." and dot names such as ".replaced"; since "/" is
// refused too, an accepted name is a single path component.
bool isSkillName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

namespace {

// One entry of the hash's feed: path, NUL, decimal byte length, NUL, bytes.
void feedTreeEntry(base::Sha256Stream& h, std::string_view rel, std::string_view data) {
  h.update(rel);
  h.update(std::string_view("\0", 1));
  // The length fixes where the bytes end, so content cannot pass for a following entry: path "a"
  // with bytes "bc" feeds a, NUL, 2, NUL, bc.
  h.update(std::to_string(data.size()));
  h.update(std::string_view("\0", 1));
  h.update(data);
}

// An entry that is neither a regular file nor a folder: path, NUL, "-", NUL. No source tree can
// feed this, since a source entry always has a decimal length in that place.
void feedOtherEntry(base::Sha256Stream& h, std::string_view rel) {
  h.update(rel);
  h.update(std::string_view("\0-\0", 3));
}

}  // namespace

std::string hashSkillTree(const TreeWalk& walk) {
  std::vector<std::pair<std::string, std::string>> entries;
  walk([&](const std::string& rel, std::string_view data) { entries.emplace_back(rel, std::string(data)); });
  // The order is by bytes and must match the sort in hashInstalledSkill, or equal trees would hash
  // differently: "a-b" comes before "a/b".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  base::Sha256Stream h;
  for (const auto& [rel, data] : entries) feedTreeEntry(h, rel, data);
  return h.hexDigest();
}

std::string hashEmbeddedTree(const embedded::FileSet& set, const std::string& folder) {
  // The closing slash keeps a folder "x" from also taking in the files of "x-y".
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

bool isRealFolder(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void walkSkillFolder(const std::string& dir, const std::vector<std::string>& leaveOut,
                     const std::function<void(const FolderEntry&)>& visit) {
  if (!isRealFolder(dir)) {
    struct stat st {};
    // The second lstat recovers the reason: its own errno when it fails, ENOTDIR when a link or a
    // file is there.
    base::throwSystemError("open", dir, ::lstat(dir.c_str(), &st) != 0 ? errno : ENOTDIR);
  }
  std::error_code ec;
  // Without follow_directory_symlink the walk never enters a link to a folder.
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) base::throwSystemError("open", dir, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) base::throwSystemError("readdir", dir, ec.value());
    const fs::path p = it->path();
    const std::string rel = p.lexically_relative(dir).generic_string();
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) base::throwSystemError("stat", p.string(), ec.value());
    // Only the top level is left out; a node_modules deeper in the tree is still visited.
    if (it.depth() == 0 && std::find(leaveOut.begin(), leaveOut.end(), rel) != leaveOut.end()) {
      // Never read: a node_modules tree can hold tens of thousands of files.
      if (type == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    if (type == fs::file_type::directory) continue;
    visit(FolderEntry{rel, p.string(), type == fs::file_type::regular});
  }
  // A failed increment turns the iterator into the end one, so the loop stops without reaching its
  // own check; without this one a partial walk would pass as complete.
  if (ec) base::throwSystemError("readdir", dir, ec.value());
}

// Nothing is returned for what is not a regular file; other failures throw, including a file that
// vanished after it was listed.
std::optional<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK: an entry that became a FIFO since it was listed must not hold the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP || err == ENXIO) return std::nullopt;  // a link, or a socket
    base::throwSystemError("open", path, err);
  }
  struct stat st {};
  // Checks the opened file itself, so replacing the path after the open cannot change what was
  // checked.
  if (::fstat(fd.get(), &st) != 0) base::throwSystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      base::throwSystemError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string hashInstalledSkill(const std::string& dir, const std::vector<std::string>& leaveOut) {
  struct stat st {};
  // A missing folder gives "", while an existing one without files gives the hash of empty input.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return "";
  base::Sha256Stream h;
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A link (to a folder or anything else) or a file where the folder belongs: never followed.
    feedOtherEntry(h, "");
    return h.hexDigest();
  }
  std::vector<FolderEntry> entries;
  walkSkillFolder(dir, leaveOut, [&](const FolderEntry& e) { entries.push_back(e); });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  // One file in memory at a time.
  for (const auto& e : entries) {
    std::optional<std::string> data;
    if (e.regular) data = readRegularFile(e.path);
    if (data) feedTreeEntry(h, e.rel, *data);
    else feedOtherEntry(h, e.rel);
  }
  return h.hexDigest();
}

// Both maps must hold the same non-empty hash: once the skill's recorded hash moves on, an older
// release entry no longer counts.
bool skillVersions::recordedFromRelease(const std::string& name) const {
  auto rec = skills.find(name);
  auto rel = release.find(name);
  return rec != skills.end() && rel != release.end() && !rec->second.empty() && rec->second == rel->second;
}

// Fills `read` and returns it only at the end, so a malformed version or skills part yields the
// default record, never a half-filled one.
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
  // A malformed release part costs only itself: the skills read above are kept.
  if (auto it = tree->find("release"); it != tree->end() && it->is_object()) {
    std::map<std::string, std::string> release;
    bool strings = true;
    for (const auto& [k, val] : it->items()) {
      if (!val.is_string()) {
        strings = false;
        break;
      }
      release[k] = val.get<std::string>();
    }
    if (strings) read.release = std::move(release);
  }
  return read;
}

void saveSkillVersions(const std::string& path, const skillVersions& versions) {
  identity::ensureFolderOf(path, 0755);
  nlohmann::json doc = nlohmann::json::object();
  doc["version"] = versions.version;
  doc["skills"] = nlohmann::json::object();
  for (const auto& [k, h] : versions.skills) doc["skills"][k] = h;
  // An empty map is left out of the file, and loading treats the absent key as empty.
  if (!versions.release.empty()) {
    doc["release"] = nlohmann::json::object();
    for (const auto& [k, h] : versions.release) doc["release"][k] = h;
  }
  const std::string bytes = base::toJSONText(doc, {.indent = true});
  base::atomicWrite(path, bytes, 0644, {.fsync = false});
}

std::string skillVersionsPath(const std::string& home) { return identity::vanduPath(home, "skill-versions.json"); }
std::string workspaceSkillVersionsPath(const std::string& home) {
  return identity::vanduPath(home, "workspace-skill-versions.json");
}

}  // namespace vandu::skills
