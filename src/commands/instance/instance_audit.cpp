// `instance audit`: nine checks of an instance's gateway, service, configuration and voice
// transcription, each with its expected value, the value found and a suggested fix (the rules
// are audit/audit_rules). The probe script is fixed text; it runs through `bash -c` on this
// machine or through remote exec; this file runs it and prints the report.
#include "base/json.hpp"
#include "commands/instance/instance_audit.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "base/error.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/instance/instance.hpp"
#include "commands/root.hpp"
#include "commands/instance/view_blocks.hpp"
#include "identity/files.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Common end of the local and the remote audit: the sections become one result, the supported
// version is added when a client exists and answers, and the result leaves as JSON or as the
// report. The version comes before the JSON branch, so both forms carry it.
void finishAudit(const RunContext& ctx, const std::string& displayName, const Sections& sections) {
  auditResult result = parseAuditSections(sections);
  if (ctx.client) {
    try {
      result.SupportedOpenClawVersion = ctx.client->GetVersion().SupportedOpenClawVersion;
    } catch (const std::exception&) {
      // Without the service's answer, check 1 takes its form without a supported version.
    }
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, result);
    return;
  }
  renderAudit(ctx.io, displayName, result);
}

std::string localDisplayName(const RunContext& ctx) {
  if (ctx.home.empty()) return "local";
  auto domain = identity::tryReadIdentityFileBytesAt(ctx.home, identity::kDomainFile);
  if (!domain) return "local";
  const std::string name(base::trimSpace(*domain));
  // Keeps the text before the first dot: "demo.example.org" gives "demo". Without a dot, find
  // returns npos and substr keeps the whole text.
  return name.substr(0, name.find('.'));
}

}  // namespace

std::string auditProbeScript() {
  std::vector<ProbeStep> steps;
  // The steps keep the order of the rules' own part list, so a new probe is added there and
  // reaches both forms of the audit through this script.
  for (const audit::ProbePart& p : audit::auditProbeParts()) steps.push_back({p.name, p.command});
  return buildProbeCommand(steps);
}

void renderAudit(const base::IO& io, const std::string& displayName, const auditResult& result) {
  auto& out = io.out();
  const bool color = io.color();
  out << "\nInstance Audit — " << output::Bold.render(displayName, color) << "\n"
      << output::Gray.render(ruleLine(59, "\u2550"), color) << "\n\n";
  // The first three cells are padded and the last is left open: with the indent, STATUS starts
  // after 2 + 24 + 18 + 20 = 64 columns.
  auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    out << "  " << base::padRight(a, 24) << base::padRight(b, 18) << base::padRight(c, 20) << d
        << "\n";
  };
  row(output::Bold.render("CHECK", color), output::Bold.render("EXPECTED", color), output::Bold.render("ACTUAL", color),
      output::Bold.render("STATUS", color));
  out << "  " << output::Gray.render(ruleLine(69), color) << "\n";

  int issues = 0;
  bool showRoutes = false;
  for (const auditCheck& c : buildAuditChecks(result)) {
    row(c.Label, c.Expected, c.Actual,
        c.OK ? output::Green.render("✓ OK", color) : output::Red.render("✗ MISMATCH", color));
    if (c.OK) continue;
    ++issues;
    if (!c.Fix.empty()) {
      out << "  " << output::Cyan.render("→", color) << " " << output::Gray.render(c.Fix, color) << "\n";
    }
    // Reached for failed checks alone, because passing ones have already gone to the next turn.
    // The choice rests on words in the label, so rewording a label in the rules can make the route
    // list below appear or disappear.
    if (base::contains(c.Label, "Port") || base::contains(c.Label, "consistency") || base::contains(c.Label, "health")) {
      showRoutes = true;
    }
  }

  out << "\n";
  if (issues > 0) {
    out << "  "
        << output::Red.render(fmt::format("{} issue(s) detected — fix commands shown above.", issues), color)
        << "\n\n";
  } else {
    out << "  " << output::Green.render("All checks passed — your instance is healthy.", color) << "\n\n";
  }

  // The routes are background for a port, consistency or health mismatch; with other failures, or
  // without a Caddyfile or routes, the block is left out.
  if (showRoutes && result.HasCaddyfile && !result.CaddyRoutes.empty()) {
    out << "  " << output::Bold.render("Caddyfile routes (for reference):", color) << "\n";
    for (const std::string& route : result.CaddyRoutes) {
      out << "    " << output::Gray.render(route, color) << "\n";
    }
    out << "\n";
  }
}

