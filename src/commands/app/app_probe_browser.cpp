// `vandu app probe browser <name> [path]`: opens the app's public page in a headless Chromium,
// signed in with a single-sign-on ticket minted by the tool's own `sso mint`, and reports console
// errors, uncaught exceptions, failed requests and rendering smells; exit 1 when anything shows.
#include <memory>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apps/app_name.hpp"
#include "apps/probe.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "browser/page_probe.hpp"
#include "commands/app/app.hpp"
#include "commands/app/app_probe_signin.hpp"
#include "commands/browser/browser_binary.hpp"
#include "commands/commands.hpp"
#include "commands/exit_status.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Drives one run of a real-browser check on an app and turns what the page gives off into a report
// and an exit status. The command factory fills one options object through its flags, and the run
// function reads it when the command is called. From there the app name and path become a bare
// URL, a sign-in URL replaces it when a ticket can be minted, and the browser run returns one
// result. That result goes either to JSON or to the text report, and only then decides the exit
// status.
struct BrowserProbeOptions {
  int timeout = 20;
  std::string chromium;
  std::vector<std::string> ignore;
  bool skipAuth = false;
};

void runAppProbeBrowser(RunContext& ctx, const cli::Args& args, const BrowserProbeOptions& o);

}  // namespace

cli::CommandPtr newAppProbeBrowserCmd() {
  // The flags below write through raw pointers into this object, and the run callback holds its
  // own shared copy of the pointer. That keeps the options alive after this function has returned,
  // when the flags are parsed and the command runs.
  auto o = std::make_shared<BrowserProbeOptions>();
  auto cmd = cli::Command::make({
      .use = "browser <name> [path]",
      .short_ = "Open the app in headless Chromium and capture console errors, JS exceptions, network 4xx/5xx, "
                "and visible rendering bugs",
      .long_ = "A real-browser smoke test of an app.\n\n"
               "A single-sign-on ticket is minted first so that the probe sees the real app and not the\n"
               "dashboard's login redirect; the sign-in URL, with the app path as its return path, is loaded\n"
               "in a headless Chromium. The probe then reports:\n"
               "  - console errors and warnings\n"
               "  - uncaught JavaScript exceptions\n"
               "  - requests that failed or answered 4xx/5xx\n"
               "  - rendering bugs in the visible text: \"Invalid Date\", \"NaN\", \"undefined\", \"[object Object]\"\n\n"
               "Exits non-zero when any of these fires. Needs Chromium on the machine and a working\n"
               "single-sign-on secret (set with `vandu sso set-secret`).",
      .args = cli::RangeArgs(1, 2),
      .run = [o](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppProbeBrowser(ctx, args, *o);
      },
  });
  auto& f = cmd->flags();
  f.intVar(&o->timeout, "timeout", "", 20, "Total page-load timeout in seconds");
  f.stringVar(&o->chromium, "chromium", "", "", "Path to chromium binary (auto-detect if empty)");
  f.stringSliceVar(&o->ignore, "ignore", "", {}, "Substring patterns to ignore in console/page errors (repeatable)");
  f.boolVar(&o->skipAuth, "skip-auth", "", false,
            "Probe the bare URL without minting an SSO ticket first (default is to mint so the probe sees the real "
            "app, not the login redirect)");
  return cmd;
}

