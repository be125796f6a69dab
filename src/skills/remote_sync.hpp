// The sync of the service's skills release: a JSON manifest at <base>/skills/manifest.json names
// a gzip-compressed tar archive (with its SHA-256) and the tree hash of every skill folder in it.
// The archive is downloaded, checked, unpacked into a staging folder beside the skill folders and
// verified skill by skill before any skill folder is touched; then each skill is installed or
// updated whole (skill_folder.hpp) by the same local-edit rules as the built-in sync, and
// recorded in ~/.vandu/skill-versions.json.
//
// Failures are hard (hardFailError: the release is wrong or cannot be trusted, and a caller must
// not fall back to the built-in skills) or soft (network, server error, a local file problem;
// the last marked LocalFileError).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "skills/embedded_sync.hpp"

namespace vandu::skills {

// Marks an integrity failure of a remote sync. Its text is the inner error's, and the inner error
// is its cause; callers find it with findError<hardFailError> through any wrapping.
class hardFailError : public Error {
 public:
  explicit hardFailError(const std::string& message) : Error(message, std::make_exception_ptr(Error(message))) {}
};

// Marks a soft failure of the part of a sync that writes on this machine (the staging folder under
// the skills folder, the tarball file, unpacking, installing, the versions file): the release was
// reached, so falling back to the skills built into the executable would only put older copies
// over the skills already installed from it. Its text is the inner error's, its cause that error.
class LocalFileError : public Error {
 public:
  LocalFileError(const std::string& message, std::exception_ptr cause) : Error(message, std::move(cause)) {}
};

// Throws hardFailError with the text.
[[noreturn]] void hardFail(const std::string& text);

// Limits of one sync.
inline constexpr std::size_t kManifestReadCap = 65536;
inline constexpr std::uint64_t kTarballCap = 33554432;                  // compressed
inline constexpr std::uint64_t kTarFileCap = 8388608;                   // one regular file
inline constexpr std::uint64_t kTarTotalCap = 268435456;                // all files together
inline constexpr std::chrono::milliseconds kRemoteRequestTimeout{30000};  // each request

struct RemoteSyncer {
  std::string BaseURL{};  // the service's base URL, without /api/v1
  std::chrono::milliseconds RequestTimeout = kRemoteRequestTimeout;

  // Runs the sync within `budget` (both requests together). Throws SkillSyncError carrying the
  // results of the skills already handled; its cause chain holds a hardFailError for a hard
  // failure.
  std::vector<SkillSyncResult> Sync(std::chrono::milliseconds budget, const std::string& homeDir,
                                    const std::string& destDir) const;
};

// A syncer for `baseURL` with 30-second requests, run within `budget` (the callers give 60 s).
std::vector<SkillSyncResult> SyncRemoteSkills(std::chrono::milliseconds budget, const std::string& baseURL,
                                              const std::string& homeDir, const std::string& destDir);

// URL helpers: the base URL's path without trailing "/", "/", then `path` without leading "/";
// and a reference resolved against a URL (an absolute URL unchanged, a bare name a sibling, "/x"
// at the host's root). Both throw vandu::Error with curl's reason for a text that does not parse.
std::string joinURL(const std::string& base, const std::string& path);
std::string resolveURL(const std::string& base, const std::string& ref);

// Unpacks a .tar.gz into destDir with the checks of a skill release (no path outside destDir,
// no links, regular files within the size caps, files 0644 and folders 0755).
void extractTarGz(const std::string& path, const std::string& destDir);


}  // namespace vandu::skills
