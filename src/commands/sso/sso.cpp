// `vandu sso`: the instance side of dashboard single sign-on. `verify` checks and spends one
// ticket for the dashboard server, `mint` makes a ticket on the instance, `set-secret` stores the
// signing secret, `sweep` clears old nonce markers and short links, `test` is the preflight.
#include <fmt/format.h>

#include <iterator>
#include <memory>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/sso/sso_test.hpp"
#include "sso/sso.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Flag values of verify. Both are required, yet default to empty and are checked in runSSOVerify,
// so a flag left out and a flag given as "" end in the same error.
struct VerifyOptions {
  std::string token;
  std::string audience;
};

cli::CommandPtr newSSOVerifyCmd();
cli::CommandPtr newSSOMintCmd();
cli::CommandPtr newSSOSetSecretCmd();
cli::CommandPtr newSSOSweepCmd();
void runSSOVerify(const RunContext& ctx, const VerifyOptions& opts);
void runSSOMint(const RunContext& ctx, const sso::SSOMintOptions& opts);
void runSSOSetSecret(const RunContext& ctx, const std::string& arg);
void runSSOSweep(const RunContext& ctx);
// Reads the context's clock, so minting, verifying and sweeping judge ticket times and ages by the
// same source.
base::Time ssoNow(const RunContext& ctx) { return base::fromTimePoint(ctx.clock.wallNow()); }

}  // namespace

// Gathers the five subcommands. Four are built in the unnamed namespace of this source;
// newSSOTestCmd comes from commands/sso/sso_test.hpp.
cli::CommandPtr newSSOCmd() {
  auto cmd = cli::Command::make({
      .use = "sso",
      .short_ = "Dashboard single sign-on: verify tickets, manage the secret, sweep nonces",
      .long_ = "Verify dashboard single-sign-on tickets minted by the service, write the per-instance\n"
               "signing secret, and sweep stale replay-protection nonces.\n\n"
               "All state lives under ~/.vandu/ (sso-secret, sso-nonces/, sso-shortlinks/); every\n"
               "mint, verify and secret write is logged to /tmp/sso.log.",
  });
  cmd->addCommands({newSSOVerifyCmd(), newSSOMintCmd(), newSSOSetSecretCmd(), newSSOSweepCmd(), newSSOTestCmd()});
  return cmd;
}

namespace {

cli::CommandPtr newSSOVerifyCmd() {
  auto opts = std::make_shared<VerifyOptions>();
  auto cmd = cli::Command::make({
      .use = "verify",
      .short_ = "Verify a single-sign-on ticket minted by the service",
      .long_ = "Verify a single-sign-on ticket (an HS256 JWT signed with ~/.vandu/sso-secret) and spend it.\n\n"
               "The signing method is pinned to HS256. The issuer must be the service, the audience must\n"
               "hold --audience, which must be one of this instance's own host names (its domain or a\n"
               "registered custom domain). Times allow 5 s of clock skew. The ticket's nonce (jti) is\n"
               "recorded in ~/.vandu/sso-nonces/, so every ticket works once.\n\n"
               "On success prints {\"instance_id\",\"user_id\",\"username\"} as one JSON line and exits 0;\n"
               "otherwise exits 1 with a human-readable reason on stderr.",
      .args = cli::NoArgs(),
      .run = [opts](cli::Command&, const cli::Args&) { runSSOVerify(runContext(), *opts); },
  });
  cmd->flags().stringVar(&opts->token, "token", "", "", "JWT ticket to verify (\"-\" reads it from standard input)");
  cmd->flags().stringVar(&opts->audience, "audience", "", "", "Expected audience (the instance hostname)");
  return cmd;
}

// Standard output receives nothing but the identity line, and only once verification has returned.
// A failure leaves by exception before the write, so the calling server never reads an identity
// for a rejected ticket.
void runSSOVerify(const RunContext& ctx, const VerifyOptions& opts) {
  std::string token = opts.token;
  if (token == "-") {
    // The dashboard passes the ticket this way: a command line is visible to every account.
    std::getline(ctx.io.in(), token);
    // getline takes the first line only and drops its newline; trimming also removes a carriage
    // return or stray spaces that would otherwise count as part of the token. Empty input leaves
    // an empty token and ends in the "--token is required" error below.
    token = std::string(base::trimSpace(token));
  }
  // Both checks run before verifySSOTicket because a successful verification spends the ticket: an
  // incomplete call must not use it up.
  if (token.empty()) throw Error("--token is required");
  if (opts.audience.empty()) throw Error("--audience is required");
  sso::SSOIdentity identity = sso::verifySSOTicket(token, opts.audience, ssoNow(ctx));
  ctx.io.out() << base::toJSONText(identity) << '\n' << std::flush;
}

cli::CommandPtr newSSOMintCmd() {
  auto opts = std::make_shared<sso::SSOMintOptions>();
  // The lifetime is bound to an int of its own and copied into the options when the action runs.
  // The 600 here and the default in the intVar call below belong together; change both, along with
  // the "10 minutes" in the help text.
  auto ttl = std::make_shared<int>(600);
  auto cmd = cli::Command::make({
      .use = "mint",
      .short_ = "Mint a single-use SSO ticket signed with ~/.vandu/sso-secret",
      .long_ = "Mint a single-use SSO ticket signed with ~/.vandu/sso-secret and print it.\n\n"
               "Output forms:\n"
               "  default   the full consume URL https://<audience>/_sso/consume?t=<jwt>&return=<path>\n"
               "  --bare    only the JWT\n"
               "  --short   a short https://<audience>/_sso/s/<id> link; the ticket is stored locally\n\n"
               "Tickets live 10 minutes by default (--ttl) and work once: the dashboard spends the\n"
               "ticket's nonce under ~/.vandu/sso-nonces/ on first use. Use --short for links posted\n"
               "into chat: agents that retype the long URL tend to cut the token.",
      .example = "  vandu sso mint --audience mybox.instances.vandu.example --return /apps/notes/ --short",
      .args = cli::NoArgs(),
      .run = [opts, ttl](cli::Command&, const cli::Args&) {
        // Works on a copy, so filling in the lifetime leaves the shared object that the flags are
        // bound to as the parser set it.
        sso::SSOMintOptions o = *opts;
        o.ttlSeconds = *ttl;
        runSSOMint(runContext(), o);
      },
  });
  cmd->flags().stringVar(&opts->audience, "audience", "", "",
                         "Instance hostname the ticket is for (required), e.g. mybox.instances.vandu.example");
  cmd->flags().stringVar(&opts->username, "username", "", "vandu-user", "Username to embed in the ticket");
  cmd->flags().intVar(ttl.get(), "ttl", "", 600, "Ticket lifetime in seconds");
  cmd->flags().stringVar(&opts->returnPath, "return", "", "", "Path to redirect to after consume (default /)");
  cmd->flags().boolVar(&opts->bare, "bare", "", false, "Print only the JWT, not the full URL");
  cmd->flags().boolVar(&opts->shortLink, "short", "", false,
                       "Store the ticket locally and print a short /_sso/s/<id> URL (truncation-proof for chat)");
  return cmd;
}

// mintSSOTicket returns the finished text, be it full URL, bare JWT or short link as chosen by
// `bare` and `shortLink`, so all this does is print it as one line. The time passed in is the
// context's, the same source runSSOVerify uses.
void runSSOMint(const RunContext& ctx, const sso::SSOMintOptions& opts) {
  ctx.io.out() << sso::mintSSOTicket(opts, ssoNow(ctx)) << '\n' << std::flush;
}

cli::CommandPtr newSSOSetSecretCmd() {
  return cli::Command::make({
      .use = "set-secret <hex>",
      .short_ = "Write the per-instance SSO secret to ~/.vandu/sso-secret",
      .long_ = "Write the per-instance SSO secret to ~/.vandu/sso-secret (at least 32 characters).\n\n"
               "The file is written with mode 0600 through a temporary file and a rename, so the\n"
               "command is idempotent and never leaves a partial secret. Pass \"-\" to read the\n"
               "secret from standard input, which keeps it out of the process list.",
      .example = "  printf '%s' \"$SECRET\" | vandu sso set-secret -",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runSSOSetSecret(runContext(), args[0]); },
  });
}