namespace {

void renderBrowserProbe(RunContext& ctx, const browser::BrowserProbeResult& r);

void runAppProbeBrowser(RunContext& ctx, const cli::Args& args, const BrowserProbeOptions& o) {
  std::string name(base::trimSpace(args[0]));
  // The name goes into a URL path below, so it is checked first, after trimming: " shop " is
  // checked and used as "shop".
  apps::validateAppName(name);
  const std::string path = probePath(args);
  std::string domain = apps::resolveDomain();
  // For the name "shop" and a path of "/login" this is "/apps/shop/login". The same string serves
  // as the tail of the bare URL and as the return path of the sign-in, so both lead to the same
  // page.
  const std::string appPath = fmt::format("/apps/{}{}", name, path);
  const std::string bareURL = fmt::format("https://{}{}", domain, appPath);

  // Starts as the bare URL, so that both --skip-auth and a failed mint leave a usable address to
  // load.
  std::string loadURL = bareURL;
  if (!o.skipAuth) {
    try {
      loadURL = mintSsoConsumeURL(domain, appPath);
    } catch (const std::exception& e) {
      // A failed mint is not fatal: the assignment above never took place, so loadURL still holds
      // the bare URL and the probe goes on without a ticket.
      output::Warn(ctx.io, fmt::format("sso mint failed: {} — falling back to bare URL (probe may only see login redirect)",
                               e.what()));
    }
  }

  const std::string bin = browserBinary(ctx, o.chromium, std::chrono::minutes(5));

  // A navigation that carries a sign-in ticket checks the site's certificate, so the ticket goes
  // to no other host than the one the machine trusts as the instance.
  const bool signedIn = loadURL != bareURL;
  // With --skip-auth or after a failed mint the two URLs are equal, signedIn is false and
  // certificate errors are ignored; with a ticket in the URL they are not.
  auto result = browser::runBrowserProbe({.loadURL = loadURL,
                                          .bareURL = bareURL,
                                          .browserBin = bin,
                                          .timeout = std::chrono::seconds(o.timeout),
                                          .ignore = o.ignore,
                                          .ignoreCertificateErrors = !signedIn});
  if (ctx.json) output::PrintJSON(ctx.io, browserProbeJSON(result));
  else renderBrowserProbe(ctx, result);
  // Thrown after the report is printed, in JSON mode as well, so the caller gets the findings
  // along with the failing status.
  if (result.anySignal()) throw ExitStatus(1);
}

void renderBrowserProbe(RunContext& ctx, const browser::BrowserProbeResult& r) {
  auto& out = ctx.io.out();
  // An error does not end the report. Whatever was collected before the page failed is still
  // listed by the sections below, each of which prints nothing when its list is empty.
  if (r.error && !r.error->empty()) {
    output::Error(ctx.io, fmt::format("{} — {}", r.url, *r.error));
  } else {
    out << output::OutsideText(ctx.io, fmt::format("Loaded {} in {}ms", r.url, r.durationMs)) << "\n";
  }
  if (!r.pageErrors.empty()) {
    output::Error(ctx.io, fmt::format("{} uncaught exception(s):", r.pageErrors.size()));
    for (const auto& p : r.pageErrors) out << output::OutsideText(ctx.io, "  ! " + p.text) << "\n";
  }
  if (!r.consoleErrors.empty()) {
    output::Error(ctx.io, fmt::format("{} console error/warning(s):", r.consoleErrors.size()));
    for (const auto& c : r.consoleErrors) out << output::OutsideText(ctx.io, fmt::format("  [{}] {}", c.level, c.text)) << "\n";
  }
  if (!r.networkFailures.empty()) {
    output::Error(ctx.io, fmt::format("{} network failure(s):", r.networkFailures.size()));
    for (const auto& n : r.networkFailures) {
      // A positive status means that the server answered, so the status and URL are shown.
      // Otherwise there is no status to show, and the line gives the error text and the request's
      // id.
      if (n.status > 0) out << output::OutsideText(ctx.io, fmt::format("  {} {}", n.status, n.url)) << "\n";
      else out << output::OutsideText(ctx.io, fmt::format("  {} {}", n.error, n.requestId)) << "\n";
    }
  }
  if (!r.smellTokens.empty()) {
    output::Error(ctx.io, fmt::format("{} rendering bug(s) in visible page text:", r.smellTokens.size()));
    for (const auto& s : r.smellTokens) {
      out << output::OutsideText(ctx.io, fmt::format("  {} at {}", base::quote(s.token), s.snippet)) << "\n";
    }
  }
  // Success needs all four lists empty and the error unset, so a run that found nothing because
  // the page did not load is not reported as good.
  if (r.pageErrors.empty() && r.consoleErrors.empty() && r.networkFailures.empty() && r.smellTokens.empty() &&
      !r.error) {
    out.flush();
    output::Success(ctx.io, "No browser-side errors detected");
  }
  out.flush();
}

}  // namespace

}  // namespace vandu::commands
