// `vandu workspace check|update|ack`: the workspace templates the service maintains against the
// versions this instance has taken over. The commands report what changed and hand the new
// contents to the agent, which merges them into the customised files; they never write a
// workspace file themselves. Only `ack` writes the versions file. `check` and `update` also
// report workspace routing rules that name models the instance cannot dispatch.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/instance_sync.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/workspace/workspace.hpp"
#include "commands/workspace_notice.hpp"
#include "commands/workspace_versions.hpp"
#include "openclaw/stale_routing.hpp"
#include "output/json.hpp"
#include "output/print.hpp"

namespace vandu::commands {

namespace {

using openclaw::staleRoutingFinding;

// One pending template in `workspace update --json`.
struct fileUpdate {
  // Key for the lookup in the local versions map, and the value the agent puts in place of {name}
  // in the merge rules.
  std::string Name{};
  std::string NewContent{};
  std::string NewVersion{};
  // Empty when IsNew is true, but also for a known file whose recorded version is null or empty,
  // so test IsNew rather than this field to tell a new file from a changed one.
  std::string CurrentVersion{};
  bool IsNew = false;
};
// The keys "name", "new_content" and "is_new" are quoted in the text of mergeInstructions();
// renaming one here means changing that text as well.
VANDU_JSON_RECORD(fileUpdate, field(&fileUpdate::Name, "name"), field(&fileUpdate::NewContent, "new_content"),
                  field(&fileUpdate::NewVersion, "new_version"),
                  field(&fileUpdate::CurrentVersion, "current_version"), field(&fileUpdate::IsNew, "is_new"))

// The fixed guidance of `workspace update --json`. Fields stand in byte order of their keys, as
// the whole document's keys do.
struct agentInstructions {
  std::string Critical{};
  std::vector<std::string> Rules{};
  std::string Strategy{};
};
VANDU_JSON_RECORD(agentInstructions, field(&agentInstructions::Critical, "critical"),
                  field(&agentInstructions::Rules, "rules"), field(&agentInstructions::Strategy, "strategy"))

struct staleRoutingInstructions {
  std::vector<std::string> CanonicalModels{};
  std::string Headline{};
  std::string Recommendation{};
  std::vector<std::string> Rules{};
};
VANDU_JSON_RECORD(staleRoutingInstructions, field(&staleRoutingInstructions::CanonicalModels, "canonical_models"),
                  field(&staleRoutingInstructions::Headline, "headline"),
                  field(&staleRoutingInstructions::Recommendation, "recommendation"),
                  field(&staleRoutingInstructions::Rules, "rules"))

// `workspace check -o json`, keys in byte order.
struct checkResult {
  // Left unset instead of holding an empty list when the scan finds nothing; StaleRuleCount is
  // then 0.
  std::optional<std::vector<staleRoutingFinding>> StaleRoutingRules{};
  std::int64_t StaleRuleCount = 0;
  // Counts each file the server listed, not just the pending ones, so it can be 8 while
  // UpdatedFiles names 2.
  std::int64_t TotalFiles = 0;
  std::optional<std::vector<std::string>> UpdatedFiles{};
  // Depends on template versions alone: with stale routing rules but no pending template it stays
  // false, and a consumer has to look at StaleRuleCount too.
  bool UpdatesAvailable = false;
};
VANDU_JSON_RECORD(checkResult, field(&checkResult::StaleRoutingRules, "stale_routing_rules"),
                  field(&checkResult::StaleRuleCount, "stale_rule_count"),
                  field(&checkResult::TotalFiles, "total_files"), field(&checkResult::UpdatedFiles, "updated_files"),
                  field(&checkResult::UpdatesAvailable, "updates_available"))

// `workspace update --json`, keys in byte order; the optional parts appear only with pending
// files or findings.
struct updateResult {
  // Set together with PostUpdateSteps and WorkspaceDir, and only when at least one template is
  // pending, since merge guidance has no use without files to merge.
  std::optional<agentInstructions> AgentInstructions{};
  std::string ManifestVersion{};
  std::optional<std::vector<std::string>> PostUpdateSteps{};
  // Set together with StaleRoutingRules, independently of the template parts: a run with findings
  // but no pending files carries these two without the merge guidance.
  std::optional<staleRoutingInstructions> StaleRoutingAgentInstructions{};
  std::optional<std::vector<staleRoutingFinding>> StaleRoutingRules{};
  std::int64_t TotalFiles = 0;
  std::optional<std::vector<fileUpdate>> Updates{};
  std::optional<std::string> WorkspaceDir{};
};
// "updates", "total_files" and "manifest_version" lack omitEmpty on purpose of a fixed shape: a
// consumer can look them up even when nothing is pending.
VANDU_JSON_RECORD(updateResult, field(&updateResult::AgentInstructions, "agent_instructions", omitEmpty),
                  field(&updateResult::ManifestVersion, "manifest_version"),
                  field(&updateResult::PostUpdateSteps, "post_update_steps", omitEmpty),
                  field(&updateResult::StaleRoutingAgentInstructions, "stale_routing_agent_instructions", omitEmpty),
                  field(&updateResult::StaleRoutingRules, "stale_routing_rules", omitEmpty),
                  field(&updateResult::TotalFiles, "total_files"), field(&updateResult::Updates, "updates"),
                  field(&updateResult::WorkspaceDir, "workspace_dir", omitEmpty))

VANDU_JSON_CODEC(fileUpdate)
VANDU_JSON_CODEC(agentInstructions)
VANDU_JSON_CODEC(staleRoutingInstructions)
VANDU_JSON_CODEC(checkResult)
VANDU_JSON_CODEC(updateResult)

agentInstructions mergeInstructions() {
  // This text is read by an agent as instructions, so its wording is behaviour. The {name} in the
  // path is literal: nothing here formats the string, and the agent fills it in from each entry of
  // "updates".
  return {
      .Critical = "You MUST merge updates into existing files. NEVER overwrite a file without reading it first and "
                  "presenting the proposed merge to the user.",
      .Rules =
          {
              "For files with is_new=true: create the file directly with new_content.",
              "For files with is_new=false: ALWAYS read the CURRENT file from ~/.openclaw/workspace/{name} FIRST. "
              "Compare it with new_content and produce a meaningful merge that integrates upstream improvements "
              "while preserving local customizations.",
              "NEVER replace a file wholesale — always diff and merge.",
              "Present the proposed changes for each file to the user. Explain what is being added, removed, or "
              "changed. Ask the user for confirmation before writing each file.",
              "If there are conflicts between local content and upstream content, show both versions to the user "
              "and let them decide.",
          },
      .Strategy = "merge",
  };
}

// The ack step stands last because order matters: runWorkspaceAck records the server's versions as
// taken over, after which pendingUpdates no longer returns those files and their new contents drop
// out of the JSON.
std::vector<std::string> postUpdateSteps() {
  return {
      "Workspace markdown is re-read on every turn, so no service restart is needed.",
      "Do NOT run any service restart command mid-conversation — it would cut off your own reply.",
      "Dismiss the update notification: vandu workspace ack",
  };
}

// The model names here are repeated in the plain-text warning of runWorkspaceUpdate, without the
// "vandu/" prefix and the roles. A model added or dropped has to change in both places, or the
// JSON and the terminal output disagree.
staleRoutingInstructions staleRoutingGuidance() {
  return {
      .CanonicalModels =
          {
              "vandu/vandu-ai (primary chat)",
              "vandu/vandu-ai-sub (sub-agents)",
              "vandu/vandu-ai-fallback (platform fallback)",
              "vandu/vandu-ai-heartbeat (low-cost heartbeat)",
              "vandu/vandu-ai-compaction (conversation compaction)",
              "vandu/vandu-ai-image (vision / image-input turns)",
          },
      .Headline = "The user has custom routing rules that reference model IDs which do NOT resolve on this "
                  "instance. These are stale custom setups that will silently break — the agent may claim to use "
                  "a model that isn't actually being dispatched.",
      .Recommendation = "Strongly recommend removing or rewriting each flagged rule. Only canonical vandu virtual "
                        "models resolve to a real backend on this instance.",
      .Rules =
          {
              "Present each finding to the user with its file, line number, and excerpt.",
              "Explain that the referenced model id is not dispatchable — the admin controls the actual backend "
              "via /admin/ai_models, so hard-coded provider ids in workspace rules silently break.",
              "Propose a concrete rewrite using a canonical vandu virtual model name that matches the intent of "
              "the original rule.",
              "Ask the user to approve each rewrite individually before editing the file. Do NOT mass-delete or "
              "bulk-edit.",
              "If the rule is historical / documentary (e.g. a project note describing what the user's own app "
              "consumes), leave it alone — only rewrite actual behavioral instructions aimed at the agent.",
          },
  };
}

// The service's templates; any failure reads "fetch workspace updates: …" and keeps its exit code.
api::WorkspaceUpdatesResponse fetchTemplates(RunContext& ctx) {
  // The login check sits inside the try so that its error gets the same prefix as a failed
  // request. The function has no return after the catch, so it relies on wrapError throwing.
  try {
    if (!ctx.client) throw Error("not authenticated — run `vandu login` first");
    return api::GetWorkspaceUpdates(*ctx.client);
  } catch (...) {
    wrapError("fetch workspace updates", std::current_exception());
  }
}

// Hands out a reference into `r`, so the response has to outlive its use; callers keep it in a
// local variable and don't pass a temporary. An absent list reads as an empty one, which spares
// them the optional check.
const std::vector<api::WorkspaceFile>& filesOf(const api::WorkspaceUpdatesResponse& r) {
  // Static because a reference to it is returned; a plain local would be gone by the time the
  // caller reads it.
  static const std::vector<api::WorkspaceFile> none;
  return r.Files ? *r.Files : none;
}

// The server files whose version the instance has not taken over, in the server's order.
std::vector<fileUpdate> pendingUpdates(const api::WorkspaceUpdatesResponse& r) {
  // Without a usable versions file this map holds SHA-256 hashes of the local .md files, so
  // f.Version is then compared with a hash of the current content.
  const std::map<std::string, std::string> local = loadWorkspaceVersions();
  std::vector<fileUpdate> out{};
  for (const auto& f : filesOf(r)) {
    auto it = local.find(f.Name);
    // Versions are compared for equality, not order, so a rollback on the server also counts as an
    // update. With local {AGENTS.md: "1"} and the server offering AGENTS.md "2" and SOUL.md "1",
    // AGENTS.md is returned with IsNew false and CurrentVersion "1", SOUL.md with IsNew true and
    // an empty CurrentVersion.
    if (it != local.end() && it->second == f.Version) continue;
    out.push_back({.Name = f.Name,
                   .NewContent = f.Content,
                   .NewVersion = f.Version,
                   .CurrentVersion = it == local.end() ? "" : it->second,
                   .IsNew = it == local.end()});
  }
  return out;
}

// Turns an empty list into an unset optional for the JSON records. It takes the list by value:
// passing an lvalue copies and leaves the caller's list intact, passing std::move gives it up.
template <class T>
std::optional<std::vector<T>> nullWhenEmpty(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Fetches the templates, refreshes the cached count, scans the routing rules, then reports either
// as JSON or as text. A failed fetch throws before the cache is touched, so the earlier count
// survives.
void runWorkspaceCheck(RunContext& ctx) {
  api::WorkspaceUpdatesResponse server = fetchTemplates(ctx);
  std::vector<std::string> names{};
  for (const auto& u : pendingUpdates(server)) names.push_back(u.Name);
  // The background notice reads this same cache, so a manual check also updates the number it
  // shows and restarts its 24 hours. Routing findings are not part of the count.
  saveWorkspaceCheckCache(static_cast<std::int64_t>(names.size()));
  std::vector<staleRoutingFinding> findings = openclaw::scanStaleRoutingRules(workspaceDir());

  if (ctx.json) {
    // Both lists are copied into nullWhenEmpty, not moved, because StaleRuleCount and
    // UpdatesAvailable are computed from them afterwards in the same initializer.
    output::PrintJSON(ctx.io, checkResult{.StaleRoutingRules = nullWhenEmpty(findings),
                                  .StaleRuleCount = static_cast<std::int64_t>(findings.size()),
                                  .TotalFiles = static_cast<std::int64_t>(filesOf(server).size()),
                                  .UpdatedFiles = nullWhenEmpty(names),
                                  .UpdatesAvailable = !names.empty()});
    return;
  }
  auto& out = ctx.io.out();
  // Findings alone are enough to go on: a workspace with current templates but one stale rule must
  // not be called up to date.
  if (names.empty() && findings.empty()) {
    out << "All workspace files are up to date.\n";
    return;
  }
  if (!names.empty()) {
    out << fmt::format("{} workspace file(s) have updates available:\n\n", names.size());
    // File names come from the service, so they are printed through OutsideText like the other
    // text that does not originate in this program.
    for (const auto& n : names) out << "  " << output::OutsideText(ctx.io, n) << "\n";
    out << "\n";
  }
  if (!findings.empty()) {
    out << fmt::format("⚠️  {} stale routing rule(s) found in local workspace files:\n\n", findings.size());
    for (const auto& f : findings) {
      // The line is formatted first and passed through OutsideText as a whole, which covers the
      // file name and the model ids taken from workspace files in one call.
      out << output::OutsideText(ctx.io, fmt::format("  {}:{}  — {}", f.File, f.Line, base::listV(f.ModelsReferenced)))
          << "\n";
    }
    out << "\n";
  }
  out << "Run `vandu workspace update` to review changes.\n";
}

// Does the same fetch, cache and scan steps as runWorkspaceCheck, but keeps the whole fileUpdate
// entries because the JSON form has to carry the new contents.
void runWorkspaceUpdate(RunContext& ctx, bool jsonFlag) {
  api::WorkspaceUpdatesResponse server = fetchTemplates(ctx);
  std::vector<fileUpdate> updates = pendingUpdates(server);
  saveWorkspaceCheckCache(static_cast<std::int64_t>(updates.size()));
  std::vector<staleRoutingFinding> findings = openclaw::scanStaleRoutingRules(workspaceDir());

  if (jsonFlag || ctx.json) {
    // The optional members start unset and are filled below by two separate conditions, one for
    // pending files and one for findings, so all four combinations give a valid document.
    updateResult r{.ManifestVersion = server.ManifestVersion,
                   .TotalFiles = static_cast<std::int64_t>(filesOf(server).size())};
    if (!updates.empty()) {
      r.WorkspaceDir = workspaceDir();
      r.AgentInstructions = mergeInstructions();
      r.PostUpdateSteps = postUpdateSteps();
    }
    if (!findings.empty()) {
      r.StaleRoutingRules = findings;
      r.StaleRoutingAgentInstructions = staleRoutingGuidance();
    }
    // Moving is fine here because the emptiness test above has already run and the branch returns
    // without reading `updates` again. Placed before that test, the move would make it see an
    // empty list and drop the merge guidance.
    r.Updates = nullWhenEmpty(std::move(updates));
    output::PrintJSON(ctx.io, r);
    return;
  }

  auto& out = ctx.io.out();
  if (updates.empty() && findings.empty()) {
    out << "All workspace files are up to date.\n";
    return;
  }
  if (!updates.empty()) {
    out << fmt::format("{} workspace file(s) have updates available:\n\n", updates.size());
    for (const auto& u : updates) {
      // Padding is applied after OutsideText so that the column is measured on the text actually
      // printed; "AGENTS.md", 9 characters long, gets 11 spaces.
      out << "  " << base::padRight(output::OutsideText(ctx.io, u.Name), 20) << " (" << (u.IsNew ? "new" : "updated")
          << ")\n";
    }
    out << "\n";
  }
  if (!findings.empty()) {
    out << "⚠️  STALE ROUTING RULES DETECTED — these will silently break the agent:\n\n";
    for (const auto& f : findings) {
      out << output::OutsideText(ctx.io, fmt::format("  {}:{}\n", f.File, f.Line));
      out << output::OutsideText(ctx.io, fmt::format("    Models referenced: {}\n", base::listV(f.ModelsReferenced)));
      out << output::OutsideText(ctx.io, fmt::format("    Excerpt: {}\n\n", f.Excerpt));
    }
    out << "These rules reference model IDs that are NOT dispatchable on this\n"
           "instance. Only canonical vandu virtual models resolve to a real\n"
           "backend (vandu-ai, vandu-ai-sub, vandu-ai-fallback, vandu-ai-heartbeat,\n"
           "vandu-ai-compaction, vandu-ai-image). Custom provider ids silently fall\n"
           "back — the agent will claim to use a model it cannot actually reach.\n"
           "\n"
           "Strongly recommended: remove or rewrite each flagged rule to use a\n"
           "canonical vandu virtual model name. Ask your agent to walk through\n"
           "them one by one.\n"
           "\n";
  }
  // Printed for pending files and for findings alike, as the JSON carries agent guidance for both.
  out << "Use `vandu workspace update --json` for machine-readable output.\n"
         "Your AI agent can consume the JSON to merge changes automatically.\n";
  // Kept apart from the findings because `ack` settles template versions only; stale routing rules
  // go on being reported until the workspace files themselves change.
  if (!updates.empty()) {
    out << "\n⚠️  IMPORTANT: Files MUST be MERGED, never overwritten.\n"
           "Your agent must read each existing file first, then integrate\n"
           "the new content while preserving all your local customizations.\n"
           "\nWorkspace markdown is re-read on every turn — no gateway restart needed.\n"
           "Dismiss this notification:\n"
           "   vandu workspace ack\n";
  }
}

// Asks the server again instead of reusing an earlier check, so what gets recorded is the set of
// versions current at the moment of the ack.
void runWorkspaceAck(RunContext& ctx) {
  api::WorkspaceUpdatesResponse server = fetchTemplates(ctx);
  // Built from nothing, not merged with the stored map, so names the server no longer lists
  // disappear from the versions file. Should a name occur twice, the last version wins.
  std::map<std::string, std::string> versions{};
  for (const auto& f : filesOf(server)) versions[f.Name] = f.Version;
  try {
    // A failed save is rethrown with a prefix, so neither the cache reset nor the success message
    // below is reached and the notice keeps its count.
    saveWorkspaceVersions(versions);
  } catch (...) {
    wrapError("save workspace versions", std::current_exception());
  }
  // Has to follow the successful save. Without it the notice would repeat the old count until the
  // cache passed 24 hours, although nothing is pending any more.
  saveWorkspaceCheckCache(0);
  ctx.io.out() << fmt::format("Acknowledged {} workspace file(s). Notification dismissed.\n", filesOf(server).size());
}

// Builds the `workspace` parent and its three subcommands. Each run callback creates its own
// context when invoked, so building the command tree needs neither credentials nor the network.
cli::CommandPtr newWorkspaceCmd() {
  auto cmd = cli::Command::make({
      .use = "workspace",
      .short_ = "Manage workspace template files",
      .long_ = "Check for and review updates of the workspace template files (AGENTS.md, SOUL.md …)\n"
               "that the service maintains. Your copies are customised, so updates are merged by\n"
               "your agent, never copied over.",
  });
  cmd->addCommand(cli::Command::make({
      .use = "check",
      .short_ = "Check for workspace file updates",
      .long_ = "Compare the template versions this instance has taken over with the server's\n"
               "current versions and list the files that have updates. Also flags workspace\n"
               "routing rules that name models this instance cannot dispatch.",
      .run = [](cli::Command&, const cli::Args&) {
        auto ctx = runContext();
        runWorkspaceCheck(ctx);
      },
  }));
  // The flag parser writes through a raw pointer while the run callback holds a shared one. The
  // callback's copy keeps the bool alive after this function returns; a local variable would leave
  // both pointing at a dead stack slot.
  auto jsonFlag = std::make_shared<bool>(false);
  auto update = cli::Command::make({
      .use = "update",
      .short_ = "Review workspace file updates",
      .long_ = "Fetch the updated template files and show which ones changed. With --json the new\n"
               "contents come with instructions for an AI agent, which merges them into your\n"
               "customised files (it never overwrites them).",
      .run = [jsonFlag](cli::Command&, const cli::Args&) {
        auto ctx = runContext();
        // Dereferenced at run time, after parsing; capturing the bool's value instead would freeze
        // it at false.
        runWorkspaceUpdate(ctx, *jsonFlag);
      },
  });
  update->flags().boolVar(jsonFlag.get(), "json", "", false, "Output machine-readable JSON for AI agent consumption");
  // Flags must be registered before this line, since `update` is empty once moved into the parent.
  cmd->addCommand(std::move(update));
  cmd->addCommand(cli::Command::make({
      .use = "ack",
      .short_ = "Acknowledge workspace updates (dismiss notification)",
      .long_ = "Mark the server's current template versions as acknowledged. The background\n"
               "notice stays quiet until the templates change on the server again.",
      .run = [](cli::Command&, const cli::Args&) {
        auto ctx = runContext();
        runWorkspaceAck(ctx);
      },
  }));
  return cmd;
}

}  // namespace vandu::commands
