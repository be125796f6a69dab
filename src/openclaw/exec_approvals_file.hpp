// The one way this program rewrites ~/.openclaw/exec-approvals.json, OpenClaw's command-approval
// file (the dated migrations, the allow-list entry of first boot): a read-modify-write cycle under
// an flock on the side file "<folder>/.exec-approvals.json.lock", written to a temporary file and
// renamed over the target; a new file is 0600, an existing one keeps its mode. OpenClaw itself
// does not take this lock; it keeps this program's own writers apart.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vandu::openclaw {

// Receives the current bytes (nothing when the file is missing or unreadable) and returns the
// bytes to write, or nothing to leave the file alone. Runs while the lock is held; may throw.
using ExecApprovalsEdit = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

// One cycle on the file at `path` (its folder must exist). True when the file was replaced;
// false when the edit returned nothing or the same bytes. Throws base::SystemError when the lock
// cannot be taken or the file cannot be written.
bool updateExecApprovalsJson(const std::string& path, const ExecApprovalsEdit& edit);

}  // namespace vandu::openclaw
