// `vandu app ai`: per-app AI tokens. The service mints a token scoped to one app; the tool keeps
// it in ~/.vandu/apps/<app>/ai.json, puts it into the app's page as a meta tag and asks the
// dashboard server to reload, whose AI proxy then accepts it for that app.
#include <cmath>

#include <fmt/format.h>

#include "api/app_ai_tokens.hpp"
#include "api/instances.hpp"
#include "apps/app_ai.hpp"
#include "apps/app_name.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "gate/approval.hpp"
#include "identity/files.hpp"
#include "output/json.hpp"
#include "output/output.hpp"

namespace vandu::commands {

using cli::ExactArgs;
using cli::MaximumNArgs;

namespace {

// Each command of this group builds its option holder and a run lambda, which opens a RunContext
// and hands over to the matching run function. Those functions take the API client, resolve the
// one instance to work on and then talk to the service. Generate and regenerate check the token
// they get back, save it to ai.json, update the page's meta tag and reload the proxy, in that
// order. Deactivate revokes at the service first and clears the local copies afterwards. List and
// show change nothing, neither at the service nor on disk.
struct GenerateOptions {
  bool isPublic = false;
  // Euros as typed. Zero or below means no value is sent for this cap, because centsFromEur then
  // returns nothing.
  double dailyCapEur = 0;
  double monthlyBudgetEur = 0;
  // Copied into the request when above 0; otherwise the request field keeps its initial value.
  int rateLimitPerHour = 0;
  std::string name;
  // Skips the confirmation, which is asked for public tokens alone, so the flag has no effect on a
  // private one.
  bool yes = false;
};

// Selects what deactivate revokes. With both fields at their defaults a single active token is
// revoked, while several are refused until the caller is more specific.
struct DeactivateOptions {
  // Empty matches every active token. When set it still filters if `all` is given too.
  std::string id;
  // Lifts the refusal to revoke more than one token in a run; it does not widen the selection
  // itself.
  bool all = false;
};

// Declared ahead of their definitions because the command builders that call them come earlier in
// the file.
void runAppAiGenerate(RunContext& ctx, const std::string& app, const GenerateOptions& opts);
void runAppAiDeactivate(RunContext& ctx, const std::string& app, const DeactivateOptions& opts);
void runAppAiRegenerate(RunContext& ctx, const std::string& app);
void runAppAiList(RunContext& ctx, const std::string& app);
void runAppAiShow(RunContext& ctx, const std::string& app, bool reveal);

// Needed before newAppAiCmd, which sits outside the unnamed namespace and registers these builders
// ahead of their bodies.
cli::CommandPtr newAppAiGenerateCmd();
cli::CommandPtr newAppAiDeactivateCmd();
cli::CommandPtr newAppAiRegenerateCmd();
cli::CommandPtr newAppAiStatusCmd();
cli::CommandPtr newAppAiShowCmd();

}  // namespace

// Creates the parent command, which has no run function of its own, and attaches one subcommand
// per operation. A new subcommand has to be added here to be reachable under `ai`.
cli::CommandPtr newAppAiCmd() {
  auto cmd = cli::Command::make({
      .use = "ai",
      .short_ = "Manage per-app AI access tokens",
      .long_ = "Generate, list, revoke, and rotate AI access tokens for individual apps.\n\n"
               "Each token is scoped to one app and is enforced by Rails: per-token daily\n"
               "and monthly spend caps + a per-IP rate limit on the VM proxy. The plaintext\n"
               "token is shown ONCE on generate/regenerate; subsequent reads return only\n"
               "the prefix. The persistent home is ~/.vandu/apps/<app>/ai.json (mode 0600).",
  });
  cmd->addCommand(newAppAiGenerateCmd());
  cmd->addCommand(newAppAiDeactivateCmd());
  cmd->addCommand(newAppAiRegenerateCmd());
  cmd->addCommand(newAppAiListCmd());
  cmd->addCommand(newAppAiStatusCmd());
  cmd->addCommand(newAppAiShowCmd());
  cmd->addCommand(newAppAiDiagnoseCmd());
  return cmd;
}

// Shares runAppAiList with the status command, so a change to the listing shows up in both. A
// missing argument becomes an empty app name.
cli::CommandPtr newAppAiListCmd() {
  return cli::Command::make({
      .use = "list [<app>]",
      .short_ = "List AI tokens",
      .args = MaximumNArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppAiList(ctx, args.empty() ? "" : args[0]);
      },
  });
}

