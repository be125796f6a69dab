// The openclaw.json migrations of context compaction and session upkeep, run and provider
// time-outs, token limits of the service's virtual models, the image model's name, the skills
// budget, retired keys, Telegram tool-progress previews and the web-search plugin (late April to
// June 2026).
#include <array>
#include <string_view>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "openclaw/migration_tree.hpp"
#include "openclaw/migrations.hpp"

namespace vandu::openclaw {

namespace {

using nlohmann::json;
using R = MigrationResult;

// Folds the collected change flag into the two outcomes used here; the migrations in this group
// never return NotReady.
R result(bool changed) { return changed ? R::Changed : R::Unchanged; }

// The plugin ids that count as a web-search provider.
constexpr std::array<std::string_view, 3> knownSearchProviders = {"duckduckgo", "brave", "tavily"};

bool ensureVanduAICompactionModel(json& cfg) {
  return ensureVanduModelEntry(cfg, virtualModelEntry("vandu-ai-compaction", "Vandu AI Compaction", false, false, 8192));
}

bool ensureVanduAIImageModel(json& cfg) {
  return ensureVanduModelEntry(cfg, virtualModelEntry("vandu-ai-image", "Vandu AI Image", false, true, 8192));
}

// Lets the agent "main" run this program from its installed path with any arguments, through
// OpenClaw's own allow-list command; its output and outcome do not matter.
void ensureVanduCliAllowlisted(const MigrationEnv& env) {
  // Both the local program path and the allow-listed command are built from the home folder, so
  // without one there is nothing to register.
  if (env.home.empty()) return;
  const std::string local = env.home + "/.npm-global/bin/openclaw";
  struct stat st {};
  // The copy under the home folder wins when stat finds it; otherwise the bare program name is
  // handed over.
  const std::string program = ::stat(local.c_str(), &st) == 0 ? local : "openclaw";
  runProgramQuietly(env, {program, "approvals", "allowlist", "add", "--agent", "main", env.home + "/.local/bin/vandu *"});
}

R addCompactionDefaults(json& cfg, const MigrationEnv& env) {
  // Each later setter stands to the left of `|| changed`, so it runs even after an earlier one
  // reported a change. With the operands swapped, short-circuiting would skip every setter after
  // the first change.
  bool changed = setNestedNumber(cfg, "agents.defaults.compaction.reserveTokensFloor", 100000);
  changed = setNestedString(cfg, "agents.defaults.compaction.model", "vandu/vandu-ai-compaction") || changed;
  changed = setNestedBool(cfg, "agents.defaults.compaction.memoryFlush.enabled", true) || changed;
  changed = setNestedString(cfg, "agents.defaults.contextPruning.mode", "cache-ttl") || changed;
  changed = setNestedString(cfg, "agents.defaults.contextPruning.ttl", "5m") || changed;
  changed = setNestedString(cfg, "session.maintenance.mode", "enforce") || changed;
  changed = setNestedString(cfg, "session.maintenance.pruneAfter", "30d") || changed;
  changed = setNestedNumber(cfg, "session.maintenance.maxEntries", 500) || changed;
  changed = ensureVanduAICompactionModel(cfg) || changed;
  // This call has no part in `changed`: a run in which all values were already set still reports
  // Unchanged.
  ensureVanduCliAllowlisted(env);
  return result(changed);
}

R widenRunTimeout(json& cfg, const MigrationEnv&) {
  bool changed = false;
  json& defaults = ensureObjectPath(cfg, "agents.defaults", changed);
  // ensureObjectPath may already have set `changed`, so a value that is right still returns
  // result(changed) and not plain Unchanged.
  if (integerPartIs(base::jsonMember(defaults, "timeoutSeconds"), 1800)) return result(changed);
  defaults["timeoutSeconds"] = 1800;
  return R::Changed;
}

R removeSpeechCore(json& cfg, const MigrationEnv&) {
  json* plugins = requireObjectPath(cfg, "plugins");
  if (!plugins) return R::Unchanged;
  json* allow = base::jsonMember(*plugins, "allow");
  if (!allow || !allow->is_array()) return R::Unchanged;
  // The list is filtered into a copy that keeps the order and drops every "speech-core",
  // duplicates included. The sizes then tell whether anything went: ["a", "speech-core"] leaves 1
  // of 2 and is replaced, ["a"] leaves 1 of 1 and stays.
  json kept = json::array();
  for (const auto& id : *allow) {
    // The is_string test must come first, because get<std::string> throws on another JSON kind;
    // entries that are not strings are kept.
    if (!(id.is_string() && id.get<std::string>() == "speech-core")) kept.push_back(id);
  }
  if (kept.size() == allow->size()) return R::Unchanged;
  *allow = std::move(kept);
  return R::Changed;
}

R renameImageModel(json& cfg, const MigrationEnv&) {
  bool changed = false;
  if (json* defaults = requireObjectPath(cfg, "agents.defaults")) {
    // Only this exact old name is replaced; any other image model stays as chosen.
    if (base::textAt(*defaults, "imageModel") == "vandu/vandu-ai") {
      (*defaults)["imageModel"] = "vandu/vandu-ai-image";
      changed = true;
    }
  }
  // The model entry is ensured whether or not the name was changed above, so a configuration that
  // already uses the new name gets it too.
  changed = ensureVanduAIImageModel(cfg) || changed;
  return result(changed);
}

// Listed twice in the table under two ids. Running it again is harmless: a stored 600 is left
// alone, while another value that appeared in between is set back to 600.
R setVanduProviderTimeout(json& cfg, const MigrationEnv&) {
  bool changed = false;
  json& vandu = ensureObjectPath(cfg, "models.providers.vandu", changed);
  if (integerPartIs(base::jsonMember(vandu, "timeoutSeconds"), 600)) return result(changed);
  vandu["timeoutSeconds"] = 600;
  return R::Changed;
}

// Raises the first models.providers.vandu.models entry with this id from `from` to `to`
// maxTokens; an entry with any other value (or none) is left, and later entries with the same id
// are not looked at.
bool raiseModelMaxTokens(json& cfg, std::string_view id, double from, double to) {
  json* vandu = requireObjectPath(cfg, "models.providers.vandu");
  if (!vandu) return false;
  json* models = base::jsonMember(*vandu, "models");
  if (!models || !models->is_array()) return false;
  for (auto& entry : *models) {
    if (!entry.is_object() || base::textAt(entry, "id") != id) continue;
    // The old value acts as the condition: 8192 becomes 32768, but 16384 set by hand stays, and so
    // does an entry that already holds 32768.
    if (base::numberAt(entry, "maxTokens") != from) return false;
    return setNestedNumber(entry, "maxTokens", to);
  }
  return false;
}

R raiseMaxTokens(json& cfg, const MigrationEnv&) {
  bool changed = false;
  for (auto id : {"vandu-ai", "vandu-ai-sub", "vandu-ai-fallback"}) {
    // The call stands before `|| changed` so that all three ids are tried, even when the first was
    // raised.
    changed = raiseModelMaxTokens(cfg, id, 8192, 32768) || changed;
  }
  const json* diagnostics = base::objectAt(cfg, "diagnostics");
  // Presence decides, not the value: an explicit false under diagnostics.enabled survives, and
  // only a missing key becomes true.
  if (!(diagnostics && diagnostics->contains("enabled"))) {
    changed = setNestedBool(cfg, "diagnostics.enabled", true) || changed;
  }
  return result(changed);
}

R removeRetiredAgentsDefaultsLLM(json& cfg, const MigrationEnv&) {
  json* defaults = requireObjectPath(cfg, "agents.defaults");
  // erase by key returns the number of members removed, here 0 or 1, so an absent key reads as no
  // change. The pointer test in front covers a configuration without agents.defaults.
  return result(defaults && defaults->erase("llm") > 0);
}

R skillBudgetAndCompactionReserve(json& cfg, const MigrationEnv&) {
  bool changed = setNestedNumber(cfg, "skills.limits.maxSkillsPromptChars", 40000);
  // Replaces the 100000 that addCompactionDefaults writes, so this migration has to come after
  // that one; in the reverse order the floor would end at 100000.
  changed = setNestedNumber(cfg, "agents.defaults.compaction.reserveTokensFloor", 48000) || changed;
  return result(changed);
}

R telegramDisableToolProgress(json& cfg, const MigrationEnv&) {
  // Looked up and not created, so an instance without a Telegram channel does not gain one through
  // this migration.
  json* telegram = requireObjectPath(cfg, "channels.telegram");
  if (!telegram) return R::Unchanged;
  bool changed = false;
  json& preview = ensureObjectPath(*telegram, "streaming.preview", changed);
  // A toolProgress value that is already there, true or false, is kept; only the missing key gets
  // false.
  if (!preview.contains("toolProgress")) {
    preview["toolProgress"] = false;
    changed = true;
  }
  return result(changed);
}

R enableDuckduckgoSearch(json& cfg, const MigrationEnv&) {
  json* plugins = requireObjectPath(cfg, "plugins");
  if (!plugins) return R::Unchanged;
  json* allow = base::jsonMember(*plugins, "allow");
  // A missing or empty list is left as it is; adding to it would produce a list whose sole entry
  // is the search plugin.
  if (!allow || !allow->is_array() || allow->empty()) return R::Unchanged;
  for (const auto& id : *allow) {
    if (!id.is_string()) continue;
    // One known provider anywhere in the list is enough to stop: ["telegram", "brave"] stays,
    // while ["telegram"] becomes ["telegram", "duckduckgo"]. A second run then finds its own entry
    // and changes nothing.
    for (auto known : knownSearchProviders) {
      if (id.get<std::string>() == known) return R::Unchanged;
    }
  }
  allow->push_back("duckduckgo");
  return R::Changed;
}

}  // namespace

namespace detail {

// The entries stand in date order, and later ones build on earlier ones: the compaction reserve is
// written as 100000 and afterwards as 48000. Keep the order when adding a migration, and give a
// repeated function an id of its own, as the provider time-out has.
std::vector<ConfigMigration> compactionLimitAndPluginMigrations() {
  return {
      {"20260420_add_compaction_defaults", addCompactionDefaults},
      {"20260420_widen_run_timeout", widenRunTimeout},
      {"20260421_remove_speech_core", removeSpeechCore},
      {"20260422_rename_image_model", renameImageModel},
      {"20260507_set_vandu_provider_timeout", setVanduProviderTimeout},
      {"20260508_raise_max_tokens", raiseMaxTokens},
      {"20260513_remove_retired_agents_defaults_llm", removeRetiredAgentsDefaultsLLM},
      {"20260515_reassert_vandu_provider_timeout", setVanduProviderTimeout},
      {"20260518_skill_budget_and_compaction_reserve", skillBudgetAndCompactionReserve},
      {"20260519_telegram_disable_tool_progress", telegramDisableToolProgress},
      {"20260601_enable_duckduckgo_search", enableDuckduckgoSearch},
  };
}

}  // namespace detail

}  // namespace vandu::openclaw
