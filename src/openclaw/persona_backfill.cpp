#include "openclaw/persona_backfill.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.hpp"
#include "identity/home.hpp"
#include "openclaw/config.hpp"
#include "openclaw/migration_record.hpp"

namespace vandu::openclaw {

namespace {

bool isTemplate(const std::string& text) { return text.find(kPersonaTemplateMarker) != std::string::npos; }

// The names of the entries of `dir` that begin "workspace-p_", in byte order.
std::vector<std::string> projectFolders(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("workspace-p_", 0) == 0) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces a project's template SOUL.md by the link; true when the link is in place.
bool linkPersona(const std::string& projectDir) {
  const std::string soul = projectDir + "/SOUL.md";
  struct stat st {};
  if (::lstat(soul.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  auto text = base::tryReadFile(soul);
  if (!text || !isTemplate(*text)) return false;  // a persona of its own

  const std::string backup = soul + ".vandu-bak";
  (void)::rename(soul.c_str(), backup.c_str());
  if (::symlink("../workspace/SOUL.md", soul.c_str()) != 0) {
    (void)::rename(backup.c_str(), soul.c_str());
    return false;
  }
  (void)::unlink(backup.c_str());
  return true;
}

}  // namespace

bool backfillProjectPersona(const std::string& home, bool autoMode, const MigrationOutput& out) {
  const std::string id(kPersonaBackfillMigrationID);
  if (migrationAlreadyApplied(home, id)) return false;

  const std::string root = openclawDir(home);
  auto mainPersona = base::tryReadFile(root + "/workspace/SOUL.md");
  if (!mainPersona || isTemplate(*mainPersona)) return false;  // wait for a customised persona

  std::vector<std::string> linked;
  for (const auto& name : projectFolders(root)) {
    if (linkPersona(root + "/" + name)) linked.push_back(name);
  }

  if (!linked.empty()) {
    if (out.notice) {
      out.notice(fmt::format("[vandu update] project-persona backfill: linked SOUL.md for {} project(s): {}",
                             linked.size(), fmt::join(linked, ", ")));
    }
    if (!autoMode && out.success) out.success(fmt::format("Repaired persona for {} project agent(s)", linked.size()));
  }

  try {
    appendMigrationCompleted(home, id);
  } catch (const std::exception&) {
    // Not recorded: the next call scans again and skips the projects linked now.
  }
  return !linked.empty();
}

bool backfillProjectPersona(bool autoMode, const MigrationOutput& out) {
  auto home = identity::homeDir();
  if (!home) return false;
  return backfillProjectPersona(*home, autoMode, out);
}

}  // namespace vandu::openclaw