void auditLocal(const RunContext& ctx) {
  std::string displayName = localDisplayName(ctx);
  const char* path = std::getenv("PATH");
  const std::string& h = ctx.home;
  base::RunOptions opts;
  // The per-user program directories come first, so the probe finds tools installed there before
  // those elsewhere on the PATH. An unset PATH is a null pointer, which must not reach
  // std::string.
  opts.env.emplace_back("PATH",
                        h + "/.npm-global/bin:" + h + "/.local/bin:" + std::string(path ? path : ""));
  opts.err = base::Stdio::Null;
  std::string stdoutText;
  try {
    auto probe = [&] {
      base::RunResult r = base::runBash(auditProbeScript(), {}, opts);
      // A failed run becomes an exception here, so its partial output is not parsed as if it were
      // an audit; the catch below adds the context to it.
      if (!r.ok()) throw Error(r.statusText());
      return r.out;
    };
    // No spinner line ahead of a JSON document (see runProbeRaw).
    stdoutText = ctx.json ? probe() : output::SpinWhile(ctx.io, "Auditing local instance", probe);
  } catch (...) {
    wrapError("failed to audit local instance", std::current_exception());
  }
  finishAudit(ctx, displayName, parseSSHSections(stdoutText));
}

void auditInstance(const RunContext& ctx, const std::string& id, const std::string& displayName) {
  // The counterpart of auditLocal. runProbe returns the sections already split, so no
  // parseSSHSections call is needed. The command enters this function inside
  // gate::withConfirmation.
  finishAudit(ctx, displayName, runProbe(ctx, id, auditProbeScript(), 60, "Auditing instance",
                                         "failed to audit instance"));
}

cli::CommandPtr newInstanceAuditCmd() {
  return cli::Command::make({
      .use = "audit [name-or-id]",
      .short_ = "Show expected vs actual port and gateway configuration",
      .long_ =
          "Run a Soll/Ist (expected vs actual) audit of port and gateway configuration.\n\n"
          "Collects the gateway configuration, listening ports, service status, health checks\n"
          "and Caddyfile routes, then highlights mismatches and port conflicts with suggested\n"
          "fix commands.\n\n"
          "Without an argument the audit runs on the current machine and needs no approval.\n"
          "With an instance name or id it runs remotely on that instance after a browser "
          "approval.",
      .example = "  # Audit this machine (on an instance)\n"
                 "  vandu instance audit\n\n"
                 "  # Audit a named instance remotely\n"
                 "  vandu instance audit my-instance",
      .groupID = "troubleshoot",
      .args = cli::MaximumNArgs(1),
      .run =
          [](cli::Command&, const cli::Args& args) {
            const RunContext ctx = runContext();
            if (args.empty()) {
              auditLocal(ctx);
              return;
            }
            // The name is resolved before the confirmation starts, so an error in resolving it
            // ends the command before the approval step.
            std::string id = resolveInstance(ctx, args[0]);
            gate::withConfirmation(ctx.client, [&] {
              auditInstance(ctx, id, args[0]);
              // The report is already printed by then; the empty string just gives the
              // confirmation wrapper the text result it passes on.
              return std::string();
            }, ctx.clock);
          },
  });
}

}  // namespace vandu::commands
