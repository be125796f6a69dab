// One read-modify-write cycle of openclaw.json as a generic JSON tree, through the one writer of
// that file (openclaw/config_file.hpp): shared by the claim's merge and its sections.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vandu::lifecycle {

// Reads the file at `path`, parses it as a JSON object and runs `mutator` on it; when the mutator
// reports a change, the tree is written back (two-space indentation, sorted keys, final newline)
// under the file's lock. Returns whether it was written. Errors: "read <label>: <cause>" when the
// file is missing or unreadable, "parse <label>: <cause>" when it is not a JSON object, and the
// writer's own. The mutator may run more than once only if it throws; it must not keep state
// between calls beyond what it reports.
bool editOpenclawTree(const std::string& path, const std::string& label,
                      const std::function<bool(nlohmann::json& tree)>& mutator);

}  // namespace vandu::lifecycle
