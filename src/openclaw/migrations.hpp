// The dated one-off migrations of ~/.openclaw/openclaw.json and ~/.openclaw/exec-approvals.json,
// and the runners that apply each of them once per instance.
//
// A migration has an id ("20260327_queue_mode_collect": the authoring date, an underscore and a
// snake-case name) and an Apply that edits the decoded file as a free-form tree, so every key this
// program does not know survives. The runners take the registry sorted by id, skip the ids of the
// record (migration_record.hpp), apply the rest in order to one shared tree, write the file back
// when something changed, and only then record the ids of the run:
//
//   MigrationOutput out{.success = …, .warn = …, .notice = …};
//   bool restart = applyConfigMigrations(out, /*autoMode=*/true);
//   restart |= applyExecApprovalsMigrations(out, true);
//
// A migration whose own input is not there yet (the instance's API key for the migrations that
// copy it into the configuration) reports NotReady: it is not recorded and runs again at the next
// call. A migration that finds nothing to change is recorded all the same.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "openclaw/migration_record.hpp"

namespace vandu::openclaw {

// What one Apply did.
enum class MigrationResult {
  Unchanged,  // nothing to do (or nothing it could do): recorded as done
  Changed,    // the tree or a side file it owns changed: recorded as done
  NotReady,   // its own input is missing: not recorded, offered again next time
};

// What a migration may use besides the tree.
struct MigrationEnv {
  std::string home{};  // the user's home folder
  // Runs an outside program whose output and exit status do not matter (OpenClaw's allow-list
  // command); a program that cannot be started is ignored too. Empty: the real runner.
  std::function<void(const std::vector<std::string>& argv)> runQuietly{};
};

// Where the runners' lines go; an empty sink drops its lines.
struct MigrationOutput {
  std::function<void(const std::string&)> success{};  // a success line on standard output ("✓ …")
  std::function<void(const std::string&)> warn{};     // a warning line on standard output ("! …")
  std::function<void(const std::string&)> notice{};   // one line on standard error
};

struct ConfigMigration {
  std::string ID;
  std::function<MigrationResult(nlohmann::json& cfg, const MigrationEnv& env)> Apply;
};

struct ExecApprovalsMigration {
  std::string ID;
  std::function<MigrationResult(nlohmann::json& doc, const std::string& home)> Apply;
};

// The registries: every migration this program carries, in no particular order (the runners
// sort). Built once, on first use.
const std::vector<ConfigMigration>& configMigrationRegistry();
const std::vector<ExecApprovalsMigration>& execApprovalsMigrationRegistry();

// A copy of `registry` sorted by id without the ids in `completed`.
std::vector<ConfigMigration> pendingMigrations(const CompletedMigrations& completed,
                                               const std::vector<ConfigMigration>& registry = configMigrationRegistry());
std::vector<ExecApprovalsMigration> pendingExecApprovalsMigrations(
    const CompletedMigrations& completed,
    const std::vector<ExecApprovalsMigration>& registry = execApprovalsMigrationRegistry());

// The registered openclaw.json migration with this id; null when there is none.
const ConfigMigration* findConfigMigration(const std::string& id);

// Applies the pending openclaw.json migrations of env.home:
//   1. no readable <home>/.openclaw/openclaw.json, not JSON or not an object: false, nothing
//      recorded or written;
//   2. nothing pending: false, nothing written;
//   3. each pending migration in id order on the one tree; a Changed one gives "Applied config
//      migration: <id>" through out.success unless `autoMode`;
//   4. when one changed something, the tree is written back (keys sorted, two-space
//      indentation, no final line feed) through the shared openclaw.json writer (its lock,
//      mode and atomic replace); when that fails: false, the warning "Could not write config
//      migration: <error>" unless `autoMode`, and nothing of this run is recorded;
//   5. after a successful write the line "[vandu update] config migrations applied count=<n>
//      ids=[<id>,<id>…]" goes to out.notice (in both modes);
//   6. the ids of every migration that ran (Changed or Unchanged, not NotReady) join the record.
// True when a migration changed something and the file was written.
bool applyConfigMigrations(const MigrationEnv& env, const MigrationOutput& out, bool autoMode);
bool applyConfigMigrations(const MigrationEnv& env, const MigrationOutput& out, bool autoMode,
                           const std::vector<ConfigMigration>& registry);
// The same for the home folder of $HOME (false when it is not set) and the real program runner.
bool applyConfigMigrations(const MigrationOutput& out, bool autoMode);

// The same for <home>/.openclaw/exec-approvals.json and its record, with the lines "Applied
// exec-approvals migration: <id>", "Could not write exec-approvals migration: <error>" and
// "[vandu update] exec-approvals migrations applied count=<n> ids=[…]". A top level of null
// reads as an empty object; a new file would be 0600, an existing one keeps its mode.
bool applyExecApprovalsMigrations(const MigrationEnv& env, const MigrationOutput& out, bool autoMode);
bool applyExecApprovalsMigrations(const MigrationEnv& env, const MigrationOutput& out, bool autoMode,
                                  const std::vector<ExecApprovalsMigration>& registry);
bool applyExecApprovalsMigrations(const MigrationOutput& out, bool autoMode);

// ---- Helpers of the migrations ---------------------------------------------------------------

// Runs `argv` through env.runQuietly, or (when that is empty) as a child process with its output
// discarded; its exit status and a failure to start it are ignored.
void runProgramQuietly(const MigrationEnv& env, const std::vector<std::string>& argv);

// The service's AI base URL that the migrations write and compare with: the service origin
// followed by "/api/v1/ai", whatever ~/.vandu/api-url holds.
std::string migrationAIBaseURL();

// <home>/.vandu/api-key without surrounding white space; nothing when it is missing, unreadable
// or blank.
std::optional<std::string> readVanduAPIKey(const std::string& home);

// <home>/.vandu/api-key with every blank, tab, carriage return and line feed removed wherever it
// stands; empty when the file cannot be read.
std::string readApiKeyForMigration(const std::string& home);

// The voice-message section that one migration inserts into the agent's AGENTS.md, from its two
// leading line feeds to its last character (no final line feed).
const std::string& voiceMessageSection();

// The text of AGENTS.md with the voice-message section in place (see the migration); nothing when
// the text already holds "## Voice Messages".
std::optional<std::string> withVoiceMessageSection(const std::string& agentsText);

// The migration lists the registry is built from, one per family.
namespace detail {
std::vector<ConfigMigration> speechImageAndModelMigrations();
std::vector<ConfigMigration> compactionLimitAndPluginMigrations();
std::vector<ExecApprovalsMigration> execApprovalsSeedMigrations();
}  // namespace detail

}  // namespace vandu::openclaw
