#include "skills/skill_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "identity/home.hpp"
#include "skills/skill_tree.hpp"

namespace vandu::skills {

namespace fs = std::filesystem;

StageFolder::StageFolder(const std::string& skillsDir) {
  std::string tmpl = skillsDir + "/" + std::string(kStagePrefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) base::throwSystemError("mkdtemp", tmpl, errno);
  path_ = tmpl;
}

StageFolder::~StageFolder() {
  if (kept_) return;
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

namespace {
bool putBackStage(const std::string& stage, const std::string& skillsDir);

// The paths of the entries of the folder `dir` whose names begin with `prefix` (none when it
// cannot be read).
std::vector<std::string> entriesNamed(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(prefix)) out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}
}  // namespace

void sweepStages(const std::string& skillsDir) {
  for (const auto& path : entriesNamed(skillsDir, kStagePrefix)) {
    // A stage whose old tree still holds set-up entries it could not put back stays for later.
    if (isRealFolder(path) && !putBackStage(path, skillsDir)) continue;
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
  if (!isRealFolder(dir)) {
    // A link or a file where the folder belongs: never followed, never replaced.
    review.ownFiles = true;
    return review;
  }
  bool anyFile = false;
  walkSkillFolder(dir, setup, [&](const FolderEntry& e) {
    anyFile = true;
    std::optional<std::string> data;
    if (e.regular) data = readRegularFile(e.path);
    if (!data) {  // a link, FIFO, socket or device: nothing a sync writes
      review.ownFiles = true;
      return;
    }
    auto src = source.find(e.rel);
    if (src != source.end() && *data == src->second) return;
    if (isWriteLeftover(e.rel, source)) return;
    review.ownFiles = true;
  });
  const bool sourceHasSkillFile = source.count("SKILL.md") > 0;
  const bool broken = sourceHasSkillFile ? !hasSkillFile(dir) : !anyFile;
  review.repair = !review.ownFiles || broken;
  return review;
}

namespace {

// The folder old trees are kept in: "<skillsDir>/.replaced", made when missing. When something
// that is no folder holds that name (a link, a file), it is neither followed nor removed: the old
// tree goes to a new folder "<skillsDir>/.replaced-XXXXXX" instead.
std::string keptAsideRoot(const std::string& skillsDir) {
  const std::string keep = skillsDir + "/" + std::string(kKeptAsideFolder);
  struct stat st {};
  if (::lstat(keep.c_str(), &st) != 0) {
    if (errno != ENOENT) base::throwSystemError("stat", keep, errno);
    if (::mkdir(keep.c_str(), 0755) == 0) return keep;
    if (errno != EEXIST) base::throwSystemError("mkdir", keep, errno);
    if (::lstat(keep.c_str(), &st) != 0) base::throwSystemError("stat", keep, errno);
  }
  if (S_ISDIR(st.st_mode)) return keep;
  std::string tmpl = keep + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) base::throwSystemError("mkdtemp", tmpl, errno);
  return tmpl;
}

// Moves `dir` to "<kept-aside folder>/<name>-<UTC time>[-N]" without ever replacing anything there.
std::string moveAside(const std::string& dir) {
  const fs::path target(dir);
  const std::string keep = keptAsideRoot(target.parent_path().string());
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

// An old tree's mark: an empty file ".vandu-old-<device>-<inode>-<skill name>" made beside a
// staged tree before it replaces the skill folder of that name, while that folder still holds
// set-up entries (node_modules/, package-lock.json). The exchange puts the old tree at the staged
// tree's path (or, without exchange, at "<that path>.old"); a replacement that keeps the old
// folder moves it under the kept-aside folder. The identity of the folder tells which tree is
// where, so whoever finds the mark (the replacement itself, or the next sync's sweep after a
// kill) knows whether set-up entries wait to be put back.
constexpr std::string_view kOldTreeMark = ".vandu-old-";

struct OldTreeMark {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::string name;
};

std::string oldTreeMarkName(const OldTreeMark& m) {
  return fmt::format("{}{}-{}-{}", kOldTreeMark, m.dev, m.ino, m.name);
}

std::optional<OldTreeMark> parseOldTreeMark(std::string_view file) {
  if (!file.starts_with(kOldTreeMark)) return std::nullopt;
  file.remove_prefix(kOldTreeMark.size());
  OldTreeMark m;
  for (std::uint64_t* field : {&m.dev, &m.ino}) {
    const auto dash = file.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : file.substr(0, dash)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *field = v;
    file.remove_prefix(dash + 1);
  }
  if (!isSkillName(file)) return std::nullopt;
  m.name = std::string(file);
  return m;
}

// A step of putting back that failed: the call and the errno.
struct PutBackFailure {
  std::string what;
  std::string path;
  int err = 0;
};

// Where the old tree marked by `m` can be: in the staging folder `folder`, at the staged tree's
// path (traded there by an exchange) or at "<that path>.old" (a replacement without exchange), or
// kept aside whole as "<kept-aside folder>/<name>-<UTC time>[-N]" under `skillsDir` (the folder is
// only taken for the old tree when its identity is the mark's).
std::vector<std::string> oldTreePlaces(const std::string& folder, const OldTreeMark& m, const std::string& skillsDir) {
  std::vector<std::string> places = {folder + "/" + m.name, folder + "/" + m.name + ".old"};
  for (const auto& root : entriesNamed(skillsDir, kKeptAsideFolder)) {
    if (!isRealFolder(root)) continue;  // a link or a file of that name is never followed
    for (const auto& kept : entriesNamed(root, m.name + "-")) places.push_back(kept);
  }
  return places;
}

// Puts back what the old tree marked by `m` holds of a skill's set-up, wherever the replacement
// left it (oldTreePlaces): each set-up entry the skill folder "<skillsDir>/<name>" lacks is renamed
// into it; when the skill folder is missing (a replacement cut between taking the old folder away
// and renaming the new one in), the old tree itself goes back, and the next sync decides on it
// afresh. Entries the skill folder already has of its own stay with the old tree. Nothing when
// the mark's tree is in none of those places (it was never moved).
std::optional<PutBackFailure> putBackSetup(const std::string& folder, const OldTreeMark& m,
                                           const std::string& skillsDir) {
  const std::string target = skillsDir + "/" + m.name;
  for (const std::string& old : oldTreePlaces(folder, m, skillsDir)) {
    struct stat st {};
    if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_dev) != m.dev || static_cast<std::uint64_t>(st.st_ino) != m.ino) continue;
    struct stat t {};
    if (::lstat(target.c_str(), &t) != 0) {
      if (errno != ENOENT) return PutBackFailure{"stat", target, errno};
      if (::rename(old.c_str(), target.c_str()) != 0) return PutBackFailure{"rename " + old, target, errno};
      return std::nullopt;
    }
    if (!S_ISDIR(t.st_mode)) return PutBackFailure{"put back into", target, ENOTDIR};
    for (const auto& entry : kSetupEntries) {
      const std::string from = old + "/" + entry, to = target + "/" + entry;
      struct stat e {};
      if (::lstat(from.c_str(), &e) != 0) continue;
      if (::lstat(to.c_str(), &e) == 0) continue;  // the folder has its own by now
      if (::rename(from.c_str(), to.c_str()) != 0) return PutBackFailure{"rename " + from, to, errno};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Puts back the set-up entries of every old tree marked in the staging folder `stage` (its own
// level and that of its folders); true when nothing is left to put back.
bool putBackStage(const std::string& stage, const std::string& skillsDir) {
  std::vector<std::string> folders = {stage};
  bool done = true;
  auto scan = [&](const std::string& folder, bool collect) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      done = false;
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& n : names) {
      if (n == "." || n == "..") continue;
      if (auto mark = parseOldTreeMark(n)) {
        if (putBackSetup(folder, *mark, skillsDir)) done = false;
      } else if (collect && isRealFolder(folder + "/" + n)) {
        folders.push_back(folder + "/" + n);
      }
    }
  };
  scan(stage, true);
  for (std::size_t i = 1; i < folders.size(); ++i) scan(folders[i], false);
  return done;
}

}  // namespace

std::string replaceFolder(StageFolder& stage, const std::string& staged, const std::string& target,
                          const std::vector<std::string>& setup, bool keepOld) {
  std::vector<std::string> present;
  for (const auto& entry : setup) {
    struct stat st {};
    if (::lstat((target + "/" + entry).c_str(), &st) == 0) present.push_back(entry);
  }
  if (present.empty() && !keepOld) {
    putFolder(staged, target);
    return "";
  }
  // The old tree keeps its set-up entries until the new tree is in place; they then move across.
  // The mark lets the next sync's sweep finish that move after a kill or a failure here.
  std::string markPath;
  std::optional<OldTreeMark> mark;
  const std::string folder = base::dirName(staged);
  if (!present.empty()) {
    struct stat old {};
    if (::lstat(target.c_str(), &old) != 0) base::throwSystemError("stat", target, errno);
    mark = OldTreeMark{static_cast<std::uint64_t>(old.st_dev), static_cast<std::uint64_t>(old.st_ino),
                       fs::path(target).filename().string()};
    markPath = folder + "/" + oldTreeMarkName(*mark);
    base::UniqueFd fd(::open(markPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) base::throwSystemError("open", markPath, errno);
  }
  std::string kept;
  if (keepOld) {
    // Aside first, then the new folder in: a kill between the two leaves the skill missing and
    // the old folder kept whole, set-up entries included (the sweep puts a marked one back; the
    // next sync installs the skill otherwise).
    kept = moveAside(target);
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (::rename(kept.c_str(), target.c_str()) != 0) {  // the old folder stays where it was put: say where
        if (mark) stage.keep();  // and the next sync's sweep puts it back
        base::throwSystemError("rename " + staged, target + " (its previous folder is kept in " + kept + ")", err);
      }
      base::throwSystemError("rename " + staged, target, err);
    }
  } else {
    putFolder(staged, target);
  }
  if (!mark) return kept;
  if (auto failed = putBackSetup(folder, *mark, base::dirName(target))) {
    stage.keep();  // the old tree holds set-up entries still: the next sync puts them back
    const std::string where = kept.empty() ? "" : " (its previous folder is kept in " + kept + ")";
    base::throwSystemError(failed->what, failed->path + where, failed->err);
  }
  ::unlink(markPath.c_str());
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
