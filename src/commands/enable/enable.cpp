// `vandu enable bundles|sso`: brings an instance set up before a feature existed up to date, one
// feature per subcommand. Each prints one line per step (or one JSON object) and exits 1 when a
// step failed.
#include <fmt/format.h>

#include <memory>

#include "auth/credentials.hpp"
#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "commands/sso/sso_backfill.hpp"
#include "lifecycle/enable.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Used by both subcommands. With --json the whole result goes out as one indented document and
// nothing follows it; otherwise there is one line per step and then a closing message. It only
// prints: the callers test result.OK afterwards and throw, so the steps are on screen before the
// error ends the command.
void emitEnableResult(const base::IO& io, const lifecycle::EnableResult& result, bool jsonOut) {
  auto& out = io.out();
  if (jsonOut) {
    out << base::toJSONText(result, {.indent = true}) << "\n";
    out.flush();
    return;
  }
  for (const auto& s : result.Steps) {
    // The mark reflects this step's own flag, not the overall result. A failed step whose detail
    // is "timeout" reads "  ✗ fetch + write SSO secret — timeout". Details can hold exception
    // text, hence OutsideText.
    out << fmt::format("  {} {} — {}\n", s.OK ? "✓" : "✗", output::OutsideText(io, s.Name), output::OutsideText(io, s.Detail));
  }
  out.flush();
  // A failed result with an empty Detail gets no closing line here, which leaves the caller's
  // thrown error as the summary.
  if (result.OK) {
    output::Success(io, "All steps passed.");
  } else if (!result.Detail.empty()) {
    output::Warn(io, result.Detail);
  }
}

// Builds the process-wide client first when the pre-run did not: without an API key the
// command ends here, before any step.
void ensureClient() {
  // Only whether LoadAPIKey throws matters here, since its return value is dropped. The caught
  // exception is handed on as the cause, under a message that names the missing key.
  try {
    auth::LoadAPIKey();
  } catch (...) {
    wrapError("no api-key configured", std::current_exception());
  }
  // A client that the pre-run has already built is kept, not replaced.
  if (!apiClient) initClient();
}

// Turns the back-fill into a result with a single step. A standard exception becomes a failed step
// and does not escape, so the caller can still print the result as text or JSON before it throws.
// The success path leaves OK at the struct's default.
lifecycle::EnableResult runEnableSSO() {
  lifecycle::EnableResult result;
  try {
    // The flag is reported, not judged: confirming an existing secret gives "changed=false" and
    // still counts as a passed step.
    const bool changed = fetchAndWriteSsoSecret();
    result.Steps.push_back({"fetch + write SSO secret", true, fmt::format("changed={}", changed)});
  } catch (const std::exception& e) {
    result.Steps.push_back({"fetch + write SSO secret", false, e.what()});
    result.OK = false;
    result.Detail = "Could not back-fill the SSO secret. Try again in a moment, or contact support.";
  }
  return result;
}

}  // namespace

cli::CommandPtr newEnableCmd() {
  auto cmd = cli::Command::make({
      .use = "enable",
      .short_ = "Self-heal opt-in features on this VM (bundles, SSO)",
      .long_ = "Brings a legacy vandu up to spec for features it didn't ship with.\n"
               "\n"
               "Every subcommand is idempotent and safe to re-run. Each reports what it\n"
               "changed and exits non-zero only on hard failures.",
  });

  // The parser writes through the raw pointer while the run function holds a shared copy, which
  // keeps the bool alive after newEnableCmd returns.
  auto bundlesJSON = std::make_shared<bool>(false);
  auto bundles = cli::Command::make({
      .use = "bundles",
      .short_ = "Make this vandu ready for starter-kit (bundle) installs",
      .long_ = "Runs the recipe that prepares an older instance for starter-kit (bundle) installs:\n"
               "\n"
               "  1. vandu update --auto\n"
               "  2. vandu magic-fix\n"
               "  3. vandu init\n"
               "  4. install the vandu-api unit when it is missing\n"
               "  5. restart vandu-api and caddy\n"
               "  6. probe the dashboard's /api/pinned-apps\n"
               "\n"
               "Re-run it whenever one of these services drifts.",
      .args = cli::NoArgs(),
      .run =
          [bundlesJSON](cli::Command&, const cli::Args&) {
            const RunContext ctx = runContext();
            const auto result = lifecycle::runEnableBundles();
            emitEnableResult(ctx.io, result, *bundlesJSON);
            // Thrown after the result is printed, so with --json the document is complete even
            // when the command fails.
            if (!result.OK) throw Error("one or more steps failed — see output above");
          },
  });
  bundles->flags().boolVar(bundlesJSON.get(), "json", "", false, "emit a single JSON object instead of human output");
  cmd->addCommand(bundles);

  auto ssoJSON = std::make_shared<bool>(false);
  auto sso = cli::Command::make({
      .use = "sso",
      .short_ = "Backfill the dashboard SSO secret for this vandu",
      .long_ = "Fetches this instance's single-sign-on secret from the service (which mints one when\n"
               "there is none yet) and writes ~/.vandu/sso-secret. The secret is required for the\n"
               "unified \"Open my vandu\" link.\n"
               "\n"
               "Exits 0 when single sign-on is set up, whether it wrote a fresh secret or confirmed\n"
               "the existing one. A server error or a network failure exits non-zero without\n"
               "touching an existing local secret.",
      .args = cli::NoArgs(),
      .run =
          [ssoJSON](cli::Command&, const cli::Args&) {
            // Must come before runEnableSSO: a missing key then surfaces as the command's error
            // and not as a failed step in the result.
            ensureClient();
            const RunContext ctx = runContext();
            const auto result = runEnableSSO();
            emitEnableResult(ctx.io, result, *ssoJSON);
            if (!result.OK) throw Error("SSO backfill failed — see output above");
          },
  });
  sso->flags().boolVar(ssoJSON.get(), "json", "", false, "emit a single JSON object instead of human output");
  cmd->addCommand(sso);
  return cmd;
}

}  // namespace vandu::commands