// ---- Shared helpers ---------------------------------------------------------------------------

api::Client& apiClientOrDie(RunContext& ctx) {
  // Turns a missing login into a readable error instead of a null dereference. The run functions
  // call this before anything that needs the service, and the returned reference borrows the
  // client held by ctx.
  if (ctx.client == nullptr) throw Error("not authenticated — run `vandu login` first");
  return *ctx.client;
}

// The instance the tokens belong to: the only one the key sees, or, when the key sees several
// (an admin's or a team's key), the one ~/.vandu/instance-id names: this machine.
std::string resolveSingleInstance(api::Client& client, const std::string& home) {
  // The list decides first: with exactly one instance its ID is used and the local identity file
  // is not consulted.
  auto list = api::ListInstances(client, "", 0, false);
  if (list.empty()) throw Error("no instance found for this API key (is the VM claimed?)");
  if (list.size() > 1) {
    // Several instances are visible, so the machine's own ID breaks the tie. An empty home or an
    // empty ID falls through to the error below, which reports how many instances were found.
    if (std::string own = identity::readIdentityFileAt(home, identity::kInstanceIDFile); !home.empty() && !own.empty()) {
      return own;
    }
    throw Error(fmt::format("expected 1 instance, got {} — admin keys can't disambiguate which one to target", list.size()));
  }
  return list.front().ID;
}

namespace {

// Why a token from the service is refused. The token itself is not shown: it is the service's
// text, and it failed the check that keeps control characters and markup out.
std::string malformedTokenText() {
  return fmt::format("the service returned a malformed token (expected \"{}\" followed by letters, digits, '-' or '_')",
                     buildinfo::AppAiTokenPrefix);
}

// The integer part of 100 × euros when above 0; nothing otherwise (the service's default).
std::optional<std::int64_t> centsFromEur(double eur) {
  // Written as a negated comparison so that NaN, which compares false with everything, is treated
  // like 0 and negative amounts.
  if (!(eur > 0)) return std::nullopt;
  // Rounds down, so a cap does not end up above the amount typed: 12.5 gives 1250 cents and 12.349
  // gives 1234.
  return static_cast<std::int64_t>(std::floor(eur * 100));
}

// ---- generate ---------------------------------------------------------------------------------

cli::CommandPtr newAppAiGenerateCmd() {
  // Shared ownership keeps the options alive after this builder returns. The flags write through
  // raw pointers into the object, and the copy captured by the run lambda holds it for as long as
  // the command exists.
  auto opts = std::make_shared<GenerateOptions>();
  auto cmd = cli::Command::make({
      .use = "generate <app>",
      .short_ = "Mint a new AI token for an app",
      .long_ = "Mint a new AI token, persist it at ~/.vandu/apps/<app>/ai.json (mode 0600),\n"
               "inject <meta name=\"vandu-ai-token\"> into the app's index.html, and reload\n"
               "the dashboard proxy so the new config takes effect within seconds.\n\n"
               "Refuses if an active token already exists for this app. Use\n"
               "`vandu app ai regenerate` to rotate instead.\n\n"
               "--public allows anonymous internet traffic to call the AI proxy. Strongly\n"
               "recommended to pair with --monthly-budget-eur to cap worst-case spend\n"
               "from a scraper or accidental virality.",
      .args = ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppAiGenerate(ctx, args[0], *opts);
      },
  });
  auto& f = cmd->flags();
  f.boolVar(&opts->isPublic, "public", "", false, "allow anonymous access (no Vandu login required)");
  f.float64Var(&opts->dailyCapEur, "daily-cap-eur", "", 0, "max EUR per UTC day (0 = no daily cap)");
  f.float64Var(&opts->monthlyBudgetEur, "monthly-budget-eur", "", 0, "max EUR per calendar month (0 = no monthly cap)");
  f.intVar(&opts->rateLimitPerHour, "rate-limit-per-hour", "", 0,
           "override per-IP rate limit (0 = default: 60 private / 20 public)");
  f.stringVar(&opts->name, "name", "", "", "optional human label for `vandu app ai list`");
  f.boolVar(&opts->yes, "yes", "", false, "skip the --public confirmation prompt");
  return cmd;
}

