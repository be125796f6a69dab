#include "commands/context.hpp"

#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "output/io.hpp"

namespace vandu::commands {

RunContext runContext() {
  return RunContext{
      .io = output::io(),
      .client = apiClient.get(),
      .resolver = nameResolver.get(),
      .json = outputFormat() == "json",
  };
}

}  // namespace vandu::commands
