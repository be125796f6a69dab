// Process-wide state of the commands: the values of the six global flags, the one API client
// and name resolver, the result slots of the two background checks of the run.
// One process runs one command, so these are plain globals, set once per run.
//
// What stays global, and why:
//   - the flag values: the root's parser binds them (persistent flags write to a variable) and its
//     pre-run and post-run read them (colour, profile, the notices that -o json suppresses);
//   - the client and resolver: the pre-run builds them (initClient; the brand group builds its own
//     client), before any command body runs;
//   - the background-check slots: the pre-run fills them and the post-run reads them.
// Command bodies read none of these. A command's action builds a RunContext once with
// runContext() (commands/context.hpp), which takes the client, the resolver and the output format
// from here, and passes it to its run function. (`docs` still reads --api-url here, as a flag
// value; `version`'s action passes it to its run function.)
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace vandu::api {
class Client;
}
namespace vandu::resolve {
class Resolver;
}

namespace vandu::commands {

// A queue of one slot: a background task delivers one value, the command's thread takes it
// without waiting. Only the first value delivered is kept.
template <class T>
class OneSlot {
 public:
  void put(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!delivered_) {
      value_ = std::move(value);
      delivered_ = true;
    }
  }
  // The value when it has been delivered and not taken before; empty otherwise.
  std::optional<T> tryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  bool delivered_ = false;
};

// Global flags (bound by NewRootCmd).
extern std::string flagAPIURL;   // --api-url; empty when absent
extern std::string flagAPIKey;   // --api-key; empty when absent
extern std::string flagOutput;   // --output/-o; "table" by default
extern bool flagNoColor;         // --no-color
extern bool flagDebug;           // --debug
extern std::string flagProfile;  // --profile

// Built by initClient; null for commands that skip client set-up.
extern std::shared_ptr<api::Client> apiClient;
extern std::shared_ptr<resolve::Resolver> nameResolver;

// Result slots of the background checks started by the root pre-run; null when not started.
extern std::shared_ptr<OneSlot<std::string>> updateCh;  // a newer version, or empty
extern std::shared_ptr<OneSlot<int>> workspaceCh;       // number of changed template files

// Back to the start-of-process state. Execute does this first, so two runs of the whole command
// line in one process (tests of the root) do not see each other's values; tests of a run function
// build their own RunContext instead and need no reset.
void resetGlobals();

}  // namespace vandu::commands
