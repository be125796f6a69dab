// The one-off back-fill of project personas: once the main workspace's SOUL.md is the customer's
// own, every project workspace (~/.openclaw/workspace-p_<id>) whose SOUL.md is still OpenClaw's
// template becomes a relative link to the main one, the arrangement Projects mode makes for the
// default project. Runs during maintenance and is recorded as 20260618_backfill_project_persona_soul
// once the main persona has been customised.
#pragma once

#include <string>
#include <string_view>

#include "openclaw/migrations.hpp"

namespace vandu::openclaw {

inline constexpr std::string_view kPersonaBackfillMigrationID = "20260618_backfill_project_persona_soul";

// A SOUL.md whose text holds this phrase is OpenClaw's uncustomised template.
inline constexpr std::string_view kPersonaTemplateMarker = "becoming someone";

// Links the template personas of the project workspaces of `home` to ../workspace/SOUL.md and
// records the id. Returns whether a persona was linked (the caller then restarts the gateway).
// Nothing happens when the id is recorded already, or while the main SOUL.md is missing or still
// the template (then nothing is recorded either). Linked projects are named on out.notice
// ("[vandu update] project-persona backfill: linked SOUL.md for <n> project(s): <names>") and,
// unless `autoMode`, counted on out.success ("Repaired persona for <n> project agent(s)"). Never
// fails: a project whose file cannot be read or replaced keeps its own file.
bool backfillProjectPersona(const std::string& home, bool autoMode, const MigrationOutput& out);

// The same for the home folder of $HOME (false when it is not set).
bool backfillProjectPersona(bool autoMode, const MigrationOutput& out);

}  // namespace vandu::openclaw
