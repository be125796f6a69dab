// Repairs of the files around the OpenClaw installation: the workspace templates that ~/docs and
// the plugin-runtime mirror must lead to, and a plugin-runtime mirror with corrupt files, which
// is removed so that the gateway stages it afresh at its next start.
#pragma once

#include <string>

namespace vandu::host {

// A repair's outcome in the magic-fix report: status "ok", "fixed", "error" or "skipped".
struct RepairStatus {
  std::string Status;
  std::string Message;
};

// Makes ~/docs and ~/.openclaw/plugin-runtime-deps/docs symbolic links to the installed
// OpenClaw documentation when reference/templates/AGENTS.md cannot be reached through them.
// Stops at the first target that cannot be replaced (a folder with content never is).
RepairStatus repairWorkspaceTemplates(const std::string& home);

// True when <dir>/reference/templates/AGENTS.md exists (links followed).
bool templatesReachable(const std::string& dir);

// Makes `path` a symbolic link to `target`: an existing link, file or empty folder there is
// removed first; a folder with content is refused. Throws vandu::Error.
void replaceWithSymlink(const std::string& path, const std::string& target);

// Runs `node --check` on the known canary files of each staged runtime of
// ~/.openclaw/plugin-runtime-deps and removes the whole mirror when one of them fails.
RepairStatus clearCorruptPluginRuntimeDeps(const std::string& home);

}  // namespace vandu::host
