// `vandu app probe assets <name>`: fetches the app's index page through the public front, signed
// in, and checks that every script and stylesheet it names is served with a good status and the
// content type its extension calls for.
#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apps/app_name.hpp"
#include "apps/probe.hpp"
#include "base/text.hpp"
#include "commands/app/app.hpp"
#include "commands/app/app_probe_signin.hpp"
#include "commands/commands.hpp"
#include "commands/exit_status.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

constexpr int kDefaultIndexMax = 524288;
constexpr int kDefaultTimeout = 10;

struct AssetsOptions {
  int bodyMax = kDefaultIndexMax;
  int timeout = kDefaultTimeout;
};

void runAppProbeAssets(RunContext& ctx, const std::string& arg, const AssetsOptions& opts);

}  // namespace

cli::CommandPtr newAppProbeAssetsCmd() {
  auto opts = std::make_shared<AssetsOptions>();
  auto cmd = cli::Command::make({
      .use = "assets <name>",
      .short_ = "Fetch the app's index.html, then GET each <script src=> + <link rel=stylesheet> and assert MIME matches",
      .long_ = "Fetch the app's index.html, then GET each <script src=> + <link rel=stylesheet> and assert MIME "
               "matches.\n\n"
               "Catches the failure where the web front answers an asset URL with the app's index page: status\n"
               "200 and an HTML body where JavaScript or CSS belongs, which the browser then reports as a syntax\n"
               "error on an unexpected \"<\" token. Each asset must answer 2xx or 3xx, and a .js, .mjs or .css\n"
               "file must come with a matching Content-Type.",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppProbeAssets(ctx, args[0], *opts);
      },
  });
  cmd->flags().intVar(&opts->bodyMax, "body-max", "", kDefaultIndexMax, "Maximum index.html bytes to read");
  cmd->flags().intVar(&opts->timeout, "timeout", "", kDefaultTimeout, "Per-request HTTP timeout in seconds");
  return cmd;
}

namespace {

void renderProbeAssets(RunContext& ctx, const apps::AssetsResult& r) {
  if (!r.error.empty()) {
    output::Error(ctx.io, fmt::format("{} — {}", r.indexURL, r.error));
    return;
  }
  output::Success(ctx.io, fmt::format("Index {} → {}", r.indexURL, r.indexStatus));
  for (const auto& a : r.assets) {
    // An asset without an answer shows status 0 and no content type.
    std::string line = fmt::format("  {} → {} {}", a.href, a.status.value_or(0), a.contentType.value_or(""));
    if (!a.failReason.empty()) output::Error(ctx.io, fmt::format("{} — {}", line, a.failReason));
    else ctx.io.out() << output::OutsideText(ctx.io, line) << "\n";
  }
  if (!r.failures.empty()) output::Error(ctx.io, fmt::format("{} asset(s) failed MIME/status check", r.failures.size()));
  else if (!r.assets.empty()) output::Success(ctx.io, fmt::format("All {} asset(s) served correctly", r.assets.size()));
  else output::Warn(ctx.io, "No <script src> or <link rel=stylesheet> found in index.html");
}

void runAppProbeAssets(RunContext& ctx, const std::string& arg, const AssetsOptions& opts) {
  std::string name(base::trimSpace(arg));
  apps::validateAppName(name);
  std::string domain = apps::resolveDomain();
  // Signed in as `app probe browser` is, so that a private app is checked and not its sign-in
  // page; without a ticket a private app ends on the sign-in page, which the result names.
  std::string signIn;
  try {
    signIn = mintSsoConsumeURL(domain, fmt::format("/apps/{}/", name));
  } catch (const std::exception& e) {
    ctx.io.err() << output::OutsideTextErr(
                        ctx.io, fmt::format("! sso mint failed: {} — probing without signing in", e.what()))
                 << "\n";
  }
  auto result =
      apps::probeAppAssets(domain, name, opts.bodyMax, std::chrono::seconds(std::max(opts.timeout, 0)), signIn);
  if (ctx.json) output::PrintJSON(ctx.io, apps::assetsJSON(result));
  else renderProbeAssets(ctx, result);
  // The report says it all: the exit code carries no further message.
  if (!result.error.empty() || !result.failures.empty()) throw ExitStatus(1);
}

}  // namespace

}  // namespace vandu::commands
