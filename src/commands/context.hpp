// What a command's run function receives from its surroundings: the streams, the API client and
// name resolver (null for commands that run without them), the output format and the clock.
// Commands build it with runContext() from the process state; tests build their own with string
// streams, a fake client and a fake clock, and call the run function in-process.
#pragma once

#include "base/clock.hpp"
#include "base/io.hpp"

namespace vandu::api {
class Client;
}
namespace vandu::resolve {
class Resolver;
}

namespace vandu::commands {

struct RunContext {
  base::IO& io;
  api::Client* client = nullptr;
  resolve::Resolver* resolver = nullptr;
  bool json = false;  // -o json
  base::Clock clock = base::Clock::real();
};

// The context of the running command: the current IO, the process-wide client and resolver,
// the output format of -o, the real clock.
RunContext runContext();

}  // namespace vandu::commands
