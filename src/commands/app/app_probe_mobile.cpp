// `vandu app probe mobile <name-or-url> [path]`: audits the page's layout on narrow phone widths
// (one headless browser per width, signed in to the app for the app-name form) and exits 1 when
// any error line was found.
#include <memory>

#include <fmt/format.h>

#include "apps/app_name.hpp"
#include "apps/probe.hpp"
#include "base/text.hpp"
#include "browser/mobile_probe.hpp"
#include "commands/app/app.hpp"
#include "commands/app/app_probe_signin.hpp"
#include "commands/browser/browser_binary.hpp"
#include "commands/commands.hpp"
#include "commands/exit_status.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Audits a page at several phone widths and fails the command when the audit finds errors. The
// target is either a full URL, loaded as it is, or an app name, which becomes the app's public
// address plus a callback that supplies sign-in URLs. The run function hands the address, the
// parsed widths and the sign-in to the browser audit, then prints the errors and warnings it
// returns. Only errors affect the exit status.
struct MobileProbeOptions {
  std::string viewports = "320,375,390";
  int tapMin = 24;
  std::string chromium;
  int timeout = 30;
};

void runAppProbeMobile(RunContext& ctx, const cli::Args& args, const MobileProbeOptions& o);

}  // namespace

cli::CommandPtr newAppProbeMobileCmd() {
  // Kept alive by the run callback's copy, since the flags write into it after this function has
  // returned.
  auto o = std::make_shared<MobileProbeOptions>();
  auto cmd = cli::Command::make({
      .use = "mobile <name-or-url> [path]",
      .short_ = "Assert mobile-responsiveness (overflow, image-spill, broken assets, viewport meta) — exits non-zero "
                "on any error",
      .long_ = "Render the page in a headless Chromium once per viewport width (default 320, 375 and 390)\n"
               "and audit its layout.\n\n"
               "Errors:\n"
               "  - horizontal overflow (the page is wider than the viewport)\n"
               "  - an <img> spilling out of its box\n"
               "  - broken images, and assets that fail or redirect to a login page\n"
               "  - a missing or non-mobile <meta name=\"viewport\"> tag\n"
               "Warnings:\n"
               "  - tap targets below 24 px (WCAG 2.5.8)\n\n"
               "Give a public URL, or an app name (with an optional path under the app). Any error makes\n"
               "the exit code non-zero.",
      .args = cli::RangeArgs(1, 2),
      .run = [o](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppProbeMobile(ctx, args, *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->viewports, "viewports", "", "320,375,390", "comma-separated viewport widths");
  f.intVar(&o->tapMin, "tap-min", "", 24, "minimum tap-target size in px (WARN below)");
  f.stringVar(&o->chromium, "chromium", "", "", "Path to chromium (auto-detect if empty)");
  f.intVar(&o->timeout, "timeout", "", 30, "per-viewport page-load timeout in seconds");
  return cmd;
}

namespace {

void runAppProbeMobile(RunContext& ctx, const cli::Args& args, const MobileProbeOptions& o) {
  std::string first(base::trimSpace(args[0]));
  std::string url;
  // The sign-in page test is set for both forms of the target, while the callback for sign-in URLs
  // is added only for an app name.
  browser::MobileSignIn signIn{.isSignInPage = apps::isSignInPage};
  // Calling rfind with position 0 tests for a prefix only. Such a target skips the name check and
  // the sign-in, and the optional path argument applies only to the app-name form.
  if (first.rfind("http://", 0) == 0 || first.rfind("https://", 0) == 0) {
    url = first;
  } else {
    apps::validateAppName(first);
    const std::string domain = apps::resolveDomain();
    const std::string appPath = fmt::format("/apps/{}{}", first, probePath(args));
    url = fmt::format("https://{}{}", domain, appPath);
    // Signed in as `app probe browser` is, with a ticket for each width's browser, so that a
    // private app is audited and not its sign-in page; the sign-in URL is only loaded, never shown.
    signIn.loadURL = [&ctx, domain, appPath, warned = false]() mutable -> std::string {
      try {
        // Mints a new ticket on each call. The domain and path are captured by value because they
        // are local to this branch, while the callback is used after it has ended.
        return mintSsoConsumeURL(domain, appPath);
      } catch (const std::exception& e) {
        // The flag lives in the callback itself, so three widths whose mints all fail give one
        // warning and not three.
        if (!warned) {
          ctx.io.err() << output::OutsideTextErr(
                              ctx.io, fmt::format("! sso mint failed: {} — probing without signing in", e.what()))
                       << "\n";
        }
        warned = true;
        // An empty string stands for having no sign-in URL. The exception is not passed on, so a
        // failed mint does not stop the audit.
        return "";
      }
    };
  }

  const std::string bin = browserBinary(ctx, o.chromium, std::chrono::minutes(5));

  auto widths = browser::parseViewportWidths(o.viewports);
  auto f = browser::runMobileProbe(url, bin, widths, o.tapMin, std::chrono::seconds(o.timeout), signIn);

  auto& out = ctx.io.out();
  out << "\n" << output::OutsideText(ctx.io, fmt::format("  MOBILE AUDIT — {}", url)) << "\n";
  if (!f.errors.empty()) {
    out << fmt::format("  ❌ FAIL ({} errors, {} warnings)", f.errors.size(), f.warnings.size()) << "\n";
  } else {
    // Pushes out the heading before the verdict is written through the output helper.
    out.flush();
    output::Success(ctx.io, fmt::format("PASS (0 errors, {} warnings)", f.warnings.size()));
  }
  for (const auto& e : f.errors) out << output::OutsideText(ctx.io, "   ✗ " + e) << "\n";
  // Warnings are listed after a pass too, since they count towards neither the verdict nor the
  // status: no errors and four warnings still ends normally.
  for (const auto& w : f.warnings) out << output::OutsideText(ctx.io, "   ! " + w) << "\n";
  out << "\n";
  out.flush();
  if (!f.errors.empty()) throw ExitStatus(1);
}

}  // namespace

}  // namespace vandu::commands
