// `instance grant`: one approval that opens a trusted window over several instances at once.
// The names go to the service as typed; the service resolves them and keeps the window.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/confirmation.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

struct GrantOptions {
  int durationMinutes = 15;
  bool wait = false;
};

// Every argument split at commas, pieces trimmed, empty pieces dropped; order and duplicates kept.
std::vector<std::string> grantIdentifiers(const cli::Args& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    std::size_t start = 0;
    while (start <= arg.size()) {
      std::size_t comma = arg.find(',', start);
      if (comma == std::string::npos) comma = arg.size();
      std::string piece(base::trimSpace(std::string_view(arg).substr(start, comma - start)));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = comma + 1;
    }
  }
  return out;
}

void runInstanceGrant(const RunContext& ctx, const cli::Args& args, const GrantOptions& opts) {
  const api::GrantRequest req{.Instances = grantIdentifiers(args),
                              .SessionDurationSeconds = std::int64_t{opts.durationMinutes} * 60};
  std::string body = api::CreateGrant(*ctx.client, req);

  api::GrantReply reply;
  try {
    reply = api::decodeGrantReply(body);
  } catch (const std::exception&) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  if (reply.ID.empty()) {  // without an id there is nothing to approve or wait for
    output::PrintRawJSON(ctx.io, body);
    return;
  }

  auto& err = ctx.io.err();
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, body);
  } else {
    err << fmt::format("\n→ Approve ONCE to unlock {} instance(s) for {} min:\n", reply.InstanceCount,
                       opts.durationMinutes);
    for (const auto& inst : reply.Instances) err << fmt::format("    • {}\n", output::OutsideTextErr(ctx.io, inst.Name));
    err << "  Approve here: " << output::OutsideTextErr(ctx.io, reply.URL) << "\n";
  }
  err.flush();
  if (!opts.wait) return;
  err << "  (waiting — Ctrl-C to abort)\n";
  err.flush();
  gate::pollForApproval(ctx.client, reply.ID, ctx.clock);
  err << "✓ approved — trusted window now open across all listed instances\n";
  err.flush();
}

}  // namespace

cli::CommandPtr newInstanceGrantCmd() {
  auto opts = std::make_shared<GrantOptions>();
  auto cmd = cli::Command::make({
      .use = "grant <name-or-id> [<name-or-id>...]",
      .short_ = "Approve once for a trusted window across MULTIPLE instances",
      .long_ = "Mint a single batch confirmation covering several instances.\n"
               "\n"
               "Approving its one link opens a trusted window (15 minutes by default) for every\n"
               "listed instance at once, so exec, restart and configure run across the whole list\n"
               "without an approval for each.\n"
               "\n"
               "Instances are given by name or id, as separate arguments, as comma-separated\n"
               "lists, or both. For support and admin callers only; every instance must be one\n"
               "you can already reach.",
      .example = "  vandu instance grant alpha bravo charlie\n"
                 "  vandu instance grant alpha,bravo,charlie --wait\n"
                 "  vandu instance grant alpha bravo --duration 30",
      .groupID = "remote",
      .args = cli::MinimumNArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runInstanceGrant(runContext(), args, *opts); },
  });
  cmd->flags().intVar(&opts->durationMinutes, "duration", "", 15, "Trusted window length in minutes");
  cmd->flags().boolVar(&opts->wait, "wait", "", false, "Block until the confirmation is approved");
  return cmd;
}

}  // namespace vandu::commands
