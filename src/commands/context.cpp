#include "commands/context.hpp"

#include "base/error.hpp"
#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "identity/home.hpp"
#include "identity/files.hpp"
#include "output/io.hpp"

namespace vandu::commands {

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

const std::string& RunContext::requireHome() const {
  if (home.empty()) throw Error("$HOME is not defined");
  return home;
}

}  // namespace vandu::commands