// Writes the secret and prints nothing on success, so a caller goes by the exit status. The
// argument "-" switches to standard input; any other text is taken as the secret itself.
void runSSOSetSecret(const RunContext& ctx, const std::string& arg) {
  std::string value = arg;
  if (arg == "-") {
    std::istream& in = ctx.io.in();
    // Reads up to end of file, unlike verify, which takes one line. The writer therefore has to
    // close its end before the command goes on.
    value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Trimmed before the length check, so a newline added by `echo` neither ends up in the stored
  // secret nor helps it reach the minimum: with the minimum of 32 that the message names, 31
  // characters plus a newline are refused, 32 plus a newline are accepted.
  const std::string secret(base::trimSpace(value));
  // Has to precede the write: a value that is too short is refused while the secret already stored
  // is still untouched.
  if (secret.size() < sso::ssoSecretMinLength) throw Error("secret too short (expected at least 32 hex chars)");
  sso::writeSSOSecret(secret);
}

cli::CommandPtr newSSOSweepCmd() {
  return cli::Command::make({
      .use = "sweep",
      .short_ = "Delete nonce markers and short-links older than 1 hour",
      .long_ = "Delete nonce markers and short-links older than 1 hour.\n\n"
               "A nonce marker of a ticket that has not expired yet is kept until it has, so a\n"
               "long-lived ticket cannot be used twice. The hourly systemd timer runs this command.",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) { runSSOSweep(runContext()); },
  });
}

// Clears both stores and reports both counts, zeros included, so each completed run prints one
// line.
void runSSOSweep(const RunContext& ctx) {
  // One reading of the clock serves both sweeps, so they share a cut-off: a run at 12:00 measures
  // nonce markers and short links alike against 11:00, however long the first sweep takes.
  const base::Time now = ssoNow(ctx);
  // The hour is a minimum age and not the whole rule: a marker whose ticket is still valid stays,
  // since deleting it would let that ticket be used again. A ticket minted with `--ttl 7200` thus
  // needs its marker beyond the first hour.
  const int nonces = sso::sweepSSONonces(std::chrono::hours(1), now);
  const int links = sso::sweepSSOShortlinks(std::chrono::hours(1), now);
  ctx.io.out() << fmt::format("removed {} expired nonce(s), {} expired short-link(s)\n", nonces, links)
               << std::flush;
}

}  // namespace

}  // namespace vandu::commands
