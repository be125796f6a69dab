// `instance diagnose`: the service's diagnosis of an instance, as raw JSON (plain form) or as a
// grouped checklist with issues and suggestions (deep form).
#include "commands/instance/instance_diagnose.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "api/instances.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "gate/approval.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/root.hpp"
#include "commands/instance/view_blocks.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Asks the service for a plain or a deep diagnosis and prints the answer. The request runs inside
// the approval gate and hands its body out, so printing happens after the gate has finished. Plain
// answers and JSON output are passed on as raw JSON; a deep answer is decoded, cleaned and laid
// out as a checklist. An answer of unexpected shape falls back to raw JSON, and statuses the icon
// functions do not know get a neutral gray mark.
std::string checkIcon(const std::string& status, bool color) {
  if (status == "fail") return output::Red.render("✗", color);
  if (status == "pass") return output::Green.render("✓", color);
  if (status == "warn") return output::Yellow.render("!", color);
  return output::Gray.render("?", color);
}

// Issues use their own words, "critical" and "warning", unlike the "fail" and "warn" of checks;
// any other severity gets a gray dot.
std::string severityIcon(const std::string& severity, bool color) {
  if (severity == "critical") return output::Red.render("✗", color);
  if (severity == "warning") return output::Yellow.render("!", color);
  return output::Gray.render("·", color);
}

}  // namespace

// Works from the top of the answer down and leaves out each part that is missing, except `checks`,
// without which there is no checklist to draw.
void renderDeepDiagnose(const base::IO& io, std::string_view data) {
  std::optional<nlohmann::json> doc = base::tryParseJSON(data);
  if (!doc || !doc->is_object()) {
    output::PrintRawJSON(io, data);
    return;
  }
  // Must run before the first field is read, because the lines below print the texts as they find
  // them.
  output::OutsideTextIn(io, *doc);  // every text shown is the service's
  auto& out = io.out();
  if (const nlohmann::json* instance = base::objectAt(*doc, "instance")) {
    out << output::Bold.render(base::textOrEmpty(*instance, "name"), io.color()) << " ("
        << output::StatusIcon(base::textOrEmpty(*instance, "status"), io.color()) << ")\n";
  }
  if (auto s = base::textAt(*doc, "overall_status")) {
    // Only the exact words "fail" and "pass" have their own verdict; any other text is shown as
    // WARN. Without the field the line is left out.
    std::string shown = *s == "fail"   ? output::Red.render("FAIL", io.color())
                        : *s == "pass" ? output::Green.render("PASS", io.color())
                                       : output::Yellow.render("WARN", io.color());
    out << "Overall: " << shown << "\n";
  }
  // The fallback prints the untouched `data`, not the decoded document that was cleaned for
  // display.
  const nlohmann::json* checks = base::objectAt(*doc, "checks");
  if (!checks) {
    output::PrintRawJSON(io, data);
    return;
  }
  // nlohmann's objects keep their keys in byte order, so the groups come out sorted.
  for (auto group = checks->begin(); group != checks->end(); ++group) {
    // Skipped before the title is printed, so a group without checks leaves no bare heading.
    if (!group->is_array() || group->empty()) continue;
    printBlockTitle(io, group.key());
    for (const auto& check : *group) {
      if (!check.is_object()) continue;
      out << "  " << checkIcon(base::textOrEmpty(check, "status"), io.color()) << " "
          << base::textOrEmpty(check, "name");
      // The dash belongs to the message and appears only with it. A check with status "fail", name
      // "port" and message "closed" prints as "✗ port — closed"; without the message it ends after
      // "port".
      if (std::string msg = base::textOrEmpty(check, "message"); !msg.empty()) {
        out << " — " << output::Gray.render(msg, io.color());
      }
      out << "\n";
    }
  }
  // A missing list and an empty one look the same: no Issues heading at all.
  if (const nlohmann::json* issues = base::listAt(*doc, "issues"); issues && !issues->empty()) {
    out << "\n" << output::Bold.render("Issues", io.color()) << " (" << issues->size() << ")\n"
        << output::Gray.render(ruleLine(33), io.color()) << "\n";
    for (const auto& issue : *issues) {
      if (!issue.is_object()) continue;
      out << "  " << severityIcon(base::textOrEmpty(issue, "severity"), io.color()) << " "
          << base::textOrEmpty(issue, "message") << "\n";
      // The suggestion takes a line of its own, indented deeper than its issue, so an issue
      // without one uses a single line.
      if (std::string suggestion = base::textOrEmpty(issue, "suggestion"); !suggestion.empty()) {
        out << "    → " << output::Cyan.render(suggestion, io.color()) << "\n";
      }
    }
  }
  out << "\n";
}

// The flag lives in a shared bool because it is written during parsing and read in the run
// callback, both after this function has returned.
cli::CommandPtr newInstanceDiagnoseCmd() {
  auto deep = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "diagnose <name-or-id>",
      .short_ = "Run diagnostics on an instance",
      .long_ = "Run diagnostics on an instance.\n\n"
               "Without --deep, returns basic instance health data.\n\n"
               "With --deep, runs 20+ checks across infrastructure (VM, SSH, disk), gateway\n"
               "(port, service, config), Telegram (token, webhook, polling), cross-server routing\n"
               "and service files, and returns pass, fail or warn for each check with remediation\n"
               "suggestions.\n\n"
               "Requires approval in the browser.",
      .example = "  vandu instance diagnose my-instance\n"
                 "  vandu instance diagnose my-instance --deep\n"
                 "  vandu instance diagnose my-instance --deep -o json",
      .groupID = "troubleshoot",
      .args = cli::ExactArgs(1),
      .run =
          [deep](cli::Command&, const cli::Args& args) {
            const RunContext ctx = runContext();
            std::string id = resolveInstance(ctx, args[0]);
            // Only the request is inside the gate, so a callback that runs again after an approval
            // does not print anything twice.
            std::string body = gate::withConfirmation(ctx.client, [&] {
              return *deep ? api::DeepDiagnoseInstance(*ctx.client, id)
                           : api::DiagnoseInstance(*ctx.client, id);
            }, ctx.clock);
            // The plain form has no checklist view, so it prints raw JSON whatever the output
            // format is.
            if (ctx.json || !*deep) {
              output::PrintRawJSON(ctx.io, body);
              return;
            }
            renderDeepDiagnose(ctx.io, body);
          },
  });
  cmd->flags().boolVar(deep.get(), "deep", "", false, "Run deep diagnostics (all checks)");
  return cmd;
}

}  // namespace vandu::commands
