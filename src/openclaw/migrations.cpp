// The two migration runners and their registries.
#include "openclaw/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/exec_approvals_file.hpp"

namespace vandu::openclaw {

namespace {

using nlohmann::json;

// A read-modify-write cycle of one file: the edit gets the current bytes (nothing when the file
// cannot be read) and gives the bytes to write, or nothing to leave the file alone.
using FileEdit = std::function<std::optional<std::string>(const std::optional<std::string>&)>;
using FileCycle = std::function<void(const FileEdit&)>;

struct RunnerSpec {
  std::string filePath;
  std::string recordPath;
  std::string appliedLine;    // "Applied config migration: "
  std::string warnLine;       // "Could not write config migration: "
  std::string summaryPrefix;  // "[vandu update] config migrations applied"
  bool nullIsEmpty = false;   // a top level of null reads as an empty object
};

void emit(const std::function<void(const std::string&)>& sink, const std::string& line) {
  if (sink) sink(line);
}

// The decoded file as the runners take it: an object, or nothing.
std::optional<json> decodeTree(const std::string& text, bool nullIsEmpty) {
  auto tree = base::tryParseJSON(text);
  if (!tree) return std::nullopt;
  if (nullIsEmpty && tree->is_null()) return json::object();
  if (!tree->is_object()) return std::nullopt;
  return tree;
}

template <class M>
std::vector<M> sortedPending(const CompletedMigrations& completed, const std::vector<M>& registry) {
  std::vector<M> out;
  for (const auto& m : registry) {
    if (!completed.count(m.ID)) out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const M& a, const M& b) { return a.ID < b.ID; });
  return out;
}

// The common run of both runners. `apply` calls one migration's Apply on the tree.
template <class M, class ApplyFn>
bool runMigrations(const RunnerSpec& spec, const std::vector<M>& registry, const MigrationOutput& out,
                   bool autoMode, const FileCycle& cycle, ApplyFn apply) {
  // Cheap checks first, without locks: nothing is made or touched for an instance without the
  // file or with nothing pending.
  auto text = base::tryReadFile(spec.filePath);
  if (!text || !decodeTree(*text, spec.nullIsEmpty)) return false;
  if (sortedPending(loadCompletedRecord(spec.recordPath), registry).empty()) return false;

  // The record's lock is held from its read to its write so that ids another writer records
  // meanwhile are kept. Without it (no ~/.vandu possible) the record cannot be saved either; the
  // migrations still run and are offered again next time.
  std::optional<base::FileLock> recordLock;
  try {
    recordLock.emplace(lockMigrationRecord(spec.recordPath));
  } catch (const std::exception&) {
  }

  // A write the last run recorded as under way (killed before it recorded the ids as completed):
  // when the file holds that write's content, its ids are done and must not run again.
  if (auto pending = loadPendingRecord(spec.recordPath)) {
    CompletedMigrations settled = loadCompletedRecord(spec.recordPath);
    auto now = base::tryReadFile(spec.filePath);
    if (now && base::sha256Hex(*now) == pending->contentSHA256) settled.insert(pending->ids.begin(), pending->ids.end());
    saveCompletedRecord(spec.recordPath, settled);
  }

  CompletedMigrations completed;
  std::vector<std::string> ran;      // recorded after a successful write
  std::vector<std::string> applied;  // reported a change
  bool encodeFailed = false;
  try {
    cycle([&](const std::optional<std::string>& current) -> std::optional<std::string> {
      if (!current) return std::nullopt;
      auto tree = decodeTree(*current, spec.nullIsEmpty);
      if (!tree) return std::nullopt;
      completed = loadCompletedRecord(spec.recordPath);
      for (const auto& m : sortedPending(completed, registry)) {
        MigrationResult r = MigrationResult::NotReady;
        try {
          r = apply(m, *tree);
        } catch (const std::exception&) {
          // A migration that broke off half-way is not recorded; it runs again next time.
        }
        if (r == MigrationResult::NotReady) continue;
        ran.push_back(m.ID);
        if (r == MigrationResult::Changed) applied.push_back(m.ID);
      }
      if (applied.empty()) return std::nullopt;
      std::string next;
      try {
        next = base::toJSONText(*tree, {.indent = true});
      } catch (const std::exception&) {
        encodeFailed = true;
        throw;
      }
      // Recorded before the file is replaced: see PendingMigrations.
      const PendingMigrations pending{CompletedMigrations(ran.begin(), ran.end()), base::sha256Hex(next)};
      saveCompletedRecord(spec.recordPath, completed, &pending);
      return next;
    });
  } catch (const std::exception& e) {
    if (!encodeFailed && !autoMode) emit(out.warn, spec.warnLine + e.what());
    return false;
  }

  if (!applied.empty()) {
    if (!autoMode) {
      for (const auto& id : applied) emit(out.success, spec.appliedLine + id);
    }
    std::string ids;
    for (const auto& id : applied) ids += (ids.empty() ? "" : ",") + id;
    emit(out.notice, fmt::format("{} count={} ids=[{}]", spec.summaryPrefix, applied.size(), ids));
  }
  if (!ran.empty()) {
    completed.insert(ran.begin(), ran.end());
    saveCompletedRecord(spec.recordPath, completed);
  }
  return !applied.empty();
}

std::vector<ConfigMigration> buildConfigRegistry() {
  auto all = detail::speechImageAndModelMigrations();
  auto later = detail::compactionLimitAndPluginMigrations();
  all.insert(all.end(), later.begin(), later.end());
  return all;
}

}  // namespace