// Mints at the service first and writes locally second, so each later failure has to tell the user
// what state the token is in. A failed save is an error, while a failed page edit is a warning and
// the run goes on.
void runAppAiGenerate(RunContext& ctx, const std::string& app, const GenerateOptions& opts) {
  apps::validateAppName(app);
  // Short-circuits from left to right: a private token or --yes asks nothing. The question comes
  // before any service call, so declining leaves nothing minted.
  if (opts.isPublic && !opts.yes && !gate::confirmDanger(ctx.io, apps::buildPublicTokenBanner(opts.monthlyBudgetEur), ctx.json)) {
    throw Error("aborted");
  }
  api::Client& client = apiClientOrDie(ctx);
  std::string instanceID = resolveSingleInstance(client, ctx.home);

  api::CreateAppAiTokenRequest req;
  req.AppName = app;
  req.Public = opts.isPublic;
  // Stays empty for a flag left at 0, which is different from sending a cap of zero cents.
  req.DailyCapCents = centsFromEur(opts.dailyCapEur);
  req.MonthlyBudgetCents = centsFromEur(opts.monthlyBudgetEur);
  if (opts.rateLimitPerHour > 0) req.RateLimitPerHour = opts.rateLimitPerHour;
  req.Name = opts.name;
  api::AppAiToken token = api::CreateAppAiToken(client, instanceID, req);
  // Tested apart from the format check so that a missing token gets its own message.
  if (token.Token.empty()) throw Error("server returned no plaintext token (this should never happen on a fresh mint)");
  // Must run before the token is written anywhere, because it is about to be placed in ai.json and
  // in the app's HTML. The token is already minted at this point, hence the hint to revoke it.
  if (!apps::isAppAiToken(token.Token)) {
    throw Error(fmt::format("{}; nothing was written — revoke it with `vandu app ai deactivate {}`", malformedTokenText(), app));
  }

  std::string home = ctx.requireHome();
  try {
    // Saved before the page is touched: if this fails, the run ends with the page unchanged and
    // the proxy not reloaded.
    apps::writeAppAiJSON(home, app, token);
  } catch (const std::exception& e) {
    throw Error(fmt::format("token minted but failed to persist locally: {} (run `vandu app ai show {} --reveal` to recover)",
                            e.what(), app),
                std::current_exception());
  }
  try {
    apps::injectMetaTag(home, app, token.Token);
  } catch (const std::exception& e) {
    ctx.io.err() << fmt::format("Warning: meta tag injection failed: {}\n", e.what())
                 << "The token is minted and saved — re-run `vandu app ai generate` or inject by hand.\n";
  }
  // Comes after both writes, so the reload happens when the new files are in place. It also runs
  // when the tag could not be injected, since ai.json has been saved by then.
  apps::reloadDashboardProxy();

  // JSON goes out through PrintJSON and ends the command here; the summary for people below goes
  // to standard error.
  if (ctx.json) {
    output::PrintJSON(ctx.io, token);
    return;
  }
  auto& err = ctx.io.err();
  err << fmt::format("AI enabled for {}\n", app);
  err << fmt::format("  token: {} (saved to ~/.vandu/apps/{}/ai.json)\n", output::OutsideTextErr(ctx.io, token.Token), app);
  if (token.Public) err << "  public: yes (anyone on the internet can call this token)\n";
  // The caps and the rate limit are read from the service's answer rather than from the flags, so
  // values it filled in are shown too. 1250 cents prints as €12.50, and an absent cap prints no
  // line.
  if (token.DailyCapCents) err << fmt::format("  daily cap: €{:.2f}\n", static_cast<double>(*token.DailyCapCents) / 100);
  if (token.MonthlyBudgetCents) {
    err << fmt::format("  monthly budget: €{:.2f}\n", static_cast<double>(*token.MonthlyBudgetCents) / 100);
  }
  err << fmt::format("  rate limit: {}/hour\n", token.RateLimitPerHour);
}

