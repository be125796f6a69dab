/*
 * Runs one read, edit and replace cycle under a file lock taken before the read, so the edit sees
 * what the previous lock holder wrote.
 */
#include "openclaw/exec_approvals_file.hpp"

#include "base/fs.hpp"

namespace vandu::openclaw {

bool updateExecApprovalsJson(const std::string& path, const ExecApprovalsEdit& edit) {
  base::FileLock lock = base::FileLock::forFile(path);
  const auto current = base::tryReadFile(path);
  const auto next = edit(current);
  if (!next || (current && *current == *next)) return false;
  base::atomicWrite(path, *next, 0600, {.keepExistingMode = true});
  return true;
}

}  // namespace vandu::openclaw
