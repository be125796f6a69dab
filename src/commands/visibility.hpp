// Command visibility by the caller's role and key scope. Before the command line is parsed, the
// identity behind the API key is looked up once (GET /api/v1/me) and the commands this caller
// may not use are marked hidden, so help listings and shell completion show only what the caller
// can run. Hiding is cosmetic: a hidden command typed in full still runs, and the service checks
// access on every request. Words that need no identity (local tools, help and credential
// commands) skip the lookup, and so does a shell-completion request.
//
// Only listings depend on the answer, so the request runs on a thread of its own while the
// command line is parsed and run: a listing waits for the answer before it shows anything, and
// the run waits for the request before it ends.
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"
#include "base/name_set.hpp"

namespace vandu::commands {

using base::NameSet;

// The caller as far as visibility needs it. All empty: unknown caller, nothing is hidden.
struct meInfo {
  std::string Permission;           // api_key.permission ("admin", "manage", …)
  std::vector<std::string> Scopes;  // api_key.scopes ("*", "users", "waitlist", "instances", …)
  std::string Role;                 // user.role ("admin", "support", …)
};

namespace detail {
inline constexpr std::string_view kNoMeCheckCmds[] = {
    "version", "completion", "login", "logout", "brand", "docs", "help-json", "magic-fix", "log",
    "update",  "skills",     "doc",   "lighthouse", "llms-txt", "browser", "pdf", "deck", "zip",
    // `sso verify` runs on every dashboard sign-in under a 5 s limit: it must not wait for the service.
    "sso"};
inline constexpr std::string_view kAdminOnlyInstanceCmds[] = {"create", "destroy", "rename"};
inline constexpr std::string_view kAdminOnlyFeedbackCmds[] = {"comment", "update-status",
                                                              "finished"};
inline constexpr std::string_view kAdminOnlyPromptCmds[] = {
    "admin-reviews", "admin-update-review", "admin-delete-review"};
inline constexpr std::string_view kSupportInstanceCmds[] = {
    "exec",   "ssh",          "resize",  "chat-debug", "chat-messages",
    "config", "gateway-logs", "inspect", "test-api",   "regenerate-caddy"};
}  // namespace detail

// Command words that need no identity: any positional word of the command line among them skips
// the lookup.
inline constexpr NameSet noMeCheckCmds{detail::kNoMeCheckCmds};
// `instance` subcommands only administrators see.
inline constexpr NameSet adminOnlyInstanceCmds{detail::kAdminOnlyInstanceCmds};
// `feedback` subcommands only administrators see.
inline constexpr NameSet adminOnlyFeedbackCmds{detail::kAdminOnlyFeedbackCmds};
// `prompts` subcommands only administrators see.
inline constexpr NameSet adminOnlyPromptCmds{detail::kAdminOnlyPromptCmds};
// `instance` subcommands for support staff (and administrators with the instances scope).
inline constexpr NameSet supportInstanceCmds{detail::kSupportInstanceCmds};

// The pre-parse and identity step, run once by Execute between building the tree and parsing:
// sets the forced profile from --profile, and unless a no-identity word (or a completion
// request) is on the command line, starts the look-up of the caller and leaves on the root the
// step that hides what it may not use once the answer is there. `args` are the process arguments
// without the program name. Never fails.
void applyPreParseVisibility(cli::Command& root, const std::vector<std::string>& args);

// Waits until the identity look-up of this run, if one is under way, has its answer. The
// background checks wait so that their requests reuse its connection.
void waitForIdentityCheck();
// Waits for the identity look-up of this run and ends it; Execute calls it before it returns.
void finishIdentityCheck();

// The flags the pre-parse knows and the positional words it saw.
struct PreParsed {
  std::string profile;
  std::string apiKey;
  std::string apiURL;
  std::vector<std::string> positional;
};
// The private pre-parse of --profile, --api-key and --api-url: unknown flags are dropped (with
// the next word when they carry no "=" and that word does not begin with "-"), "--" ends the
// flags, and a parse error (-h, --help, a known flag without its value) ends the parse with what
// was seen so far.
PreParsed preParse(const std::vector<std::string>& args);

// The identity behind `apiKey` (else the stored key) at `baseURL` (else the stored base URL),
// through a throw-away client with the 60-second time-out. Any failure gives the empty meInfo.
meInfo checkMeWithFlags(const std::string& apiKey, const std::string& baseURL);

// Marks hidden, among the root's direct children and the children of `instance`, `feedback` and
// `prompts`, what `info` may not use. Only ever hides.
void applyAdminVisibility(const meInfo& info, cli::Command& root);

}  // namespace vandu::commands
