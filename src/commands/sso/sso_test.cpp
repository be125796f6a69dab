/*
 * Runs the single sign-on health checks and shows the outcome as text or JSON. The command's
 * action gets one result from sso::runSSOHealth, passes it to emitSSOHealth for printing, and then
 * turns a failed result into an error. The printing function runs no checks itself, so it can also
 * show a result obtained elsewhere.
 */
#include "commands/sso/sso_test.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

void runSSOTest(const RunContext& ctx, bool jsonOut) {
  sso::ssoHealthResult result = sso::runSSOHealth();
  emitSSOHealth(ctx.io, result, jsonOut);
  // Thrown only after the report is printed; otherwise the user would see the error without the
  // checks behind it. Under --json the object is likewise out before the command fails.
  if (!result.OK) throw Error("one or more checks failed");
}

}  // namespace

cli::CommandPtr newSSOTestCmd() {
  auto jsonOut = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "test",
      .short_ = "Verify SSO is properly configured on this VM",
      .long_ = "Verify SSO is properly configured on this VM. Four checks:\n"
               "  sso_secret_file         ~/.vandu/sso-secret exists, has at least 32 bytes and mode 0600\n"
               "  auth_verify_route       GET :3081/api/auth/verify answers 302 (sign-in gate works)\n"
               "  auth_verify_sso_route   GET :3081/api/auth/verify-sso answers 302\n"
               "  sso_consume_route       GET :3081/_sso/consume is registered (anything but 404)\n\n"
               "Exits 0 when every check passes and 1 otherwise. A missing secret is fetched by\n"
               "`vandu enable sso`.",
      .args = cli::NoArgs(),
      .run = [jsonOut](cli::Command&, const cli::Args&) { runSSOTest(runContext(), *jsonOut); },
  });
  cmd->flags().boolVar(jsonOut.get(), "json", "", false, "emit a single JSON object instead of human output");
  return cmd;
}

void emitSSOHealth(const base::IO& io, const sso::ssoHealthResult& result, bool jsonOut) {
  if (jsonOut) {
    output::PrintJSON(io, result);
    return;
  }
  // Lists passed checks as well as failed ones. The closing line goes by the overall `OK` and does
  // not recount the marks.
  for (const auto& c : result.Checks) {
    const std::string mark = c.OK ? output::Green.render("✓", io.color()) : output::Red.render("✗", io.color());
    io.out() << fmt::format("  {} {} — {}\n", mark, c.Name, c.Detail);
  }
  if (result.OK) {
    output::Success(io, "All checks passed.");
  } else {
    output::Warn(io, "One or more checks failed. Run `vandu enable sso` to repair.");
  }
}

}  // namespace vandu::commands
