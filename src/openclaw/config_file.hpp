// The one way this program reads and replaces ~/.openclaw/openclaw.json, whoever reads or changes
// it (the generator, migrations, stamp resets, channel preservation, repairs, the checks and
// reports that look into it): its path, its readers, the writer and the tree edit on top of it. The file holds the instance's keys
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vandu::openclaw {

// <home>/.openclaw and <home>/.openclaw/openclaw.json.
std::string openclawDir(const std::string& home);
std::string openclawJsonPath(const std::string& home);

// The file's own name, for code that recognises it among other files and for error texts.
inline constexpr std::string_view kOpenclawJsonName = "openclaw.json";

// The bytes of <home>/.openclaw/openclaw.json as they stand; nothing when the file is missing or
// cannot be read.
std::optional<std::string> tryReadOpenclawJsonText(const std::string& home);

// The bytes of <home>/.openclaw/openclaw.json. Throws the read's SystemError unchanged ("open
// <path>: <reason>").
std::string readOpenclawJsonText(const std::string& home);

// <home>/.openclaw/openclaw.json as a JSON object; nothing when the file is missing, cannot be
// read, is longer than `maxBytes`, is not JSON or is not an object.
std::optional<nlohmann::json> tryReadOpenclawJson(const std::string& home, std::size_t maxBytes = SIZE_MAX);

// How a document that is the JSON literal null reads: refused like any other non-object, or as an
// empty object.
enum class NullDocument { Refused, ReadsAsEmpty };

// The bytes `text` of the file as a JSON object. Throws vandu::Error "parse <label>: <cause>"
// when it is not JSON, and "parse <label>: json: cannot unmarshal <array|string|number|bool|null>
// into Go value of type map[string]interface {}" when it is another JSON value.
nlohmann::json parseOpenclawJsonObject(const std::string& text, const std::string& label,
                                       NullDocument null = NullDocument::Refused);

// The file at `path` (normally openclawJsonPath(home)) read and parsed as a JSON object. Throws
// "read <label>: <cause>" when it is missing or cannot be read, and parseOpenclawJsonObject's
// errors.
nlohmann::json readOpenclawJsonAt(const std::string& path, const std::string& label,
                                  NullDocument null = NullDocument::Refused);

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

// One read-modify-write cycle of the file at `path` as a generic JSON tree, through
// updateOpenclawJson: reads it, parses it as a JSON object and runs `mutator` on it; when the
// mutator reports a change, the tree is written back (two-space indentation, sorted keys, final
// newline) under the file's lock. Returns whether it was written. Errors: "read <label>: <cause>"
// when the file is missing or unreadable, "parse <label>: <cause>" when it is not a JSON object,
// and the writer's own. The mutator may run more than once only if it throws; it must not keep
// state between calls beyond what it reports.
bool editOpenclawJsonTree(const std::string& path, const std::string& label,
                          const std::function<bool(nlohmann::json& tree)>& mutator);

}  // namespace vandu::openclaw
