// `vandu domain`: the customer's own domains on this instance. `add` checks the name and that
// ~/Caddyfile takes the domain's site block, opens the firewall, lets Caddy bind ports 80/443,
// puts the block into ~/Caddyfile through the guarded apply and records it in
// ~/.vandu/custom-domains.json; `list` shows the registry; `remove` takes the domain's own site
// out again (never a site vandu did not write). Runs locally, without the service API.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>

#include "apps/app_name.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "caddy/caddy.hpp"
#include "caddy/custom_domain_caddy.hpp"
#include "caddy/custom_domains.hpp"
#include "host/service_port.hpp"
#include "identity/home.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

struct DomainAddOptions {
  std::string app;
  bool isPublic = false;
  bool www = false;
  bool skipDNSCheck = false;
};

cli::CommandPtr newDomainAddCmd();
cli::CommandPtr newDomainListCmd();
cli::CommandPtr newDomainRemoveCmd();

}  // namespace

cli::CommandPtr newDomainCmd() {
  auto cmd = cli::Command::make({
      .use = "domain",
      .short_ = "Add your own domain (e.g. shop.example.com) to this vandu",
      .long_ = "Map a domain you own onto this vandu.\n\n"
               "Point the domain's DNS at this VM's public IP, then run `vandu domain add`. The command\n"
               "opens the firewall (ports 80/443), lets the local Caddy bind those ports, writes a Caddy\n"
               "site block for the domain and reloads; Caddy then fetches a Let's Encrypt certificate\n"
               "automatically. The domain is served over HTTPS by default (HTTP redirects to HTTPS).\n\n"
               "Your built-in vandu instance domain keeps working unchanged.",
  });
  cmd->addCommands({newDomainAddCmd(), newDomainListCmd(), newDomainRemoveCmd()});
  return cmd;
}

namespace {

void runDomainAdd(const RunContext& ctx, const std::string& rawDomain, const DomainAddOptions& opts);
void runDomainList(const RunContext& ctx);
void runDomainRemove(const RunContext& ctx, const std::string& rawDomain);
caddy::CaddyApplyOptions applyOptions(const RunContext& ctx);
void show(const base::IO& io, const std::vector<caddy::DomainNotice>& notices);

cli::CommandPtr newDomainAddCmd() {
  auto opts = std::make_shared<DomainAddOptions>();
  auto cmd = cli::Command::make({
      .use = "add <domain>",
      .short_ = "Add a custom domain and serve it over HTTPS",
      .long_ = "Serve a domain you own from this vandu.\n\n"
               "With --app <slug> the domain serves that app at its root; without --app it fronts the\n"
               "whole instance (the dashboard).\n\n"
               "Private by default: visitors must log in to vandu, exactly like /apps/<slug>/. Use\n"
               "--public for a site anyone can open.\n\n"
               "DNS: create an A record (and AAAA for IPv6) pointing at this VM's public IP. The command\n"
               "checks it before changing anything.",
      .example = "  vandu domain add shop.example.com --app shop --public\n"
                 "  vandu domain add shop.example.com --app shop --public --www\n"
                 "  vandu domain add portal.example.com",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runDomainAdd(runContext(), args[0], *opts); },
  });
  cmd->flags().stringVar(&opts->app, "app", "", "",
                         "App slug to serve on this domain (default: the whole instance / dashboard)");
  cmd->flags().boolVar(&opts->isPublic, "public", "", false, "Serve without the vandu login gate (public site)");
  cmd->flags().boolVar(&opts->www, "www", "", false, "Also serve www.<domain>");
  cmd->flags().boolVar(&opts->skipDNSCheck, "skip-dns-check", "", false, "Skip the DNS-points-here pre-check");
  return cmd;
}

