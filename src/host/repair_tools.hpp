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

// What a backed-up file holds, as its caller knows it: a file with secrets (OpenClaw's
// configuration, .env, auth profiles, exec approvals) or a plain one (the Caddyfile).
enum class BackupKind { Plain, Secrets };

// Copies `path` to "<path>.backup.<unix seconds>" before a repair changes it and returns the
// copy's path; a copy made in the same second overwrites the earlier one. Copies of a file with
// secrets are written with mode 0600 and only their newest kBackupsKept copies stay; copies of a
// plain file are 0644 and kept. Throws when the file cannot be read or the copy cannot be written
// (nothing is written when the read fails).
std::string backupFile(const std::string& path, BackupKind kind);

inline constexpr int kBackupsKept = 5;

}  // namespace vandu::host
