// `vandu confirm`: the agent's safety brake. `confirm request` creates a pending approval on the
// service, posts its link into the user's chat and by default ends at once; with --wait it polls
// for the decision and answers through its exit code (0 approved, 1 denied, 2 expired, 3 unknown
// status, 5 still pending). `confirm status` reads the approval back.
#pragma once

#include <chrono>
#include <string>

#include "commands/context.hpp"

namespace vandu::commands {

struct confirmRequestOptions {
  std::string instance;
  std::int64_t expiresIn = 1800;
  std::chrono::nanoseconds poll = std::chrono::seconds(2);
  std::chrono::nanoseconds wait{0};
  std::string channel;
  bool quiet = false;
};

// The instance: --instance through the resolver, else $VANDU_INSTANCE_ID, else
// ~/.vandu/instance-id (both trimmed, used as ids).
std::string resolveConfirmInstance(const RunContext& ctx, const std::string& flag);

// Creates the approval and, with a wait, polls on ctx.clock; a decision within the wait ends with
// ExitStatus (0, 1, 2, 3 or 5).
void runConfirmRequest(RunContext& ctx, const std::string& title, const std::string& description,
                       const confirmRequestOptions& o);

// The chat text of the approval link (Telegram's legacy Markdown) with the title's Markdown
// characters escaped.
std::string telegramLinkText(const std::string& title, const std::string& url);

}  // namespace vandu::commands
