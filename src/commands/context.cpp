/*
 * Snapshots process-wide state into the context a command runs on, and classifies standard input.
 */
#include "commands/context.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "identity/home.hpp"
#include "identity/files.hpp"
#include "output/io.hpp"

namespace vandu::commands {

// An unknown home is stored as an empty string, so it fails only once requireHome() is called.
RunContext runContext() {
  return RunContext{
      .io = output::io(),
      .client = apiClient.get(),
      .resolver = nameResolver.get(),
      .json = outputFormat() == "json",
      .home = identity::homeDir().value_or(""),
      .domain = identity::ReadInstanceDomain(),
  };
}

// The returned reference is to this context's own member and must not outlive it.
const std::string& RunContext::requireHome() const {
  if (home.empty()) throw Error("$HOME is not defined");
  return home;
}

// False for every character device, /dev/null as well as a terminal, and when fstat fails, as on a
// closed descriptor.
bool stdinIsPiped() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return !S_ISCHR(st.st_mode);
}

}  // namespace vandu::commands
