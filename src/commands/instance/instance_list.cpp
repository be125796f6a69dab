// `instance list` and `instance show`: the instance table with its paging footer, and one
// instance's details as key-value lines.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/instances.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/root.hpp"
#include "output/json_list.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Turns API replies into terminal output or JSON, for a list of instances or for a single one. For
// the list, flag values land in a shared ListOptions that runInstanceList reads: with --all and
// JSON it hands over to printAllInstancesJSON, which works page by page, and otherwise it fetches
// one vector, filters it and prints JSON or a table. For a single instance, runInstanceShow first
// resolves the name to an id, then fetches and prints under gate::withConfirmation. The status
// filter is passed to the API call, while the server filter is applied here through folded.
struct ListOptions {
  std::string status;
  std::string server;
  int page = 1;
  bool all = false;
  bool includeConfig = false;
};

// Simple case folding for the server filter: upper then lower case maps every member of a
// folding orbit (k, K, the Kelvin sign …) to one form.
std::string folded(std::string_view s) { return base::toLower(base::toUpper(s)); }

// --all under -o json: each page is filtered and encoded while the next one is fetched, and the
// list is printed once at the end, in the same bytes as PrintJSON of the whole list.
void printAllInstancesJSON(const RunContext& ctx, const ListOptions& opts) {
  output::JSONListPrinter<api::Instance> list(ctx.io);
  // Folded once, outside the page callback. The match is on the whole name: --server HEL1 keeps an
  // instance on hel1 but not one on hel1-a.
  const std::string want = folded(opts.server);
  output::Spinner progress(ctx.io, "Fetching instances", output::kProgressLine);
  int pages = 0;
  api::ListAllInstancePages(*ctx.client, opts.status, opts.includeConfig,
                            [&](std::vector<api::Instance>& page) {
                              // The counter goes up before the text is built, so the first
                              // callback reports page 1 as done.
                              progress.setMessage(fmt::format("Fetching instances (page {} done)", ++pages));
                              for (const auto& inst : page) {
                                if (opts.server.empty() || folded(inst.GetServerName()) == want) {
                                  list.add(inst);
                                }
                              }
                            });
  // The progress line must end before the list is printed, or the two could mix on a terminal.
  progress.stop();
  list.print();
}

void runInstanceList(const RunContext& ctx, const ListOptions& opts) {
  // Both flags are needed for the page-by-page path; the table below needs the whole vector at
  // hand for its rows and its count.
  if (opts.all && ctx.json) {
    printAllInstancesJSON(ctx, opts);
    return;
  }
  // A slow or hanging service shows a progress line on a terminal's standard error.
  std::vector<api::Instance> instances = [&] {
    // The Spinner lives only inside this lambda, so it is gone before any result or notice is
    // printed, also when the fetch throws.
    output::Spinner progress(ctx.io, "Fetching instances", output::kProgressLine);
    // With --all the page number is not used at all.
    return opts.all ? api::ListAllInstances(*ctx.client, opts.status, opts.includeConfig)
                    : api::ListInstances(*ctx.client, opts.status, opts.page, opts.includeConfig);
  }();

  // Runs after the fetch, so without --all it narrows only the page that was fetched: if 3 of the
  // 25 instances on page 2 match, 3 rows are shown and matches on other pages are not looked for.
  if (!opts.server.empty()) {
    const std::string want = folded(opts.server);
    std::vector<api::Instance> kept;
    for (auto& inst : instances) {
      // The server name is read before the element is moved from; the emptied elements left behind
      // are dropped when kept replaces the vector.
      if (folded(inst.GetServerName()) == want) kept.push_back(std::move(inst));
    }
    instances = std::move(kept);
  }

  // Comes before the empty check, so a JSON caller gets a document even when nothing matched, not
  // the notice.
  if (ctx.json) {
    output::PrintJSON(ctx.io, instances);
    return;
  }
  // Reached for an empty reply as well as for a filter that removed every row; neither the table
  // header nor the footer is printed then.
  if (instances.empty()) {
    output::Warn(ctx.io, "No instances found");
    return;
  }
  output::Table table(ctx.io, {"ID", "Name", "Status", "Server", "Domain"});
  for (const auto& inst : instances) {
    table.append({output::OutsideText(ctx.io, output::ShortID(inst.ID)), output::OutsideText(ctx.io, inst.Name),
                  output::StatusIcon(inst.Status, ctx.io.color()), output::OutsideText(ctx.io, inst.GetServerName()),
                  output::OutsideText(ctx.io, inst.Domain)});
  }
  table.render();
  auto& out = ctx.io.out();
  if (opts.all) {
    out << fmt::format("\n{} instance(s) (all pages)\n", instances.size());
  } else {
    // The number is the count of rows left after the server filter on this page, not a total over
    // all pages.
    out << fmt::format("\n{} instance(s) (page {} — use --page N or --all for more)\n",
                       instances.size(), opts.page);
  }
}

