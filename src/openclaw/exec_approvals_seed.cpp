// The exec-approvals migration: OpenClaw's allow-list shared by all agents (the scope "*") names
// this program, by its bare name and by its installed path, so that agents may run it.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_tree.hpp"
#include "openclaw/migrations.hpp"

namespace vandu::openclaw {

namespace {

using nlohmann::json;

MigrationResult seedVanduAllowlist(json& doc, const std::string& home) {
  json* agents = base::jsonMember(doc, "agents");
  if (!agents || !agents->is_object()) return MigrationResult::Unchanged;
  json* shared = base::jsonMember(*agents, "*");
  if (!shared || !shared->is_object()) return MigrationResult::Unchanged;

  json list = json::array();
  if (const json* current = base::listAt(*shared, "allowlist")) list = *current;
  std::vector<std::string> present;
  for (const auto& entry : list) {
    if (auto pattern = entry.is_object() ? base::textAt(entry, "pattern") : std::nullopt) present.push_back(*pattern);
  }
  bool appended = false;
  for (const std::string& wanted : {std::string("vandu"), home + "/.local/bin/vandu"}) {
    if (std::find(present.begin(), present.end(), wanted) != present.end()) continue;
    list.push_back(json{{"pattern", wanted}, {"source", "vandu-migration"}});
    appended = true;
  }
  if (!appended) return MigrationResult::Unchanged;
  (*shared)["allowlist"] = std::move(list);
  return MigrationResult::Changed;
}

}  // namespace

namespace detail {

std::vector<ExecApprovalsMigration> execApprovalsSeedMigrations() {
  return {{"20260618_seed_vandu_allowlist", seedVanduAllowlist}};
}

}  // namespace detail

}  // namespace vandu::openclaw
