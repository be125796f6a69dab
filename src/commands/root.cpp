/*
 * Builds the command tree, runs one command line through it and turns the outcome into a process
 * exit code. Both Execute overloads go through runCommandLine, which clears the shared globals,
 * builds the tree and lets it parse and dispatch. rootPreRun then applies the global flags, starts
 * the background checks and has initClient fill apiClient and nameResolver, unless the skip rules
 * exempt the command. rootPostRun prints the notices those checks produced. Errors come back to
 * runCommandLine as an exception_ptr, where they are printed and mapped to a code.
 */
#include "commands/root.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "auth/config.hpp"
#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "cli/completion.hpp"
#include "gate/approval_errors.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/exit_status.hpp"
#include "commands/globals.hpp"
#include "commands/update_notify.hpp"
#include "commands/visibility.hpp"
#include "commands/workspace_notice.hpp"
#include "output/io.hpp"
#include "output/print.hpp"
#include "output/style.hpp"
#include "resolve/resolver.hpp"

namespace vandu::commands {

namespace {

using base::quote;

// Matches whole words, case included: "docs" does not match an entry "doc".
bool oneOf(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Gives an empty string for the root command, which has no parent, so the root never matches a
// list of parent names in the skip rules.
std::string parentName(const cli::Command& cmd) { return cmd.parent() ? cmd.parent()->name() : std::string(); }

// A calendar date written exactly as YYYY-MM-DD (two-digit month and day, real day of month).
bool isCalendarDate(std::string_view s) {
  // The length is tested first, which keeps the fixed indexes here and below within the string.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // num converts without checking, so the eight digit positions must be verified before it is
  // called. This also rejects signs and blanks, as in "2024-+1-05".
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  // The month has to be in range before it is used as an index into days.
  if (month < 1 || month > 12 || day < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not. So "2024-02-29" gets a limit of 28
  // + 1 = 29 and passes, while "2023-02-29" exceeds its limit of 28 and is refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int limit = days[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= limit;
}

}  // namespace

// ---- Inline top-level commands ------------------------------------------------------------------

cli::CommandPtr newLogoutCmd() {
  return cli::Command::make({
      .use = "logout [profile]",
      .short_ = "Remove stored credentials",
      .long_ = "Remove a profile's stored credentials. Defaults to the active profile.\n\n"
               "If the removed profile was active, the CLI switches to the next available profile.",
      .args = cli::MaximumNArgs(1),
      .run = runLogout,
  });
}

namespace {

cli::CommandPtr newDailyCmd() {
  return cli::Command::make({
      .use = "daily",
      .short_ = "Daily metrics digest — fleet, revenue, budget, servers",
      .long_ = "Unified 24-hour metrics snapshot: fleet status, revenue events, AI budget analytics, and server "
               "capacity.",
      .run = runDaily,
  });
}

cli::CommandPtr newEngagementMetricsCmd() {
  return cli::Command::make({
      .use = "engagement-metrics",
      .short_ = "Engagement metrics — retention, stickiness, value funnel, dormant subscribers",
      .long_ = "Fetch the staff-dashboard engagement metrics payload:\n"
               "  - Cohort retention (12 weekly cohorts × 12 weeks since signup)\n"
               "  - Stickiness (DAU / WAU / MAU and a 30-day daily series)\n"
               "  - Value funnel (signed_up → first_message → week2_return → ever_paid)\n"
               "  - Dormant subscribers (paying / voucher / grandfathered)\n"
               "\n"
               "Use -o json for the full payload (recommended — the text view summarises only).",
      .run = runEngagementMetrics,
  });
}

}  // namespace

// ---- Root command -------------------------------------------------------------------------------

cli::CommandPtr NewRootCmd() {
  // The two hooks sit on the root but are handed the command being run, which is why the skip
  // rules can judge it by its name, parent and path.
  auto root = cli::Command::make({
      .use = "vandu",
      .short_ = "Vandu — OpenClaw instance manager",
      .long_ = fmt::format(
          "Manage OpenClaw instances, users, and infrastructure from the command line.\n"
          "\n"
          "Privileged commands (for example instance exec/ssh and admin operations) prompt for\n"
          "browser approval the first time they are used in a session. Approving an instance\n"
          "maintenance action grants a 15-minute trusted window, so follow-up calls do not prompt\n"
          "again. Manage your active windows at {}/approval_sessions",
          buildinfo::ServiceOrigin),
      .persistentPreRun = rootPreRun,
      .persistentPostRun = rootPostRun,
  });

  // These flags write straight into globals, which the hooks, initClient and outputFormat read
  // later. Their values are therefore meaningful only once parsing is done.
  auto& pf = root->persistentFlags();
  pf.stringVar(&flagAPIURL, "api-url", "", "", fmt::format("API base URL (default: {})", buildinfo::ServiceOrigin));
  pf.stringVar(&flagAPIKey, "api-key", "", "", "API key (overrides config)");
  pf.stringVar(&flagOutput, "output", "o", "table", "Output format: table, json");
  pf.boolVar(&flagNoColor, "no-color", "", false, "Disable colors");
  pf.boolVar(&flagDebug, "debug", "", false, "Show HTTP requests");
  pf.stringVar(&flagProfile, "profile", "", "", "Use a specific auth profile for this command (see 'vandu auth list')");

  // A command added here gets the background checks and an API client by default. One that has to
  // work without them must also be listed in skipsBackgroundChecks or skipsClientSetup.
  root->addCommands({
      newLoginCmd(),
      newLogoutCmd(),
      newVersionCmd(),
      newAuthCmd(),
      newInstanceCmd(),
      newUsersCmd(),
      newWaitlistCmd(),
      newAlertsCmd(),
      newConfirmCmd(),
      newAPIKeysCmd(),
      newProvisionCmd(),
      newFeedbackCmd(),
      newPromptsCmd(),
      newHealthCmd(),
      newStatusCmd(),
      newCompletionCmd(),
      newHelpJSONCmd(),
      newUpdateCmd(),
      newBrandCmd(),
      newDocsCmd(),
      newSetupCmd(),
      newAiRequestsCmd(),
      newAiCostsCmd(),
      newAiUsageCmd(),
      newBudgetAnalyticsCmd(),
      newFleetCmd(),
      newDailyCmd(),
      newLiveStatusCmd(),
      newEngagementMetricsCmd(),
      newFindCmd(),
      newBillingCmd(),
      newTeamCmd(),
      newReferralCmd(),
      newSubsCmd(),
      newPurchasesCmd(),
      newPaymentsCmd(),
      newRevenueHistoryCmd(),
      newInitCmd(),
      newMetricsCmd(),
      newWorkspaceCmd(),
      newGatewayCmd(),
      newGatewayCheckCmd(),
      newChatRelayCmd(),
      newChatSearchCmd(),
      newChatTailCmd(),
      newChatDispatchCmd(),
      newCompactCmd(),
      newSessionCmd(),
      newTTSCmd(),
      newSTTCmd(),
      newAiCmd(),
      newSendVoiceCmd(),
      newSendImageCmd(),
      newSendFileCmd(),
      newMagicFixCmd(),
      newLighthouseCmd(),
      newLlmsTxtCmd(),
      newGeoCmd(),
      newDocCmd(),
      newZipCmd(),
      newBrowserCmd(),
      newPDFCmd(),
      newDeckCmd(),
      newOpenClawCmd(),
      newLogCmd(),
      newAppCmd(),
      newDomainCmd(),
      newScreenshotCmd(),
      newBundleCmd(),
      newEnableCmd(),
      newConfigCmd(),
      newSSOCmd(),
      newSSHCmd(),
      newClaudeCodeCmd(),
      newSkillsCmd(),
      newProjectsCmd(),
      newClaimCmd(),
      newBootstrapCmd(),
      newReconcileCmd(),
      newHetznerCmd(),
  });
  return root;
}

// ---- Skip rules of the pre-run ------------------------------------------------------------------

bool skipsBackgroundChecks(const cli::Command& cmd) {
  // The name is compared without regard to depth, so a nested command called "log" is skipped just
  // like the top-level one. The parent test reaches one level up only: a grandchild of "browser"
  // is not covered by it.
  const std::string name = cmd.name();
  const std::string parent = parentName(cmd);
  if (oneOf(name, {"pdf", "sso", "zip", "doc", "geo", "log", "deck", "help", "skills", "update", "browser", "version",
                   "llms-txt", "help-json", "completion", "lighthouse"})) {
    return true;
  }
  // Compared by full path, so a command of the same name elsewhere in the tree would still get the
  // checks.
  if (cmd.commandPath() == "vandu magic-fix") return true;
  return oneOf(parent, {"log", "sso", "ssh", "claude-code", "skills", "doc", "llms-txt", "geo", "browser"});
}

// Commands directly under "workspace" lose the workspace check but keep the update check. The
// "workspace" command itself has the root as its parent and keeps both.
bool skipsWorkspaceCheck(const cli::Command& cmd) { return skipsBackgroundChecks(cmd) || parentName(cmd) == "workspace"; }

// Separate from skipsBackgroundChecks because the two sets differ: "login" needs no client yet
// still gets the background checks, while "doc" itself skips the checks but gets a client. A
// command listed here must not call resolveInstance, which throws when there is no resolver.
bool skipsClientSetup(const cli::Command& cmd) {
  const std::string name = cmd.name();
  const std::string parent = parentName(cmd);
  const std::string path = cmd.commandPath();
  if (oneOf(name, {"sso", "zip", "geo", "log", "docs", "help", "brand", "login", "logout", "skills", "version",
                   "llms-txt", "help-json", "completion", "lighthouse"})) {
    return true;
  }
  // "update" is matched by path here but by name in skipsBackgroundChecks, so a nested "update"
  // skips the checks and still has its client set up.
  if (path == "vandu update" || path == "vandu magic-fix") return true;
  if (oneOf(parent, {"sso", "ssh", "claude-code", "skills", "doc", "llms-txt", "geo"})) return true;
  if (parent == "browser" || oneOf(name, {"browser", "pdf", "deck"})) return true;
  // Among the direct children of "auth", "status" is the exception: it falls through to the last
  // line, which yields false, and so gets a client.
  if (parent == "auth" && name != "status") return true;
  return parent == "log";
}

// ---- Hooks --------------------------------------------------------------------------------------

void rootPreRun(cli::Command& cmd, const cli::Args&) {
  output::setNoColor(flagNoColor);
  // The profile override has to be in place before the checks start and before initClient asks
  // auth for a key and URL.
  auth::SetOverrideProfile(flagProfile);
  if (!skipsBackgroundChecks(cmd)) {
    BackgroundChecks checks = startBackgroundChecks(!skipsWorkspaceCheck(cmd));
    updateCh = std::move(checks.update);
    workspaceCh = std::move(checks.workspace);
  }
  // Tested after the checks are started, so a command without a client can still have an update
  // notice pending.
  if (skipsClientSetup(cmd)) return;
  initClient();
}

void rootPostRun(cli::Command& cmd, const cli::Args&) {
  // Under JSON output the notices are dropped, even though the checks may have been started.
  if (outputFormat() == "json") return;
  printBackgroundNotices(cmd.io(), updateCh.get(), workspaceCh.get());
}

// ---- Shared helpers -----------------------------------------------------------------------------

void initClient() {
  const base::IO& io = runContext().io;
  std::string keySource = "--api-key";
  // keySource begins as "--api-key" and keeps that label when the flag is given; otherwise
  // LoadAPIKey receives its address and can replace it with the place the key came from.
  std::string key = flagAPIKey.empty() ? auth::LoadAPIKey(&keySource) : flagAPIKey;
  std::string baseURL = flagAPIURL.empty() ? auth::LoadAPIURL() : flagAPIURL;
  // With position 0, rfind can match only at the start, which makes this a prefix test. A mismatch
  // only warns, on stderr, and set-up continues.
  if (baseURL.rfind("https://", 0) != 0) {
    io.err() << "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  }
  apiClient = api::NewClient(baseURL, key);
  apiClient->KeySource = keySource;
  apiClient->Debug = flagDebug;
  // Under -o json standard output carries one JSON document, so the trace goes to stderr.
  apiClient->DebugOut = outputFormat() == "json" ? &io.err() : &io.out();
  // Built last because it shares ownership of the client created above; made earlier, it would
  // hold the previous pointer.
  nameResolver = std::make_shared<resolve::Resolver>(apiClient);
}

// Anything other than exactly "json" becomes "table", so callers have two cases to handle and an
// unknown format raises no error here.
std::string outputFormat() { return flagOutput == "json" ? "json" : "table"; }

std::string resolveInstance(const RunContext& ctx, const std::string& nameOrID) {
  // Commands that skip client set-up must not get here.
  if (!ctx.resolver) throw Error("cannot resolve instance " + quote(nameOrID) + ": no API client was set up");
  return ctx.resolver->Resolve(nameOrID);
}

std::string resolveInstance(const std::string& nameOrID) { return resolveInstance(runContext(), nameOrID); }

void validateDateRange(const std::string& from, const std::string& to) {
  // Comparing the two empty() results is an exclusive or: it throws when exactly one date is
  // given. Past this line both are set or both are empty, so testing from alone is enough to
  // accept the case without a range.
  if (from.empty() != to.empty()) throw Error("--from and --to must be used together");
  if (from.empty()) return;
  if (!isCalendarDate(from)) throw Error(fmt::format("invalid --from date {} (expected YYYY-MM-DD)", quote(from)));
  if (!isCalendarDate(to)) throw Error(fmt::format("invalid --to date {} (expected YYYY-MM-DD)", quote(to)));
}

// Maps an error to the exit code scripts see. ConfirmationError is looked for first and wins with
// 6; then the HTTP status decides, so 403 gives 2, 404 gives 3 and 500 gives 1. An error of
// another kind gives 1, and a null pointer means success.
int exitCodeForError(const std::exception_ptr& err) {
  if (!err) return 0;
  if (findError<gate::ConfirmationError>(err)) return 6;
  if (const auto* apiErr = findError<api::APIError>(err)) {
    switch (apiErr->StatusCode) {
      case 401:
      case 403: return 2;
      case 404: return 3;
      case 422: return 4;
      default: return 1;
    }
  }
  return 1;
}

// ---- Entry --------------------------------------------------------------------------------------

namespace {

// Runs one command line. With `keep`, the command tree is handed to it instead of being freed
// when the run ends.
int runCommandLine(const std::vector<std::string>& args, base::IO io, cli::CommandPtr* keep) {
  // The run's streams become the output helpers' streams too.
  output::ScopedIO scope(io);

  // Declared outside the try block because both are needed after it. An error returned by execute
  // and one thrown during set-up end up in the same variable and share the handling below.
  std::exception_ptr err;
  cli::CommandPtr root;
  try {
    // Execute can be called repeatedly in one process, so flag values, colour setting and profile
    // override left by an earlier run are cleared before the new tree is built.
    resetGlobals();
    output::setNoColor(false);
    auth::SetOverrideProfile("");
    root = NewRootCmd();
    root->setIO(io);
    // Both calls work from the raw arguments and must precede execute, which does the parsing.
    cli::initCompleteCmd(*root, args);
    applyPreParseVisibility(*root, args);
    err = root->execute(args);
  } catch (...) {
    err = std::current_exception();
  }
  // The identity look-up, when it is still under way, is never cut off: the run ends after it.
  finishIdentityCheck();
  if (keep != nullptr) *keep = std::move(root);
  else root.reset();
  // Standard output is flushed before the error text is written, so that on a shared terminal the
  // message follows the command's own output.
  io.out().flush();
  if (!err) return 0;
  // An ExitStatus carries its own code and ends the run without a message. It has to be tested
  // before the printing below and before exitCodeForError, which does not look for it and would
  // give 1 for a plain one.
  if (const auto* status = findError<ExitStatus>(err)) return status->code();
  // The text often carries the service's words (an error body, a name): on a terminal its
  // control characters are neutralised.
  io.err() << output::OutsideTextErr(io, errorText(err)) << "\n";
  io.err().flush();
  return exitCodeForError(err);
}

}  // namespace

// Passing no keep pointer frees the command tree at the end of the call, so repeated runs do not
// accumulate trees.
int Execute(const std::vector<std::string>& args, base::IO io) { return runCommandLine(args, io, nullptr); }

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name: "vandu daily -o json" becomes {"daily", "-o",
  // "json"}.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The process's own IO: standard streams, terminals and colour decided from the environment.
  const base::IO io = output::io();
  // The process's command tree lives until the process ends, which gives its memory back whole.
  // Freeing it block by block writes to each of its pages; after a fork (the PDF reader's) every
  // one of those writes is a page fault, which made up a sixth of a small document's run.
  static auto* const tree = new cli::CommandPtr;
  const int code = runCommandLine(args, io, tree);
  // A background check still under way is abandoned: the process ends now, without the exit
  // handlers and destructors that could wait on what its thread holds.
  if (runningBackgroundChecks() > 0) {
    // std::_Exit does not flush buffers, so the run's streams are flushed by hand first, then the
    // C stdio ones; otherwise buffered output could be lost.
    io.out().flush();
    io.err().flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace vandu::commands
