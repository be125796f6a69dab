#include "skills/skill_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool isBrokenInstall(const std::string& dir, bool sourceHasSkillFile) {
  if (sourceHasSkillFile) return !hasSkillFile(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) return false;
  }
  return !ec;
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
