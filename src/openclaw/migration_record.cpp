/*
 * Keeps the ids of finished migrations in JSON record files and answers whether an id is among
 * them. Reading is lenient: content of an unexpected shape counts as nothing recorded. The save
 * functions build the whole text anew from a set, while appendMigrationCompleted edits the parsed
 * document and so keeps its other members. Loading and saving take no lock themselves, so code
 * that loads, changes and saves a record has to hold its lock across all three steps, as
 * recordCompletedMigration does.
 */
#include "openclaw/migration_record.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "identity/home.hpp"

namespace vandu::openclaw {

namespace {

using nlohmann::json;

using identity::vanduDir;

json idList(const CompletedMigrations& ids) {
  // Starting from an explicit array makes an empty set come out as [] and not as null.
  json list = json::array();
  for (const auto& id : ids) list.push_back(id);  // std::set keeps byte order
  return list;
}

// A null `pending` leaves the member out, so saving without one is what drops an earlier pending
// entry from the file.
std::string recordText(const CompletedMigrations& completed, const PendingMigrations* pending) {
  json doc{{"completed", idList(completed)}};
  if (pending) doc["pending"] = json{{"ids", idList(pending->ids)}, {"sha256", pending->contentSHA256}};
  return base::toJSONText(doc, {.indent = true});
}

}  // namespace

std::string configMigrationsRecordPath(const std::string& home) { return vanduDir(home) + "/config-migrations.json"; }

std::string execApprovalsMigrationsRecordPath(const std::string& home) {
  return vanduDir(home) + "/exec-approvals-migrations.json";
}

base::FileLock lockMigrationRecord(const std::string& recordPath) {
  // The folder comes first because the lock needs a side file. The caller must keep the returned
  // lock in a variable, since it holds only for that object's lifetime.
  identity::ensureFolderOf(recordPath, 0755);
  return base::FileLock::forFile(recordPath);
}

CompletedMigrations loadCompletedRecord(const std::string& recordPath) {
  auto text = base::tryReadFile(recordPath);
  if (!text) return {};
  auto doc = base::tryParseJSON(*text);
  if (!doc || !doc->is_object()) return {};
  const json* list = base::jsonMember(*doc, "completed");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return {};
  CompletedMigrations out;
  for (const auto& id : *list) {
    // One non-text entry voids the whole list: ["a", 3] loads as the empty set, not as {a}.
    if (!id.is_string()) return {};
    out.insert(id.get<std::string>());
  }
  return out;
}

CompletedMigrations loadCompletedMigrations(const std::string& home) {
  return loadCompletedRecord(configMigrationsRecordPath(home));
}

CompletedMigrations loadCompletedExecApprovalsMigrations(const std::string& home) {
  return loadCompletedRecord(execApprovalsMigrationsRecordPath(home));
}

std::optional<PendingMigrations> loadPendingRecord(const std::string& recordPath) {
  auto text = base::tryReadFile(recordPath);
  if (!text) return std::nullopt;
  auto doc = base::tryParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json* pending = base::objectAt(*doc, "pending");
  if (!pending) return std::nullopt;
  const json* ids = base::listAt(*pending, "ids");
  auto sha = base::textAt(*pending, "sha256");
  // The ids and the hash are of use only together, as the hash decides whether those ids count as
  // done; half an entry is treated as none.
  if (!ids || !sha) return std::nullopt;
  PendingMigrations out;
  out.contentSHA256 = *sha;
  for (const auto& id : *ids) {
    if (!id.is_string()) return std::nullopt;
    out.ids.insert(id.get<std::string>());
  }
  return out;
}

// Ids in the file but not in `completed` are lost, so the set must come from a load made under the
// same lock.
bool saveCompletedRecord(const std::string& recordPath, const CompletedMigrations& completed,
                         const PendingMigrations* pending) {
  try {
    identity::ensureFolderOf(recordPath, 0755);
    // 0644 applies only to a new file; an existing one keeps its mode.
    base::atomicWrite(recordPath, recordText(completed, pending), 0644, {.keepExistingMode = true});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool saveCompletedMigrations(const std::string& home, const CompletedMigrations& completed) {
  return saveCompletedRecord(configMigrationsRecordPath(home), completed);
}

bool saveCompletedExecApprovalsMigrations(const std::string& home, const CompletedMigrations& completed) {
  return saveCompletedRecord(execApprovalsMigrationsRecordPath(home), completed);
}

bool recordCompletedMigration(const std::string& home, const std::string& id) {
  const std::string path = configMigrationsRecordPath(home);
  try {
    base::FileLock lock = lockMigrationRecord(path);
    // Loaded only once the lock is held: if the file had {a} and another writer has since added b,
    // adding c saves {a, b, c}. The lock lasts until the function returns, after the save.
    CompletedMigrations completed = loadCompletedRecord(path);
    completed.insert(id);
    return saveCompletedRecord(path, completed);
  } catch (const std::exception&) {
    return false;
  }
}

bool migrationAlreadyApplied(const std::string& home, const std::string& id) {
  auto text = base::tryReadFile(configMigrationsRecordPath(home));
  if (!text) return false;
  auto doc = base::tryParseJSON(*text);
  if (!doc || !doc->is_object()) return false;
  const json* list = base::listAt(*doc, "completed");
  if (!list) return false;
  for (const auto& item : *list) {
    // Entries that are not text are skipped here, so ["a", 3] still reports a as applied, unlike
    // in loadCompletedRecord.
    if (item.is_string() && item.get<std::string>() == id) return true;
  }
  return false;
}

void appendMigrationCompleted(const std::string& home, const std::string& id) {
  const std::string path = configMigrationsRecordPath(home);
  base::FileLock lock = base::FileLock::forFile(path);
  // Stays an empty object when the file is missing or not a JSON object, so the id then starts a
  // new record.
  json doc = json::object();
  if (auto text = base::tryReadFile(path)) {
    if (auto parsed = base::tryParseJSON(*text); parsed && parsed->is_object()) doc = std::move(*parsed);
  }
  json* list = base::jsonMember(doc, "completed");
  if (list && list->is_array()) {
    for (const auto& item : *list) {
      // Leaves before the write, so a repeated id changes neither the file's content nor its mode.
      if (item.is_string() && item.get<std::string>() == id) return;
    }
    // `list` points into `doc`, so this changes the document written below: ["b"] plus a becomes
    // ["b", "a"], unsorted.
    list->push_back(id);
  } else {
    doc["completed"] = json::array({id});
  }
  writeJSONFileAtomic(path, doc);
}

void writeJSONFileAtomic(const std::string& path, const json& doc) {
  // The existing mode is not kept: the file ends up 0600 even if it was 0644, and a later
  // saveCompletedRecord then preserves 0600.
  base::atomicWrite(path, base::toJSONText(doc, {.indent = true}), 0600);
}

}  // namespace vandu::openclaw
