// The repairs' shell runner and backups; see repair_tools.hpp.
#include "host/repair_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/fs.hpp"
#include "base/proc.hpp"

namespace vandu::host {

namespace fs = std::filesystem;

std::string runLocal(const std::string& command) {
  auto r = base::runIgnoringFailure({"bash", "-c", command}, base::combinedOutput());
  return r ? r->out : std::string();
}

namespace {

// The copies "<name>.backup.<seconds>" beside `path`, newest first.
std::vector<std::pair<long long, fs::path>> listBackups(const std::string& path) {
  fs::path target(path);
  std::string prefix = target.filename().string() + ".backup.";
  std::vector<std::pair<long long, fs::path>> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path().empty() ? "." : target.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(name).substr(prefix.size());
    long long stamp = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) continue;
    copies.emplace_back(stamp, entry.path());
  }
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return copies;
}

// Removes all but the newest `keep` copies beside `path`.
void pruneBackups(const std::string& path, int keep) {
  const auto copies = listBackups(path);
  std::error_code ec;
  for (std::size_t i = static_cast<std::size_t>(keep); i < copies.size(); ++i) fs::remove(copies[i].second, ec);
}

}  // namespace

std::string backupFile(const std::string& path, BackupKind kind) {
  std::string content = base::readFile(path);
  // A copy equal to the newest one is not made again: repeated runs over an unchanged file would
  // otherwise push the last copy that differs (say, keys a regeneration dropped) out of the kept
  // few.
  if (const auto copies = listBackups(path); !copies.empty()) {
    if (auto newest = base::tryReadFile(copies.front().second.string()); newest && *newest == content) {
      return copies.front().second.string();
    }
  }
  std::string copy = fmt::format("{}.backup.{}", path, static_cast<long long>(std::time(nullptr)));
  const bool secret = kind == BackupKind::Secrets;
  base::atomicWrite(copy, content, secret ? 0600 : 0644, {.keepExistingMode = false, .fsync = false});
  if (secret) pruneBackups(path, kBackupsKept);
  return copy;
}

}  // namespace vandu::host
