// The user's systemd manager as the host services drive it: `systemctl --user …` with the
// runtime folder filled in when the environment lacks it (a login through su or a timer that
// was started without it).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/warnings.hpp"

namespace vandu::host {

// The XDG_RUNTIME_DIR to give a `systemctl --user` child: "/run/user/<uid>" when `current` (the
// variable's value, null when unset) is unset or empty, `uid` is not 0 and that folder exists (asked
// through `isDir`); otherwise nothing (the child inherits the environment as it is).
std::optional<std::string> userRuntimeDirFor(const char* current, uid_t uid,
                                             const std::function<bool(const std::string&)>& isDir);

// Runs `systemctl --user <args…>` with standard output and standard error captured together and
// XDG_RUNTIME_DIR filled in as userRuntimeDirFor says. A failure (the program missing, a
// non-zero exit) is not reported to the caller: it only gives the warning
// "systemctl --user <args joined by blanks> failed: <error> — <trimmed output>" to `warnFn`
// (the process-wide warning sink when empty).
void systemctlUserCmd(const std::vector<std::string>& args, const WarnFunc& warnFn = {});

}  // namespace vandu::host
