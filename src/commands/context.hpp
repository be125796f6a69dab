// What a command's run function receives from its surroundings: the streams, the API client and
// name resolver (null for commands that run without them), the output format and the clock.
// A command's action builds it once with runContext() from the process state and passes it down;
// run functions and their helpers read these, never the process-wide client, resolver or flags.
// Tests build their own with captured streams, a client at a fake API and a fake clock, and call
// the run function in-process.
//
// `io` is the IO installed for the run (output::io()): the helpers of output/ (Success, Table,
// KeyValue, PrintJSON …) print there too, so a test installs the same IO it puts here.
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

// The context of the running command: the current IO, the process-wide client and resolver
// (built by the root's pre-run), the output format of -o, the real clock.
RunContext runContext();

}  // namespace vandu::commands
