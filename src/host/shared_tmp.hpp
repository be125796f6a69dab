// Files at fixed names in folders that every local account can write to: the event log under
// /tmp/openclaw, /tmp/chat-relay.log, /tmp/sso.log and the like. Another account could plant a
// symbolic link or a folder of its own at such a name ahead of us and so make this program
// append to, or read, a file of its choosing. Every open of such a file goes through here:
//   - the folder is opened without following a symbolic link and must belong to the running
//     user or to root;
//   - the file is opened relative to that folder with O_NOFOLLOW and O_CLOEXEC, must be a
//     regular file, and when opened for writing must belong to the running user or to root.
// A refusal is a base::SystemError "open <path>: <reason>", so callers that report it name the
// file and the reason.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace vandu::host {

// Opens `path` (a file whose folder is shared, see above) with `flags`; `mode` applies when
// O_CREAT creates it (reduced by the umask). Throws base::SystemError.
base::UniqueFd openSharedTmpFile(const std::string& path, int flags, mode_t mode = 0644);

// Appends `line` (taken as it is; the caller supplies the line end) to `path` with one write on
// a descriptor opened write-only in append mode, creating the file with `mode`. Lines of
// concurrent writers therefore never mix. Throws base::SystemError "open …" or "write …".
void appendSharedTmpLine(const std::string& path, std::string_view line, mode_t mode = 0644);

// The whole content of `path`, opened as above for reading. Throws base::SystemError; a missing
// file has code() ENOENT.
std::string readSharedTmpFile(const std::string& path);

}  // namespace vandu::host