// Prints the fixed lines even when their value is empty, so the basic layout stays the same
// between instances; the optional lines appear only when the instance carries something for them.
void printInstanceDetails(const base::IO& io, const api::Instance& inst) {
  // Every value but the numbers and the status icon is the service's text.
  const auto shown = [&io](const std::string& text) { return output::OutsideText(io, text); };
  output::KeyValue(io, "ID", shown(inst.ID));
  output::KeyValue(io, "Name", shown(inst.Name));
  output::KeyValue(io, "Status", output::StatusIcon(inst.Status, io.color()));
  output::KeyValue(io, "Server", shown(inst.GetServerName()));
  output::KeyValue(io, "Domain", shown(inst.Domain));
  output::KeyValue(io, "Public IP", shown(inst.PublicIPv4));
  output::KeyValue(io, "IPv6", shown(inst.IPv6Address));
  output::KeyValue(io, "Web Port", std::to_string(inst.WebPort));
  if (!inst.Owner.empty()) output::KeyValue(io, "Owner", shown(inst.Owner));
  if (!inst.Description.empty()) output::KeyValue(io, "Description", shown(inst.Description));
  if (!inst.SSHCommand.empty()) output::KeyValue(io, "SSH", shown(inst.SSHCommand));
  // One positive value is enough for the whole line: 2 cores with no memory or disk figure prints
  // "2 cores, 0 MB RAM, 0 GB disk".
  if (inst.CPUCores > 0 || inst.MemoryMB > 0 || inst.DiskGB > 0) {
    output::KeyValue(io, "Resources", fmt::format("{} cores, {} MB RAM, {} GB disk", inst.CPUCores,
                                              inst.MemoryMB, inst.DiskGB));
  }
  // The test uses the unrounded values, the output has no decimals: a CPU usage of 0.4 alone
  // brings up the line and shows as 0%. Three zeros leave the line out, so an idle reading looks
  // the same as none.
  if (inst.CPUUsage > 0 || inst.MemoryUsage > 0 || inst.DiskUsage > 0) {
    output::KeyValue(io, "Usage", fmt::format("CPU {:.0f}%, RAM {:.0f}%, Disk {:.0f}%", inst.CPUUsage,
                                          inst.MemoryUsage, inst.DiskUsage));
  }
  if (inst.LinesOfCode > 0) {
    output::KeyValue(io, "Lines of Code",
                     fmt::format("{} ({} files)", inst.LinesOfCode, inst.CodeFilesCount));
  }
  // Tests whether the value is present, not whether it is positive, so 0 messages today still
  // prints the line. The other two figures read as 0 when they are absent.
  if (inst.MessagesToday) {
    output::KeyValue(io, "Messages", fmt::format("today: {}, 7d: {}, sessions: {}", *inst.MessagesToday,
                                             inst.Messages7d.value_or(0),
                                             inst.SessionsTotal.value_or(0)));
  }
  if (!inst.OpenClawVersion.empty()) output::KeyValue(io, "OpenClaw", shown(inst.OpenClawVersion));
  if (!inst.MetricsPushedAt.empty()) {
    output::KeyValue(io, "Metrics Pushed",
                     fmt::format("{} (CLI {})", shown(inst.MetricsPushedAt), shown(inst.MetricsPushVersion)));
  }
  output::KeyValue(io, "Created", shown(inst.CreatedAt));
}

// The name lookup stays outside withConfirmation, so the id is fixed before the detail request
// runs under it. Printing happens inside the lambda after GetInstance returns, so a request that
// throws prints no details; the empty string only satisfies the lambda's return type.
void runInstanceShow(const RunContext& ctx, const std::string& nameOrID, bool includeConfig) {
  std::string id = resolveInstance(ctx, nameOrID);
  gate::withConfirmation(ctx.client, [&] {
    api::Instance inst = api::GetInstance(*ctx.client, id, includeConfig);
    if (ctx.json) {
      output::PrintJSON(ctx.io, inst);
    } else {
      printInstanceDetails(ctx.io, inst);
    }
    return std::string();
  }, ctx.clock);
}

}  // namespace

// The flags write through raw pointers into opts, and the run closure holds a shared_ptr copy.
// That copy keeps the options alive after this function returns, when parsing and running take
// place.
cli::CommandPtr newInstanceListCmd() {
  auto opts = std::make_shared<ListOptions>();
  auto cmd = cli::Command::make({
      .use = "list",
      .short_ = "List instances",
      .long_ = "List all instances with their ID, name, status, server and domain.\n"
               "\n"
               "Shows 25 instances per page by default. Filter with --status and --server,\n"
               "pick a page with --page, or fetch every page with --all.",
      .aliases = {"ls"},
      .groupID = "basic",
      .run = [opts](cli::Command&, const cli::Args&) { runInstanceList(runContext(), *opts); },
  });
  cmd->flags().stringVar(&opts->status, "status", "", "", "Filter by status (running, stopped, etc.)");
  cmd->flags().stringVar(&opts->server, "server", "", "", "Filter by server name");
  cmd->flags().intVar(&opts->page, "page", "", 1, "Page number (25 per page)");
  cmd->flags().boolVar(&opts->all, "all", "", false, "Fetch all instances across all pages");
  cmd->flags().boolVar(&opts->includeConfig, "include-config", "", false,
                       "Include full openclaw.json config in output");
  return cmd;
}

// The single flag needs the same shared ownership as the list options: the flag set keeps only the
// raw pointer, the closure keeps the bool alive. ExactArgs(1) is what makes args[0] valid in the
// run function.
cli::CommandPtr newInstanceShowCmd() {
  auto includeConfig = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "show <name-or-id>",
      .short_ = "Show instance details",
      .long_ = "Show one instance in detail.\n"
               "\n"
               "--include-config adds the instance's full openclaw.json. Support users approve\n"
               "through a browser link on the first call.",
      .groupID = "basic",
      .args = cli::ExactArgs(1),
      .run = [includeConfig](cli::Command&, const cli::Args& args) {
        runInstanceShow(runContext(), args[0], *includeConfig);
      },
  });
  cmd->flags().boolVar(includeConfig.get(), "include-config", "", false,
                       "Include full openclaw.json config in output");
  return cmd;
}

}  // namespace vandu::commands