const std::vector<ConfigMigration>& configMigrationRegistry() {
  static const std::vector<ConfigMigration> registry = buildConfigRegistry();
  return registry;
}

const std::vector<ExecApprovalsMigration>& execApprovalsMigrationRegistry() {
  static const std::vector<ExecApprovalsMigration> registry = detail::execApprovalsSeedMigrations();
  return registry;
}

std::vector<ConfigMigration> pendingMigrations(const CompletedMigrations& completed,
                                               const std::vector<ConfigMigration>& registry) {
  return sortedPending(completed, registry);
}

std::vector<ExecApprovalsMigration> pendingExecApprovalsMigrations(const CompletedMigrations& completed,
                                                                   const std::vector<ExecApprovalsMigration>& registry) {
  return sortedPending(completed, registry);
}

const ConfigMigration* findConfigMigration(const std::string& id) {
  for (const auto& m : configMigrationRegistry()) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

bool applyConfigMigrations(const MigrationEnv& env, const MigrationOutput& out, bool autoMode,
                           const std::vector<ConfigMigration>& registry) {
  const RunnerSpec spec{
      .filePath = openclawJsonPath(env.home),
      .recordPath = configMigrationsRecordPath(env.home),
      .appliedLine = "Applied config migration: ",
      .warnLine = "Could not write config migration: ",
      .summaryPrefix = "[vandu update] config migrations applied",
  };
  return runMigrations(
      spec, registry, out, autoMode,
      [&](const FileEdit& edit) { updateOpenclawJson(spec.filePath, edit); },
      [&](const ConfigMigration& m, json& tree) { return m.Apply(tree, env); });
}

bool applyConfigMigrations(const MigrationEnv& env, const MigrationOutput& out, bool autoMode) {
  return applyConfigMigrations(env, out, autoMode, configMigrationRegistry());
}

bool applyConfigMigrations(const MigrationOutput& out, bool autoMode) {
  auto home = identity::homeDir();
  if (!home) return false;
  return applyConfigMigrations(MigrationEnv{.home = *home}, out, autoMode);
}

bool applyExecApprovalsMigrations(const MigrationEnv& env, const MigrationOutput& out, bool autoMode,
                                  const std::vector<ExecApprovalsMigration>& registry) {
  const RunnerSpec spec{
      .filePath = env.home + "/.openclaw/exec-approvals.json",
      .recordPath = execApprovalsMigrationsRecordPath(env.home),
      .appliedLine = "Applied exec-approvals migration: ",
      .warnLine = "Could not write exec-approvals migration: ",
      .summaryPrefix = "[vandu update] exec-approvals migrations applied",
      .nullIsEmpty = true,
  };
  return runMigrations(
      spec, registry, out, autoMode, [&](const FileEdit& edit) { updateExecApprovalsJson(spec.filePath, edit); },
      [&](const ExecApprovalsMigration& m, json& tree) { return m.Apply(tree, env.home); });
}

bool applyExecApprovalsMigrations(const MigrationEnv& env, const MigrationOutput& out, bool autoMode) {
  return applyExecApprovalsMigrations(env, out, autoMode, execApprovalsMigrationRegistry());
}

bool applyExecApprovalsMigrations(const MigrationOutput& out, bool autoMode) {
  auto home = identity::homeDir();
  if (!home) return false;
  return applyExecApprovalsMigrations(MigrationEnv{.home = *home}, out, autoMode);
}

void runProgramQuietly(const MigrationEnv& env, const std::vector<std::string>& argv) {
  if (env.runQuietly) {
    env.runQuietly(argv);
    return;
  }
  base::runIgnoringFailure(argv, base::discardingOutput());
}

std::string migrationAIBaseURL() { return defaultAIBaseURL(); }

std::optional<std::string> readVanduAPIKey(const std::string& home) {
  auto text = identity::tryReadIdentityFileBytesAt(home, identity::kAPIKeyFile);
  if (!text) return std::nullopt;
  std::string key(base::trimSpace(*text));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string readApiKeyForMigration(const std::string& home) {
  auto text = identity::tryReadIdentityFileBytesAt(home, identity::kAPIKeyFile);
  if (!text) return "";
  std::string key;
  for (char c : *text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') key += c;
  }
  return key;
}

}  // namespace vandu::openclaw
