// Tools of the repairs on an instance: the shell runner whose output the repairs read, and the
// copy kept of a file before a repair changes it.
#pragma once

#include <string>

namespace vandu::host {

// Runs `bash -c command` and returns everything it wrote to standard output and standard error,
// in the order written. The exit status is ignored and a failure to start gives what was
// captured (possibly nothing); there is no time limit. Only fixed command texts go in here: a
// value from outside is never pasted into `command`.
std::string runLocal(const std::string& command);

// Copies `path` to "<path>.backup.<unix seconds>" before a repair changes it and returns the
// copy's path; a copy made in the same second overwrites the earlier one. Files that hold
// secrets (openclaw.json, .env, auth-profiles.json, exec-approvals.json) are copied with mode
// 0600 and only their newest kBackupsKept copies stay; other copies (the Caddyfile) are 0644 and
// kept. Throws when the file cannot be read or the copy cannot be written (nothing is written
// when the read fails).
std::string backupFile(const std::string& path);

inline constexpr int kBackupsKept = 5;

// True for the file names whose backups hold secrets (see backupFile).
bool backupHoldsSecrets(const std::string& path);

}  // namespace vandu::host