// ---- deactivate -------------------------------------------------------------------------------

cli::CommandPtr newAppAiDeactivateCmd() {
  // Held by shared_ptr for the same reason as in newAppAiGenerateCmd: flag storage and run lambda
  // refer to one object that must outlive this function.
  auto opts = std::make_shared<DeactivateOptions>();
  auto cmd = cli::Command::make({
      .use = "deactivate <app>",
      .short_ = "Revoke the active token for an app",
      .long_ = "Revokes the active AI token for the app, deletes the on-disk ai.json,\n"
               "strips the meta tag from the app's HTML, and reloads the dashboard proxy.\n"
               "Within ~30s the revoked token returns 401 on every AI call.",
      .args = ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppAiDeactivate(ctx, args[0], *opts);
      },
  });
  cmd->flags().stringVar(&opts->id, "id", "", "", "revoke a specific token id (default: all active)");
  cmd->flags().boolVar(&opts->all, "all", "", false, "revoke every active token for this app");
  return cmd;
}

// Collects the active tokens that match, refuses an ambiguous selection, revokes them one by one
// and then cleans up the local copies. The local steps swallow their errors, because the token is
// dead at the service by then.
void runAppAiDeactivate(RunContext& ctx, const std::string& app, const DeactivateOptions& opts) {
  api::Client& client = apiClientOrDie(ctx);
  std::string instanceID = resolveSingleInstance(client, ctx.home);
  std::vector<api::AppAiToken> targets;
  for (auto& t : api::ListAppAiTokens(client, instanceID, app)) {
    // Revoked tokens are left out, so naming the id of one that is already revoked ends in the "no
    // active token" message below.
    if (!t.Revoked && (opts.id.empty() || t.ID == opts.id)) targets.push_back(std::move(t));
  }
  // Nothing to revoke counts as success: the command returns without an error and leaves the local
  // files and the proxy alone.
  if (targets.empty()) {
    ctx.io.err() << fmt::format("No active AI token for {}.\n", app);
    return;
  }
  // Checked before the first revocation, so a refused run has changed nothing.
  if (targets.size() > 1 && !opts.all) {
    throw Error(fmt::format("found {} active tokens for {}; pass --id <token-id> or --all", targets.size(), app));
  }
  for (const auto& t : targets) {
    try {
      // The first failure stops the loop. Tokens revoked before it stay revoked, and their lines
      // have been printed already, so the user can tell how far the run got.
      api::DeleteAppAiToken(client, instanceID, t.ID);
    } catch (const std::exception& e) {
      throw Error(fmt::format("revoke {} failed: {}", t.ID, e.what()), std::current_exception());
    }
    ctx.io.err() << fmt::format("Revoked {} ({})\n", output::OutsideTextErr(ctx.io, t.TokenPrefix),
                                output::OutsideTextErr(ctx.io, t.ID));
  }
  // Reached when every target has been revoked; an error in the loop leaves ai.json and the page
  // as they were.
  std::string home = ctx.requireHome();
  try {
    apps::removeAppAiJSON(home, app);
  } catch (const std::exception&) {
    // already gone, or not removable: the revocation at the service is what counts
  }
  try {
    apps::stripMetaTag(home, app);
  } catch (const std::exception&) {
    // the page keeps a revoked token, which the proxy refuses
  }
  // Runs even if the two local steps failed, since their exceptions are caught above.
  apps::reloadDashboardProxy();
}

