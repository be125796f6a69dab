// Text logs at fixed names in the shared /tmp folder (such as /tmp/sso.log), which other
// programs read by that name. Any local account can create files in /tmp, so the file is
// opened without following a symbolic link, only in a folder owned by this user or root, and
// only when it is a regular file owned by this user or root; otherwise the line is dropped.
#pragma once

#include <string>
#include <string_view>

namespace vandu::host {

// Appends `line` (a line break added when missing) to the log at `path` with one write; a new
// file gets mode 0644 (reduced by the umask). Never fails: a log that cannot be opened or
// written loses the line, and the caller's work goes on.
void appendTmpLog(const std::string& path, std::string_view line) noexcept;

}  // namespace vandu::host
