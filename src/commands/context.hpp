// What a command's run function receives from its surroundings: the streams, the API client and
// name resolver (null for commands that run without them), the output format, the clock, the home
// folder and the instance's identity. A command's action builds it once with runContext() from the
// process state and passes it down; run functions and their helpers read these, never the
// process-wide IO, client, resolver or flags, nor $HOME. Tests build their own with captured
// streams, a temporary home, a client at a fake API and a fake clock, and call the run function
// in-process without touching the environment.
//
// Run functions print through `io`: the helpers of output/ take it (output::Success(ctx.io, …),
// output::Table t(ctx.io, …), output::PrintJSON(ctx.io, …)), and styles take its colour decision
// (output::Green.render(text, ctx.io.color())).
#pragma once

#include <string>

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
  std::string home{};    // the home folder ($HOME); empty when unknown
  std::string domain{};  // the instance's own domain (~/.vandu/domain); empty off an instance
  // The tool's own version and the running executable, as the self-update sees them; empty: the
  // build's version and /proc/self/exe.
  std::string version{};
  std::string executable{};

  // The home folder, or the Error "$HOME is not defined" when it is unknown.
  const std::string& requireHome() const;
};

// The context of the running command: the current IO, the process-wide client and resolver
// (built by the root's pre-run), the output format of -o, the real clock, $HOME and the domain
// the instance's identity names.
RunContext runContext();

// Standard input is not a terminal (a pipe, a file, /dev/null): the command reads its text from it.
bool stdinIsPiped();

}  // namespace vandu::commands
