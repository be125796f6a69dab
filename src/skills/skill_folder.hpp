// Skill folders replaced whole. A sync never writes into a skill folder the agent reads: each new
// folder is built in a staging folder beside the target (".vandu-stage-XXXXXX" directly under the
// skills folder, so on the same file system), then put in place by one rename, or traded with the
// old folder in one exchange (renameat2 RENAME_EXCHANGE); the old tree, now in the staging folder,
// is removed last. A kill or a full disk at any point leaves every skill folder as it was or as
// it should be; what it leaves behind is a staging folder, which the next sync sweeps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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
  // Leaves the staging folder in place when the object goes: it holds something the next sync's
  // sweep must still put back.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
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

// Removes the staging folders a killed or failed sync left under `skillsDir`. The caller holds
// the sync's lock, so none of them belongs to a sync under way. Set-up entries that an old tree
// marked in one of them still holds (a replacement stopped after its exchange or after keeping
// the old folder aside, see replaceFolder) are first put back into their skill folder; a staging
// folder where that fails stays for the next sweep.
void sweepStages(const std::string& skillsDir);

// Whether `dir` holds the regular file SKILL.md.
bool hasSkillFile(const std::string& dir);

// The files of a skill's source tree (the bundle's or the release's): relative path ("/"-separated)
// to bytes.
using SourceFiles = std::map<std::string, std::string>;

// The files of the folder `dir` on disk (a staged release skill). Throws the read's error.
SourceFiles readSourceFiles(const std::string& dir);

// What a skill's own set-up makes in its folder (`npm install`, as the SKILL.md of the skills with
// a package.json asks): the top-level node_modules/ and package-lock.json. They are no edit: a
// sync leaves them out of the folder's tree hash and keeps them when it replaces the folder.
inline const std::vector<std::string> kSetupEntries = {"node_modules", "package-lock.json"};
// kSetupEntries without those the source itself carries (those are the source's, and hashed).
std::vector<std::string> setupEntries(const SourceFiles& source);

// A folder that matches neither its source's tree nor the tree recorded for it.
struct FolderReview {
  // A broken or cut-short install, which the source's tree replaces: every file in it is a file of
  // the source with the source's bytes or a temporary file an older sync left while writing one
  // (".<name>.tmp-XXXXXX" beside it), so some are missing; or it lacks the SKILL.md the source has.
  bool repair = false;
  // It holds something no sync put there (another file, other bytes, a link): a folder replaced
  // by a repair is then moved aside whole first, never removed.
  bool ownFiles = false;
};
// The set-up entries `setup` count as neither. Throws the read's error.
FolderReview reviewFolder(const std::string& dir, const SourceFiles& source, const std::vector<std::string>& setup);

// The folder under `skillsDir` where folders holding files of their own are kept when a sync
// replaces them.
inline constexpr std::string_view kKeptAsideFolder = ".replaced";

// Puts the complete folder `staged` (inside `stage`) in place of the existing folder `target`,
// then moves the set-up entries `setup` of the old folder into the new one so that they stay: a
// kill or a full disk at any point leaves them in the skill folder or in an old tree marked in
// the staging folder, which the next sync's sweep puts them back from. With `keepOld` the old
// folder is first moved whole to "<skillsDir>/.replaced/<name>-<UTC time>" (a suffix "-2", "-3" …
// when that is taken; a new ".replaced-XXXXXX" when ".replaced" is no folder), and that path is
// returned; a kill before the new folder is in leaves the skill missing, and the sweep puts the
// marked old folder back for the next sync to decide on. Otherwise the old folder is traded with
// the new one (putFolder), its tree goes with the staging folder once its set-up entries are
// across, and "" is returned. Throws SystemError; when the new folder is in place but the entries
// could not move, the stage is kept for the next sync's sweep.
std::string replaceFolder(StageFolder& stage, const std::string& staged, const std::string& target,
                          const std::vector<std::string>& setup, bool keepOld);

// The lock of every sync that records in `versionsPath` (the side file beside it), held from the
// versions file's read to its last write so that two syncs never interleave in one skills folder.
// Nothing when the lock cannot be made (its folder cannot be written): the sync then runs
// unlocked, as it would have to anyway.
std::optional<base::FileLock> lockSync(const std::string& versionsPath);

}  // namespace vandu::skills
