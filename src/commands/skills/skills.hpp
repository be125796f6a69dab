// `vandu skills sync`: brings ~/.openclaw/skills up to the service's latest skills release, or to
// the skills built into the executable when the release cannot be reached (or with
// --from-bundled / VANDU_SKILLS_SYNC=off). Needs no API key.
#pragma once

#include <string>
#include <vector>

#include "commands/context.hpp"
#include "skills/embedded_sync.hpp"

namespace vandu::commands {

// The command body, in the run's home folder (Error "home dir: $HOME is not defined" without one).
void runSkillsSync(RunContext& ctx, bool fromBundled);

// The summary lines of one sync: installed and updated counts naming `source`, or "already up to
// date", then where each folder that was kept aside went, then one warning per locally edited
// skill (names sorted).
void printSkillSyncResults(const base::IO& io, const std::vector<skills::SkillSyncResult>& results, const std::string& source);

// Where a sync kept the folder it replaced: "<label> "<name>" was reinstalled; its previous
// folder held files no skill sync put there and is kept in <path>".
std::string keptAsideLine(const std::string& label, const skills::SkillSyncResult& result);

// One warning (keptAsideLine) per result whose replaced folder was kept aside.
void printKeptAside(const base::IO& io, const std::vector<skills::SkillSyncResult>& results, const std::string& label);

}  // namespace vandu::commands
