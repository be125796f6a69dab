#include "skills/skill_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "identity/home.hpp"

namespace vandu::skills {

namespace fs = std::filesystem;

StageFolder::StageFolder(const std::string& skillsDir) {
  std::string tmpl = skillsDir + "/" + std::string(kStagePrefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) base::throwSystemError("mkdtemp", tmpl, errno);
  path_ = tmpl;
}

StageFolder::~StageFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);  // a leftover is swept by the next sync
}

void putFolder(const std::string& staged, const std::string& target) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
  const int e = errno;
  if (e == ENOENT) {  // nothing at the target yet
    if (::rename(staged.c_str(), target.c_str()) != 0) base::throwSystemError("rename " + staged, target, errno);
    return;
  }
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) base::throwSystemError("exchange " + staged, target, e);
  const std::string aside = staged + ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) base::throwSystemError("rename " + target, aside, errno);
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside.c_str(), target.c_str());
    base::throwSystemError("rename " + staged, target, err);
  }
}

void takeFolder(const std::string& target, const StageFolder& stage) {
  const std::string to = stage.at(fs::path(target).filename().string());
  if (::rename(target.c_str(), to.c_str()) != 0 && errno != ENOENT) base::throwSystemError("rename " + target, to, errno);
}

void sweepStages(const std::string& skillsDir) {
  std::vector<std::string> stale;
  if (DIR* dir = ::opendir(skillsDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (std::string_view(e->d_name).starts_with(kStagePrefix)) stale.push_back(skillsDir + "/" + e->d_name);
    }
    ::closedir(dir);
  }
  for (const auto& path : stale) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

bool hasSkillFile(const std::string& dir) {
  struct stat st {};
  return ::lstat((dir + "/SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

SourceFiles readSourceFiles(const std::string& dir) {
  SourceFiles files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) base::throwSystemError("open", dir, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) base::throwSystemError("readdir", dir, ec.value());
    if (it->is_directory() && !it->is_symlink()) continue;
    files[it->path().lexically_relative(dir).generic_string()] = base::readFile(it->path().string());
  }
  if (ec) base::throwSystemError("readdir", dir, ec.value());
  return files;
}

std::vector<std::string> setupEntries(const SourceFiles& source) {
  std::vector<std::string> out;
  for (const auto& entry : kSetupEntries) {
    auto it = source.lower_bound(entry);
    const bool carried = it != source.end() && (it->first == entry || it->first.starts_with(entry + "/"));
    if (!carried) out.push_back(entry);
  }
  return out;
}

namespace {

// Whether `rel` is a temporary file that an older sync's whole-file write of a source file left:
// ".<name>.tmp-XXXXXX" in the folder of <name>.
bool isWriteLeftover(const std::string& rel, const SourceFiles& source) {
  const auto slash = rel.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  const auto stem = base::temporaryStem(std::string_view(rel).substr(folder.size()));
  if (!stem || stem->size() < 2 || stem->front() != '.') return false;
  return source.count(folder + std::string(stem->substr(1))) > 0;
}

}  // namespace

FolderReview reviewFolder(const std::string& dir, const SourceFiles& source, const std::vector<std::string>& setup) {
  FolderReview review;
  bool anyFile = false;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) base::throwSystemError("open", dir, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) base::throwSystemError("readdir", dir, ec.value());
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    const bool isDir = it->is_directory() && !it->is_symlink();
    if (it.depth() == 0 && std::find(setup.begin(), setup.end(), rel) != setup.end()) {
      if (isDir) it.disable_recursion_pending();
      continue;
    }
    if (isDir) continue;
    anyFile = true;
    if (!it->is_regular_file() || it->is_symlink()) {
      review.ownFiles = true;
      continue;
    }
    auto src = source.find(rel);
    if (src != source.end() && base::readFile(it->path().string()) == src->second) continue;
    if (isWriteLeftover(rel, source)) continue;
    review.ownFiles = true;
  }
  if (ec) base::throwSystemError("readdir", dir, ec.value());
  const bool sourceHasSkillFile = source.count("SKILL.md") > 0;
  const bool broken = sourceHasSkillFile ? !hasSkillFile(dir) : !anyFile;
  review.repair = !review.ownFiles || broken;
  return review;
}

namespace {

// Moves `dir` to "<its folder>/.replaced/<name>-<UTC time>[-N]" without ever replacing anything there.
std::string moveAside(const std::string& dir) {
  const fs::path target(dir);
  const std::string keep = target.parent_path().string() + "/" + std::string(kKeptAsideFolder);
  base::ensureDir(keep, 0755);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string stem = keep + "/" + target.filename().string() + "-" + stamp;
  for (int n = 1;; ++n) {
    const std::string to = n == 1 ? stem : stem + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    int e = errno;
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {  // no RENAME_NOREPLACE here: look, then rename
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0) continue;
      if (::rename(dir.c_str(), to.c_str()) == 0) return to;
      e = errno;
    }
    if (e == EEXIST || e == ENOTEMPTY) continue;
    base::throwSystemError("rename " + dir, to, e);
  }
}

}  // namespace

std::string replaceFolder(const std::string& staged, const std::string& target, const std::vector<std::string>& setup,
                          bool keepOld) {
  for (const auto& entry : setup) {
    const std::string from = target + "/" + entry, to = staged + "/" + entry;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) base::throwSystemError("rename " + from, to, errno);
  }
  if (!keepOld) {
    putFolder(staged, target);
    return "";
  }
  // Aside first, then the new folder in: a kill between the two leaves the skill missing (the next
  // sync installs it) and the old folder kept, never the old folder in a staging folder.
  const std::string kept = moveAside(target);
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (::rename(kept.c_str(), target.c_str()) != 0) {  // the old folder stays where it was put: say where
      base::throwSystemError("rename " + staged, target + " (its previous folder is kept in " + kept + ")", err);
    }
    base::throwSystemError("rename " + staged, target, err);
  }
  return kept;
}

std::optional<base::FileLock> lockSync(const std::string& versionsPath) {
  try {
    identity::ensureFolderOf(versionsPath, 0755);
    return base::FileLock::forFile(versionsPath);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vandu::skills