// ---- regenerate -------------------------------------------------------------------------------

cli::CommandPtr newAppAiRegenerateCmd() {
  return cli::Command::make({
      .use = "regenerate <app>",
      .short_ = "Rotate the active token for an app",
      .long_ = "Atomically revokes the active token and mints a new one with the same\n"
               "settings. Use after a suspected leak.",
      .args = ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppAiRegenerate(ctx, args[0]);
      },
  });
}

// Rotates the first token in the service's list that is not revoked. The order after that matters:
// the new token is checked, then saved, then put into the page, and the proxy is reloaded last.
void runAppAiRegenerate(RunContext& ctx, const std::string& app) {
  // The name becomes a folder under ~/.vandu/apps and ~/apps, as in generate.
  apps::validateAppName(app);
  api::Client& client = apiClientOrDie(ctx);
  std::string instanceID = resolveSingleInstance(client, ctx.home);
  std::optional<api::AppAiToken> old;
  for (auto& t : api::ListAppAiTokens(client, instanceID, app)) {
    if (!t.Revoked) {
      // Moved out of the list because `old` is needed after the loop, for its ID in the request
      // and for its prefix in the closing line.
      old = std::move(t);
      break;
    }
  }
  // Stops before the rotation request, so an app whose tokens are all revoked gets no new one this
  // way.
  if (!old) throw Error(fmt::format("no active AI token to rotate for {} — use `vandu app ai generate` first", app));
  api::AppAiToken fresh = api::RegenerateAppAiToken(client, instanceID, old->ID, {});
  // Guards the same two places as in generate, ai.json and the page; here the way out is another
  // rotation.
  if (!apps::isAppAiToken(fresh.Token)) {
    throw Error(fmt::format("{}; nothing was written — rotate again with `vandu app ai regenerate {}`", malformedTokenText(), app));
  }
  std::string home = ctx.requireHome();
  try {
    apps::writeAppAiJSON(home, app, fresh);
  } catch (const std::exception& e) {
    // The service has revoked the old token already and keeps no plaintext copy of the new one:
    // this is its only chance to be seen.
    ctx.io.err() << fmt::format("New token for {} (save it now; it could not be written to ai.json): {}\n", app,
                                output::OutsideTextErr(ctx.io, fresh.Token));
    throw Error(fmt::format("rotated but failed to persist: {}", e.what()), std::current_exception());
  }
  try {
    // A failure is reported but does not end the run: the new token is in ai.json and the proxy
    // still has to pick it up.
    apps::replaceMetaTag(home, app, fresh.Token);
  } catch (const std::exception& e) {
    ctx.io.err() << fmt::format("Warning: meta tag re-injection failed: {}\n", e.what());
  }
  apps::reloadDashboardProxy();
  if (ctx.json) {
    output::PrintJSON(ctx.io, fresh);
    return;
  }
  // Shows both prefixes and not the token itself; the plaintext is in ai.json.
  ctx.io.err() << fmt::format("Rotated {} → {}\n", output::OutsideTextErr(ctx.io, old->TokenPrefix),
                              output::OutsideTextErr(ctx.io, fresh.TokenPrefix));
}

// ---- list / status ----------------------------------------------------------------------------

cli::CommandPtr newAppAiStatusCmd() {
  // Has no logic of its own: it passes the same arguments to runAppAiList as the list command
  // does.
  return cli::Command::make({
      .use = "status [<app>]",
      .short_ = "Short status summary (alias for list)",
      .args = MaximumNArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppAiList(ctx, args.empty() ? "" : args[0]);
      },
  });
}

