// Cache files of the background checks (update_check.json, workspace_check.json): one JSON
// object with "checked_at" (RFC 3339, when the check last ran) next to the check's own result.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json_value.hpp"
#include "base/time.hpp"

namespace vandu::commands {

struct checkedCacheFile {
  base::Time CheckedAt;    // checked_at; left default when missing or null
  base::JsonValue Object;  // the whole object, for the check's own fields
};

// Reads the cache at `path`; nullopt when the path is empty, the file is missing or unreadable,
// it is not a JSON object, or its checked_at is not an RFC 3339 string.
std::optional<checkedCacheFile> loadCheckedCache(const std::string& path);

// Writes {"checked_at": now, key: value} to `path` (folder 0700, file 0600, through a temporary
// file). An empty path or a failed write is ignored: the next run checks again.
void saveCheckedCache(const std::string& path, const std::string& key,
                      const nlohmann::ordered_json& value);

}  // namespace vandu::commands
