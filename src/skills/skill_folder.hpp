// Skill folders replaced whole. A sync never writes into a skill folder the agent reads: each new
// folder is built in a staging folder beside the target (".vandu-stage-XXXXXX" directly under the
// skills folder, so on the same file system), then put in place by one rename, or traded with the
// old folder in one exchange (renameat2 RENAME_EXCHANGE); the old tree, now in the staging folder,
// is removed last. A kill or a full disk at any point leaves every skill folder as it was or as
// it should be; what it leaves behind is a staging folder, which the next sync sweeps.
#pragma once

#include <optional>
#include <string>

#include "base/fs.hpp"

namespace vandu::skills {

// The prefix of the staging folders under a skills folder (never a skill name: those start with a
// letter or digit).
inline constexpr std::string_view kStagePrefix = ".vandu-stage-";

// A fresh staging folder "<skillsDir>/.vandu-stage-XXXXXX", removed with its content when the
// object goes. The constructor throws SystemError ("mkdtemp <path>: <reason>").
class StageFolder {
 public:
  explicit StageFolder(const std::string& skillsDir);
  ~StageFolder();
  StageFolder(const StageFolder&) = delete;
  StageFolder& operator=(const StageFolder&) = delete;

  const std::string& path() const { return path_; }
  // "<stage>/<name>".
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Puts the complete folder `staged` at `target`: renamed there when nothing is at `target`,
// otherwise exchanged with what is there in one step (the old tree then sits at `staged` and goes
// with the staging folder). Where the file system cannot exchange two names, the old folder is
// first renamed to "<staged>.old" (same staging folder) and the new one renamed in: `target` is
// then briefly absent, never partial. Throws SystemError.
void putFolder(const std::string& staged, const std::string& target);

// Moves the folder `target` into the staging folder (one rename) so that its removal can never
// leave part of it behind; the stage removes it. Nothing happens when `target` does not exist.
// Throws SystemError.
void takeFolder(const std::string& target, const StageFolder& stage);

// Removes the staging folders a killed sync left under `skillsDir`. The caller holds the sync's
// lock, so none of them belongs to a sync under way.
void sweepStages(const std::string& skillsDir);

// Whether `dir` holds the regular file SKILL.md.
bool hasSkillFile(const std::string& dir);

// Whether the folder `dir`, which matches neither the source's tree nor the recorded one, is a
// broken install rather than a local edit: it lacks the regular file SKILL.md that the source has
// (`sourceHasSkillFile`), or, for a source without one (the workspace library), it holds no file
// at all. A sync puts the source tree in place of a broken install.
bool isBrokenInstall(const std::string& dir, bool sourceHasSkillFile);

// The lock of every sync that records in `versionsPath` (the side file beside it), held from the
// versions file's read to its last write so that two syncs never interleave in one skills folder.
// Nothing when the lock cannot be made (its folder cannot be written): the sync then runs
// unlocked, as it would have to anyway.
std::optional<base::FileLock> lockSync(const std::string& versionsPath);

}  // namespace vandu::skills
