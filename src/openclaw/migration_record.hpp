// The records of one-off migrations done on this instance: ~/.vandu/config-migrations.json (the
// openclaw.json migrations, Projects mode, the persona back-fill, the single-sign-on back-fill)
// and ~/.vandu/exec-approvals-migrations.json (the exec allow-list seed). Each is a JSON object
// whose member "completed" lists the ids done:
//
//   {
//     "completed": [
//       "20260327_queue_mode_collect",
//       ...
//     ]
//   }
//
// Two writers share config-migrations.json. The migration runners rewrite it from the set they
// hold (ids sorted, other members dropped, the file's mode kept, 0644 when new); the one-off tasks
// append their own id to what the file holds (other members kept, 0600). Both keep every id that
// any writer recorded, and both hold the record's lock (lockMigrationRecord) from their read to
// their write so that a concurrent writer's id is never lost.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/fs.hpp"

namespace vandu::openclaw {

using CompletedMigrations = std::set<std::string>;

// <home>/.vandu/config-migrations.json and <home>/.vandu/exec-approvals-migrations.json.
std::string configMigrationsRecordPath(const std::string& home);
std::string execApprovalsMigrationsRecordPath(const std::string& home);

// Takes the lock of a record file (<home>/.vandu made 0755 when missing). Throws SystemError when
// the lock's side file cannot be made.
base::FileLock lockMigrationRecord(const std::string& recordPath);

// The ids of a record file. A missing or unreadable file, text that is not JSON, a top level that
// is not an object, a "completed" that is not a list or holds a non-text entry: the empty set.
// Other members are ignored.
CompletedMigrations loadCompletedRecord(const std::string& recordPath);
CompletedMigrations loadCompletedMigrations(const std::string& home);
CompletedMigrations loadCompletedExecApprovalsMigrations(const std::string& home);

// A runner's write of its file that was under way: the ids whose changes the new content holds and
// the SHA-256 (lowercase hex) of that content. A runner records it beside "completed" before it
// replaces the file and drops it once the ids are recorded as completed, so that a run killed
// between the two writes is settled by the next run: content equal to the hash means the write
// happened and the ids are done (running them again on their own output could add to it twice);
// any other content means it did not, and they run again.
//
//   {"completed": [...], "pending": {"ids": [...], "sha256": "..."}}
struct PendingMigrations {
  CompletedMigrations ids{};
  std::string contentSHA256{};
};

// The "pending" member of a record file; nothing when there is none or it is not of that shape.
std::optional<PendingMigrations> loadPendingRecord(const std::string& recordPath);

// Writes {"completed": [ids in byte order]} (two-space indentation, no final line feed), and the
// "pending" member when given, so that a failed write leaves the old record whole; the file keeps
// its mode, 0644 when new; <home>/.vandu is made (0755) when missing. True when written; every
// failure gives false.
bool saveCompletedRecord(const std::string& recordPath, const CompletedMigrations& completed,
                         const PendingMigrations* pending = nullptr);
bool saveCompletedMigrations(const std::string& home, const CompletedMigrations& completed);
bool saveCompletedExecApprovalsMigrations(const std::string& home, const CompletedMigrations& completed);

// Adds `id` to <home>/.vandu/config-migrations.json in the runners' form (see
// saveCompletedRecord), under the record's lock and on top of what the file holds then, so ids
// recorded meanwhile by other writers stay. For one-off tasks that decided long after reading the
// record (across a call to the service). False when the record could not be written.
bool recordCompletedMigration(const std::string& home, const std::string& id);

// True when <home>/.vandu/config-migrations.json is a JSON object whose "completed" list holds
// the text `id`; false otherwise, also for a missing or invalid file.
bool migrationAlreadyApplied(const std::string& home, const std::string& id);

// Appends `id` to "completed" of <home>/.vandu/config-migrations.json, keeping the file's other
// members and ids in their order (a missing, unreadable or invalid file counts as an empty
// object; a "completed" that is not a list is replaced by a new one). Writes nothing when the id
// is there already. The folder <home>/.vandu must exist. Throws on failure.
void appendMigrationCompleted(const std::string& home, const std::string& id);

// Writes `doc` to `path` with two-space indentation, sorted members and no final line feed,
// through a temporary file "openclaw-<random>" in the same folder that gets mode 0600 and is
// renamed over the target. The folder must exist. Throws SystemError on failure; the temporary
// file never stays behind.
void writeJSONFileAtomic(const std::string& path, const nlohmann::json& doc);

}  // namespace vandu::openclaw
