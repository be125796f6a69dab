// The user's systemd manager: `systemctl --user` run with the runtime folder it needs, for the
// units the tool installs (such as the SSH key reaper's timer).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vandu::host {

// Where host operations send a warning that does not fail them; the caller decides how it is
// shown. A null function drops the warning.
using WarnFunc = std::function<void(const std::string& message)>;

// The XDG_RUNTIME_DIR a `systemctl --user` child needs to find the user manager, or nothing when
// the environment can stay as it is: only when the variable is unset (`current` is null), the
// user is not root and "/run/user/<uid>" is a folder (`isDir` answers that).
std::optional<std::string> userRuntimeDirFor(const char* current, uid_t uid,
                                             const std::function<bool(const std::string&)>& isDir);

// Runs `systemctl --user <args>` with standard output and standard error captured together.
// A failure (the program missing or exiting non-zero) is not returned: it is reported through
// `warn` as "systemctl --user <args> failed: <error> — <trimmed output>".
void systemctlUserCmd(const std::vector<std::string>& args, const WarnFunc& warn);

}  // namespace vandu::host
