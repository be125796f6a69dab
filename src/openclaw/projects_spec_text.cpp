// The description of the Projects-mode migration that `vandu projects spec` prints. The agent's
// vandu-enable-projects skill reads it from the installed executable, so it always describes the
// steps this build takes; keep it in step with projects_mode.cpp.
#include "openclaw/projects_mode.hpp"

namespace vandu::openclaw {

// Hands out one string that lives until the program ends, so a caller may keep the reference.
// Nothing ties the text to the code at compile time: a change to the names in
// projectsSymlinkFiles, to kProjectsModeMigrationID, to the log's file name, to the
// conflicting-link message or to the order of steps in enableProjectsMode has to be repeated here
// by hand. The 30 seconds are not set in enableProjectsMode either; they depend on the timeout
// handed to waitGatewayHealthy.
const std::string& projectsSpec() {
  // The raw string ends only at a closing parenthesis followed by md and a quote, so quotes,
  // backticks, braces and parentheses in the Markdown need no escaping. Line breaks and leading
  // blanks are kept exactly, so indenting the text to match the code would change what is printed.
  // The heading follows the opening delimiter directly to avoid an empty first line. The execution
  // order is referred to by number further down ("Steps 4 to 8 roll back"), so inserting a step
  // means correcting that sentence as well.
  static const std::string text = R"md(# Projects-mode migration: `vandu projects enable`

This document is the authoritative description of what `vandu projects enable` does on this VM.
The `vandu-enable-projects` skill reads it through `vandu projects spec`, so the steps below always
match the `vandu` executable that is installed here. Do not rely on any other copy of it.

## What changes

| Item | Before | After |
|---|---|---|
| `~/.openclaw/workspace/` | your workspace | unchanged: no file is moved, renamed or edited |
| `~/.openclaw/workspace-p_default/` | absent | created; `SOUL.md`, `USER.md`, `MEMORY.md`, `AGENTS.md`, `BUILDING.md`, `RULES.md` and `TOOLS.md` are relative symlinks to `../workspace/<file>` (files missing from the workspace are skipped) |
| `~/.openclaw/openclaw.json` | as it is | untouched: OpenClaw rejects top-level keys it does not know, so the projects switch lives on the service side only |
| `~/.vandu/config-migrations.json` | no record | `20260521_enable_projects_mode` appended to `completed` |
| Service: your user | `projects_enabled = false` | `projects_enabled = true`, set by `POST /api/v1/me/projects/enable` |
| Service: projects | none for this instance | a project named "My work" with the slug `default` for this instance |

## Safety nets

- **Symlinks only, no data movement.** `workspace-p_default/` points at `workspace/`, so an edit
  through either path reaches the same file.
- **Automatic rollback.** When a step fails, or `openclaw-gateway` is not active within 30 seconds
  after the restart, the links made by the run and the then empty `workspace-p_default/` are
  removed and nothing is recorded, so running the command again is safe.
- **No-op once done.** When `20260521_enable_projects_mode` is recorded, the command prints
  "Projects-mode is already enabled on this VM. Nothing to do." and changes nothing.
- **Log.** Every step is written to `~/.vandu/projects-migrate.log` with a UTC time stamp,
  including the underlying error of a failed step.

## Execution order

1. Check that `~/.openclaw/openclaw.json` and `~/.openclaw/workspace/` exist.
2. Stop with success when the migration is already recorded.
3. Ask for confirmation, unless `--yes` is given.
4. Create `~/.openclaw/workspace-p_default/`.
5. Link each of the seven files that exists in `workspace/`. A relative link left by an earlier run
   stays as it is; an absolute link there stops the run with "conflicting symlink at <path>".
6. Tell the service: `POST /api/v1/me/projects/enable` with the body
   `{"migration_id": "20260521_enable_projects_mode"}`. Repeating this call is safe.
7. Restart `openclaw-gateway` (`systemctl --user restart openclaw-gateway`).
8. Wait up to 30 seconds for `systemctl --user is-active openclaw-gateway` to say `active`.
9. Record `20260521_enable_projects_mode` in `~/.vandu/config-migrations.json`.

Steps 4 to 8 roll back on failure. The skill runs `vandu projects enable --yes` after confirming
with the user, and never runs these steps by hand.

## Manual rollback

1. Remove `~/.openclaw/workspace-p_default/` (it holds only links; the files stay in
   `workspace/`).
2. Delete `20260521_enable_projects_mode` from `completed` in `~/.vandu/config-migrations.json`.
3. Restart the gateway: `systemctl --user restart openclaw-gateway`.
4. Ask an administrator to reset the user's `projects_enabled` switch and to delete or archive the
   `default` project on the service.

## What this migration does not do

- It changes no file in `workspace/`.
- It does not split memory per project: the existing memory database becomes the default
  project's.
- It does not move chat history: the history stays with the default project.
- It does not touch installed skills or extensions.
- It does not run `openclaw doctor --fix`.)md";
  // The closing delimiter directly follows the last sentence, so the text has no final line feed;
  // a caller that wants one adds it.
  return text;
}

}  // namespace vandu::openclaw
