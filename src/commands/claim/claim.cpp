// `vandu claim apply` and `vandu claim pull`: the hand-over of a pool machine from a signed
// manifest (lifecycle/claim_apply.hpp, lifecycle/claim_pull.hpp).
#include "commands/claim/claim.hpp"

#include <exception>
#include <memory>

#include "auth/credentials.hpp"
#include "commands/commands.hpp"
#include "lifecycle/claim_pull.hpp"

namespace vandu::commands {

namespace {

// Flag values of `claim apply`. They are filled while the command line is parsed and read when the
// command runs, so they must outlive the function that registers the flags.
struct applyOptions {
  std::string manifest;
  bool dryRun = false;
  bool noCallback = false;
};

// Builds `claim apply`. The flags write through plain pointers into `opts`, and the run closure's
// shared_ptr copy keeps that struct alive after this function returns; a local struct would leave
// the pointers dangling.
cli::CommandPtr newClaimApplyCmd() {
  auto opts = std::make_shared<applyOptions>();
  auto cmd = cli::Command::make({
      .use = "apply",
      .short_ = "Apply a claim manifest in one atomic operation",
      .long_ = "Apply a signed claim manifest to this VM in one run:\n"
               "\n"
               "  1. Verify the manifest's signature and check its version (v1 and v2 are supported).\n"
               "  2. Stop here (no-op) when its hash matches the last applied manifest.\n"
               "  3. Stage every identity file under ~/.vandu/.claim-staged, sync it and rename it into place.\n"
               "  4. Merge the gateway token, the provider key and the base URL into openclaw.json.\n"
               "  5. Make one gateway transition: start a stopped gateway, reload a running one, or leave\n"
               "     the restart to OpenClaw's file watcher.\n"
               "  6. Record the manifest hash in ~/.vandu/.claim-applied-hash.\n"
               "  7. Report readiness to the service (POST /api/v1/instances/<id>/ready).\n"
               "  8. Keep a phase log under ~/.vandu/logs/.\n"
               "\n"
               "The output is a single JSON object with the duration of every step.",
      .args = cli::NoArgs(),
      .run = [opts](cli::Command&, const cli::Args&) {
        // The context is built when the command runs, not while the command tree is put together,
        // so building the tree needs no home folder. It stays a named local because the claim
        // environment points into it.
        RunContext ctx = runContext();
        runClaimApply(ctx, opts->manifest, opts->dryRun, opts->noCallback);
      },
  });
  cmd->flags().stringVar(&opts->manifest, "manifest", "", "", "Path to manifest JSON file (required)").required = true;
  cmd->flags().boolVar(&opts->dryRun, "dry-run", "", false, "Print what would be applied without writing");
  cmd->flags().boolVar(&opts->noCallback, "no-callback", "", false,
                       "Skip the VM→Rails /ready callback (useful for local testing)");
  return cmd;
}

// Builds `claim pull`. Its single flag value lives in a shared bool for the same lifetime reason
// as in `claim apply`; no manifest path is taken, since the manifest comes from the service.
cli::CommandPtr newClaimPullCmd() {
  auto noCallback = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "pull",
      .short_ = "Pull the current claim manifest from the service and apply it if it changed",
      .long_ = "Fetch this VM's current claim manifest from the service and apply it when it changed.\n"
               "\n"
               "The request carries the hash of the last applied manifest (If-None-Match), so an\n"
               "unchanged manifest is answered 304 and the command prints {\"applied\": false, \"reason\":\n"
               "\"etag_match\"}. A new manifest is saved to /tmp/claim-manifest.jwt (0600) and applied as\n"
               "`vandu claim apply` would.\n"
               "\n"
               "The command succeeds after an applied or unchanged manifest and fails on a network,\n"
               "signature or apply failure. The claim-pull timer runs it every minute.",
      .args = cli::NoArgs(),
      .run = [noCallback](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        lifecycle::ClaimPullOptions options;
        // Read here, after parsing; copying the value while the command is being built would
        // freeze the default false.
        options.noCallback = *noCallback;
        lifecycle::runClaimPull(claimEnv(ctx), options);
      },
  });
  cmd->flags().boolVar(noCallback.get(), "no-callback", "", false, "Skip the VM→Rails /ready callback after apply");
  return cmd;
}

}  // namespace

// The parent has no run function of its own and just groups the two subcommands.
cli::CommandPtr newClaimCmd() {
  auto cmd = cli::Command::make({
      .use = "claim",
      .short_ = "Apply a claim manifest atomically on this VM (experimental)",
      .long_ = "EXPERIMENTAL. Applies a signed claim manifest atomically on this VM.\n"
               "\n"
               "Three intent-named commands share the lifecycle of a VM:\n"
               "  bootstrap   first boot only\n"
               "  claim       at claim time\n"
               "  reconcile   every other run",
  });
  cmd->addCommand(newClaimApplyCmd());
  cmd->addCommand(newClaimPullCmd());
  return cmd;
}

// The result borrows from `ctx`: `out` is a pointer to its output stream and `warn` holds a
// reference to its IO. `ctx` must therefore outlive the returned environment and any copy of its
// `warn` function.
lifecycle::ClaimEnv claimEnv(RunContext& ctx) {
  lifecycle::ClaimEnv env;
  env.home = ctx.requireHome();
  env.out = &ctx.io.out();
  env.clock = ctx.clock;
  // Both loaders are passed as functions, so the credentials are looked up when the claim run asks
  // for them. An exception from LoadAPIURL reaches that caller, while one from LoadAPIKey is
  // turned into an empty string.
  env.loadAPIURL = [] { return auth::LoadAPIURL(); };
  env.loadAPIKey = []() -> std::string {
    try {
      return auth::LoadAPIKey();
    } catch (const std::exception&) {
      return "";
    }
  };
  // Standard output carries the one JSON result, so the timer's warning lines go to standard error.
  base::IO& io = ctx.io;
  // The reference is bound to the IO object itself, not to the local name `io`, so it stays valid
  // after this function returns as long as the context lives.
  env.warn = [&io](const std::string& m) { io.err() << "! " << m << "\n"; };
  return env;
}

// Builds the environment as a temporary that lasts for this one call, which keeps it within the
// lifetime of the caller's `ctx`.
void runClaimApply(RunContext& ctx, const std::string& manifestPath, bool dryRun, bool noCallback) {
  lifecycle::runClaimApply(claimEnv(ctx), manifestPath, dryRun, noCallback);
}

}  // namespace vandu::commands