// Shows revoked tokens as well as active ones, as the STATUS column tells. The table goes to
// standard output, the notice about an empty list to standard error.
void runAppAiList(RunContext& ctx, const std::string& app) {
  api::Client& client = apiClientOrDie(ctx);
  std::string instanceID = resolveSingleInstance(client, ctx.home);
  auto tokens = api::ListAppAiTokens(client, instanceID, app);
  // Handled before the empty check, so scripts get a JSON document even when there are no tokens.
  if (ctx.json) {
    output::PrintJSON(ctx.io, api::listResponse{tokens});
    return;
  }
  if (tokens.empty()) {
    ctx.io.err() << "No AI tokens.\n";
    return;
  }
  auto& out = ctx.io.out();
  out << fmt::format("{:<20} {:<13} {:<7} {:<6} {:<15} {}\n", "APP", "PREFIX", "STATUS", "PUBLIC", "SPEND TODAY", "CREATED");
  for (const auto& t : tokens) {
    // The literal € takes one column and the amount 14, which together match the 15 columns of the
    // SPEND TODAY heading; change both widths together. 1234 cents prints as €12.34.
    out << fmt::format("{:<20} {:<13} {:<7} {:<6} €{:<14.2f} {}\n", output::OutsideText(ctx.io, t.AppName),
                       output::OutsideText(ctx.io, t.TokenPrefix), t.Revoked ? "revoked" : "active",
                       t.Public ? "yes" : "no", static_cast<double>(t.DailySpendCents) / 100,
                       output::OutsideText(ctx.io, t.CreatedAt));
  }
}

// ---- show -------------------------------------------------------------------------------------

cli::CommandPtr newAppAiShowCmd() {
  // A shared bool, since the flag stores into it and the run lambda reads it after this function
  // has returned.
  auto reveal = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "show <app>",
      .short_ = "Show token metadata; with --reveal, print the plaintext from ai.json",
      .args = ExactArgs(1),
      .run = [reveal](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppAiShow(ctx, args[0], *reveal);
      },
  });
  cmd->flags().boolVar(reveal.get(), "reveal", "", false, "print plaintext token from local ai.json");
  return cmd;
}

// Asks the service first even with --reveal: an app without tokens there ends with the notice and
// its local file is not read.
void runAppAiShow(RunContext& ctx, const std::string& app, bool reveal) {
  api::Client& client = apiClientOrDie(ctx);
  std::string instanceID = resolveSingleInstance(client, ctx.home);
  auto tokens = api::ListAppAiTokens(client, instanceID, app);
  if (tokens.empty()) {
    ctx.io.err() << fmt::format("No AI tokens for {}.\n", app);
    return;
  }
  // Takes precedence over JSON output, so --reveal prints the file even when both are requested.
  if (reveal) {
    std::string path = apps::appAiJSONPath(ctx.requireHome(), app);
    std::string text;
    try {
      text = base::readFile(path);
    } catch (const std::exception& e) {
      throw Error(fmt::format("ai.json not readable at {}: {}", path, e.what()), std::current_exception());
    }
    // Writes the whole file as it was read, not just the token field.
    ctx.io.out() << text;
    return;
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, api::listResponse{tokens});
    return;
  }
  // One line per token, revoked ones included, on standard error.
  for (const auto& t : tokens) {
    ctx.io.err() << fmt::format("{}  {}  status={} public={} rate={}/h\n", output::OutsideTextErr(ctx.io, t.AppName),
                                output::OutsideTextErr(ctx.io, t.TokenPrefix),
                                t.Revoked ? "revoked" : "active", t.Public ? "true" : "false", t.RateLimitPerHour);
  }
}

}  // namespace

}  // namespace vandu::commands