void runDomainAdd(const RunContext& ctx, const std::string& rawDomain, const DomainAddOptions& opts) {
  const std::string home = ctx.requireHome();
  const std::string domain = caddy::normalizeDomain(rawDomain);
  caddy::checkCustomDomainName(domain);

  int port = 3081;
  if (!opts.app.empty()) {
    // The slug names a unit file below; only an app name may do that.
    apps::validateAppName(opts.app);
    port = host::existingServicePort(home, opts.app);
    if (port == 0) {
      throw Error(fmt::format("no app {} found (create it first with `vandu app create {}`)", base::quote(opts.app),
                              opts.app));
    }
  }

  if (!opts.skipDNSCheck) show(ctx.io, caddy::checkDomainDNS(domain, opts.www, buildinfo::PublicIPEchoURL));

  caddy::CustomDomainEntry entry;
  entry.Domain = domain;
  entry.AppSlug = opts.app;
  entry.Port = port;
  entry.Public = opts.isPublic;
  entry.IncludeWWW = opts.www;
  entry.CreatedAt = base::formatRFC3339(base::inUTC(base::fromTimePoint(ctx.clock.wallNow())));

  // The Caddyfile must take the block before anything else on the machine changes; a refusal is
  // shown as the apply shows its own.
  try {
    caddy::checkCustomDomainBlock(home, entry);
  } catch (const std::exception& e) {
    output::Warn(ctx.io, e.what());
    throw;
  }

  try {
    caddy::openPublicWebPorts();
  } catch (...) {
    wrapError("could not open ports 80/443", std::current_exception());
  }
  try {
    caddy::grantCaddyLowPortBind();
  } catch (const std::exception& e) {
    output::Warn(ctx.io, fmt::format("could not grant Caddy permission to bind :80/:443: {}", e.what()));
    output::Warn(ctx.io, "  If Caddy fails to start below, run: sudo setcap cap_net_bind_service=+ep $(readlink -f $(which caddy))");
  }

  {
    // The Caddyfile edit and the registry change happen under the registry's one lock, in the
    // order `domain remove` takes it, so the two never disagree however runs interleave.
    base::FileLock lock = caddy::lockCustomDomains(home);
    caddy::applyCaddyfileChange(
        home, [&](const std::string& content) { return caddy::addCustomDomainBlock(content, entry); },
        applyOptions(ctx));
    caddy::saveCustomDomains(home, caddy::upsertCustomDomainEntry(caddy::loadCustomDomains(home), entry));
  }

  output::Success(ctx.io, fmt::format("Domain {} is configured", fmt::join(entry.hostnames(), ", ")));
  auto& out = ctx.io.out();
  if (!entry.AppSlug.empty()) {
    out << fmt::format("  Serving app {} (port {}) at the domain root\n", base::quote(entry.AppSlug), entry.Port);
  } else {
    out << "  Serving this instance (dashboard) at the domain root\n";
  }
  out << (entry.Public ? "  Access:    public (no login)\n"
                       : "  Access:    private (vandu login required) — use --public for a public site\n");
  out << "Checking HTTPS (the certificate may take a few seconds on first use)...\n";
  out.flush();
  show(ctx.io, caddy::probeCustomDomain(domain));
}

cli::CommandPtr newDomainListCmd() {
  return cli::Command::make({
      .use = "list",
      .short_ = "List custom domains configured on this vandu",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) { runDomainList(runContext()); },
  });
}

void runDomainList(const RunContext& ctx) {
  const std::string home = ctx.requireHome();
  std::vector<caddy::CustomDomainEntry> entries = caddy::loadCustomDomains(home);
  auto& out = ctx.io.out();
  if (entries.empty()) {
    out << "No custom domains configured. Add one with: vandu domain add <domain> --app <slug>\n";
    return;
  }
  for (const caddy::CustomDomainEntry& e : entries) {
    std::string target = e.AppSlug.empty() ? "instance (dashboard)"
                                           : fmt::format("app {} (port {})", base::quote(e.AppSlug), e.Port);
    out << fmt::format("• {}\n    → {}, {}\n", fmt::join(e.hostnames(), ", "), target,
                       e.Public ? "public" : "private (login required)");
  }
}

cli::CommandPtr newDomainRemoveCmd() {
  return cli::Command::make({
      .use = "remove <domain>",
      .short_ = "Remove a custom domain (stops serving it; built-in domain unaffected)",
      .aliases = {"rm", "delete"},
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runDomainRemove(runContext(), args[0]); },
  });
}

void runDomainRemove(const RunContext& ctx, const std::string& rawDomain) {
  const std::string home = ctx.requireHome();
  const std::string domain = caddy::normalizeDomain(rawDomain);
  base::FileLock lock = caddy::lockCustomDomains(home);
  auto [remaining, removed] = caddy::removeCustomDomainEntry(caddy::loadCustomDomains(home), domain);
  caddy::CustomDomainRemoval cut;
  caddy::applyCaddyfileChange(
      home,
      [&](const std::string& content) {
        cut = caddy::removeCustomDomainSite(content, domain);
        return cut.Content;
      },
      applyOptions(ctx));
  // A site of the domain that vandu did not write stays, and so does the domain's registration.
  if (!cut.Kept.empty()) {
    throw Error(fmt::format("{}: nothing removed, {} stays configured — remove that site from ~/Caddyfile by hand, "
                            "then run `vandu domain remove {}` again",
                            cut.Kept, base::quote(domain), domain));
  }
  caddy::saveCustomDomains(home, remaining);
  // Neither registered nor in the Caddyfile: nothing was removed, so no tick. Removing what is not
  // there is still no failure (exit 0), as scripts that make sure a domain is gone expect.
  if (!removed && !cut.Removed) {
    output::Warn(ctx.io, fmt::format("Domain {} is not configured here", base::quote(domain)));
    return;
  }
  output::Success(ctx.io, fmt::format("Domain {} removed (your built-in vandu domain is unaffected)", base::quote(domain)));
}

caddy::CaddyApplyOptions applyOptions(const RunContext& ctx) {
  caddy::CaddyApplyOptions o;
  o.clock = ctx.clock;
  o.warn = [&io = ctx.io](const std::string& text) { output::Warn(io, text); };
  return o;
}

void show(const base::IO& io, const std::vector<caddy::DomainNotice>& notices) {
  for (const caddy::DomainNotice& n : notices) {
    if (n.Ok) {
      output::Success(io, n.Text);
    } else {
      output::Warn(io, n.Text);
    }
  }
}

}  // namespace

}  // namespace vandu::commands
