// The one way this program replaces ~/.openclaw/openclaw.json, whoever changes it (the generator,
// migrations, stamp resets, channel preservation, repairs). The file holds the instance's keys
// and tokens, and OpenClaw, the timers and the operator's commands may all rewrite it, so every
// change is a read-modify-write cycle that
//   - holds an exclusive flock on the empty side file ~/.openclaw/.openclaw.json.lock from the
//     read to the rename, so concurrent writers take turns and none loses another's change;
//   - writes the new bytes to a mkstemp file in the same folder, fsyncs it, renames it over the
//     target and fsyncs the folder, so readers see the old or the new file whole, also after a
//     crash;
//   - gives the new file mode 0600, or the existing file's mode when that is stricter
//     (existing & 0600), never a looser one;
//   - leaves a file whose bytes would not change untouched (no write, no chmod, same inode and
//     time stamps);
//   - removes temporary files of earlier cycles that a crash left behind (older than a minute).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vandu::openclaw {

// Receives the current bytes (nothing when the file is missing) and returns
// the bytes to write, or nothing to leave the file as it is. Runs while the lock is held; it may
// throw, which ends the cycle without writing.
using OpenclawJsonEdit = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

// Runs one read-modify-write cycle on the file at `path` (normally openclawJsonPath(home); its
// folder must exist). Returns true when the file was replaced, false when it was left untouched.
// Errors: "open <side file>: …" or "lock <side file>: …" when the lock cannot be taken, "read
// openclaw.json: …" when the file exists but cannot be read (nothing is written), "write temp file: …" when the
// temporary file cannot be made, written or synced (the target is untouched; the temporary file
// is removed), "atomic rename: …" when the rename fails (the same).
bool updateOpenclawJson(const std::string& path, const OpenclawJsonEdit& edit);

// The side file that updateOpenclawJson locks for `path`: "<folder>/.<name>.lock".
std::string openclawJsonLockPath(const std::string& path);

}  // namespace vandu::openclaw
