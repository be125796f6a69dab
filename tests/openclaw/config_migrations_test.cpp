// Every dated migration as a tree function: seeded tree in, migrated tree and result out, one table
// per family, plus the side files some of them own (AGENTS.md, auth-profiles.json, the API key)
// and the exec allow-list seed.
#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/re.hpp"
#include "openclaw/migrations.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using bench::TempHome;
using nlohmann::json;
using R = MigrationResult;

// Gives a result as a word for failure messages. The checks compare two of these pointers with
// EXPECT_EQ, which compares addresses for C strings, so both sides must come from this function:
// the same result then returns the same literal. Comparing against a literal written elsewhere
// would not be reliable.
const char* name(R r) {
  switch (r) {
    case R::Changed: return "Changed";
    case R::Unchanged: return "Unchanged";
    case R::NotReady: return "NotReady";
  }
  // Reached only by a value outside the three cases above; it keeps the function from ending
  // without a return.
  return "?";
}

// "@AI@" stands for the AI base URL the migrations write, "@HOME@" for the test's home folder.
std::string expand(std::string text, const std::string& home) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"@AI@", migrationAIBaseURL()}, {"@HOME@", home}}) {
    // The search goes on behind the inserted text, so a value that happened to contain its own
    // mark would not be expanded again and the loop still ends.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
  }
  return text;
}

// One case of a migration table: the tree before, the tree wanted after, and the result wanted.
// The members are bare pointers, so a text built at run time must outlive the table that points
// into it. The note appears in failure messages only.
struct Row {
  const char* id;
  const char* note;
  const char* before;
  const char* after;
  R result;
};

// Runs each row's migration on its tree in a home holding the API key "K" and checks tree and
// result.
void runTable(const std::vector<Row>& rows, const TempHome& home, std::vector<std::vector<std::string>>* calls = nullptr) {
  // Commands a migration wants to run are never started here. They are recorded when the caller
  // passes a list and dropped otherwise.
  MigrationEnv env{.home = home.path(), .runQuietly = [&](const std::vector<std::string>& argv) {
                     if (calls) calls->push_back(argv);
                   }};
  // Each row parses its own tree, so no edit carries over to the next row. The home folder is
  // shared by the whole table, though, so a file written by one row would be seen by the later
  // ones.
  for (const auto& row : rows) {
    const ConfigMigration* m = findConfigMigration(row.id);
    // An unknown id ends the table here, since m is dereferenced below. The assertion leaves only
    // this function, so the calling test goes on with whatever follows.
    ASSERT_NE(m, nullptr) << row.id;
    json cfg = base::parseJSON(expand(row.before, home.path()));
    // Apply edits cfg in place; the result only says what happened, which is why the tree is
    // checked separately.
    const R got = m->Apply(cfg, env);
    const json want = base::parseJSON(expand(row.after, home.path()));
    EXPECT_EQ(name(got), name(row.result)) << row.id << ": " << row.note;
    // nlohmann::json keeps object members sorted by key, so rows may write them in any order,
    // while the order inside lists counts. Comparing the texts also shows both whole trees when a
    // row fails.
    EXPECT_EQ(base::toJSONText(cfg), base::toJSONText(want)) << row.id << ": " << row.note;
  }
}

TEST(ConfigMigrationsTest, RegistryHoldsTheTwentyThreeDatedIds) {
  std::set<std::string> ids;
  // Eight digits, then groups of lower-case letters and digits joined by single underscores. The
  // fixed-width date in front makes plain text order the same as date order, which the order of
  // the pending list below relies on.
  const base::Regex form("^[0-9]{8}_[a-z0-9]+(_[a-z0-9]+)*$");
  for (const auto& m : configMigrationRegistry()) {
    EXPECT_TRUE(form.matches(m.ID)) << m.ID;
    // insert reports false in second when the id is there already. Without this check a duplicate
    // would vanish in the set and the comparison below would still pass.
    EXPECT_TRUE(ids.insert(m.ID).second) << "duplicate " << m.ID;
    // An entry without a function would fail only when it is applied, so it is caught here.
    EXPECT_TRUE(m.Apply) << m.ID;
  }
  // The whole set is compared, so adding or removing a migration means changing this list, and
  // also the count and the positions checked below.
  EXPECT_EQ(ids, (std::set<std::string>{
                     "20260327_queue_mode_collect", "20260329_enable_tts_stt", "20260330_fix_tts_auto",
                     "20260330_remove_tts_openai", "20260406_add_voice_message_instruction",
                     "20260413_enable_image_generation", "20260413_enable_tts_voice_messages",
                     "20260415_disable_tts_auto", "20260415_enable_heartbeat_light_context",
                     "20260415_use_vandu_ai_two_tier", "20260416_heartbeat_cron_model_names",
                     "20260417_add_primary_fallback", "20260420_add_compaction_defaults",
                     "20260420_widen_run_timeout", "20260421_remove_speech_core", "20260422_rename_image_model",
                     "20260507_set_vandu_provider_timeout", "20260508_raise_max_tokens",
                     "20260513_remove_retired_agents_defaults_llm", "20260515_reassert_vandu_provider_timeout",
                     "20260518_skill_budget_and_compaction_reserve", "20260519_telegram_disable_tool_progress",
                     "20260601_enable_duckduckgo_search"}));

  // One known id is done, so 23 - 1 = 22 remain. The unknown id neither lowers the count nor
  // causes an error.
  const auto pending = pendingMigrations({"20260327_queue_mode_collect", "someone_elses_id"});
  ASSERT_EQ(pending.size(), 22u);
  EXPECT_EQ(pending.front().ID, "20260329_enable_tts_stt");
  // The first entry is left out, so the thirteenth id in order stands at index 11.
  EXPECT_EQ(pending[11].ID, "20260420_add_compaction_defaults");  // same day: by name
  EXPECT_EQ(pending[12].ID, "20260420_widen_run_timeout");
  EXPECT_TRUE(std::is_sorted(pending.begin(), pending.end(),
                             [](const auto& a, const auto& b) { return a.ID < b.ID; }));
}

// What happens to a value of the wrong type differs between migrations, and the rows pin it for
// each. A text in place of messages.queue is left alone with Unchanged, while a text in place of
// tts.providers is replaced by an object. A change to a shared helper that evens this out would
// break one of the two.
TEST(ConfigMigrationsTest, SpeechImageAndModelTierTable) {
  TempHome home;
  // The line feed is not part of the key: the rows below expect exactly "K" as apiKey.
  home.write(".vandu/api-key", "K\n");
  // Several rows fix what counts as already done. For image generation the presence of the openai
  // provider is enough: null or {"x":1} stays as it is and just the model default is added. For
  // transcription, enabled must be the boolean true: the text "yes" causes the whole audio block
  // to be written, and the old model list [1] is replaced. An extra member such as voice beside
  // the right key and base URL does not matter. The fallback migration has two independent halves,
  // the model entry and the list, so either may change without the other.
  const std::vector<Row> rows = {
      {"20260327_queue_mode_collect", "empty tree", "{}", R"({"messages":{"queue":{"mode":"collect"}}})", R::Changed},
      {"20260327_queue_mode_collect", "other mode, other members kept", R"({"messages":{"queue":{"mode":"steer","cap":3}}})",
       R"({"messages":{"queue":{"mode":"collect","cap":3}}})", R::Changed},
      {"20260327_queue_mode_collect", "already collect", R"({"messages":{"queue":{"mode":"collect"}}})",
       R"({"messages":{"queue":{"mode":"collect"}}})", R::Unchanged},
      {"20260327_queue_mode_collect", "queue not an object", R"({"messages":{"queue":"x"}})",
       R"({"messages":{"queue":"x"}})", R::Unchanged},

      {"20260329_enable_tts_stt", "empty tree", "{}",
       R"({"messages":{"tts":{"auto":"off","provider":"openai"}},"tools":{"media":{"audio":{"enabled":true,
          "echoTranscript":true,"models":[{"baseUrl":"@AI@","model":"whisper-1","provider":"openai"}]}}}})",
       R::Changed},
      {"20260329_enable_tts_stt", "valid mode and transcription on",
       R"({"messages":{"tts":{"auto":"inbound"}},"tools":{"media":{"audio":{"enabled":true}}}})",
       R"({"messages":{"tts":{"auto":"inbound"}},"tools":{"media":{"audio":{"enabled":true}}}})", R::Unchanged},
      {"20260329_enable_tts_stt", "unknown mode: mode and provider reset",
       R"({"messages":{"tts":{"auto":"loud","provider":"x"}},"tools":{"media":{"audio":{"enabled":true}}}})",
       R"({"messages":{"tts":{"auto":"off","provider":"openai"}},"tools":{"media":{"audio":{"enabled":true}}}})",
       R::Changed},
      {"20260329_enable_tts_stt", "valid mode kept with its provider; old model list replaced",
       R"({"messages":{"tts":{"auto":"tagged","provider":"other"}},"tools":{"media":{"audio":{"enabled":"yes","models":[1]}}}})",
       R"({"messages":{"tts":{"auto":"tagged","provider":"other"}},"tools":{"media":{"audio":{"enabled":true,
          "echoTranscript":true,"models":[{"baseUrl":"@AI@","model":"whisper-1","provider":"openai"}]}}}})",
       R::Changed},

      {"20260330_fix_tts_auto", "always", R"({"messages":{"tts":{"auto":"always"}}})",
       R"({"messages":{"tts":{"auto":"off"}}})", R::Changed},
      {"20260330_fix_tts_auto", "tagged stays", R"({"messages":{"tts":{"auto":"tagged"}}})",
       R"({"messages":{"tts":{"auto":"tagged"}}})", R::Unchanged},
      {"20260330_fix_tts_auto", "missing auto", R"({"messages":{"tts":{}}})", R"({"messages":{"tts":{"auto":"off"}}})",
       R::Changed},
      {"20260330_fix_tts_auto", "not a text", R"({"messages":{"tts":{"auto":1}}})",
       R"({"messages":{"tts":{"auto":"off"}}})", R::Changed},
      {"20260330_fix_tts_auto", "no tts", R"({"messages":{}})", R"({"messages":{}})", R::Unchanged},

      {"20260330_remove_tts_openai", "removed", R"({"messages":{"tts":{"auto":"off","openai":{"apiKey":"x"}}}})",
       R"({"messages":{"tts":{"auto":"off"}}})", R::Changed},
      {"20260330_remove_tts_openai", "absent", R"({"messages":{"tts":{"auto":"off"}}})",
       R"({"messages":{"tts":{"auto":"off"}}})", R::Unchanged},
      {"20260330_remove_tts_openai", "tts not an object", R"({"messages":{"tts":"x"}})", R"({"messages":{"tts":"x"}})",
       R::Unchanged},

      {"20260413_enable_image_generation", "provider and model default brought in", "{}",
       R"({"models":{"providers":{"openai":{"apiKey":"K","authHeader":true,"baseUrl":"@AI@","models":[
          {"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"gpt-image-1","input":["text"],
           "name":"Image Generation"}]}}},"agents":{"defaults":{"imageGenerationModel":"openai/gpt-image-1"}}})",
       R::Changed},
      {"20260413_enable_image_generation", "a null provider counts as present",
       R"({"models":{"providers":{"openai":null}}})",
       R"({"models":{"providers":{"openai":null}},"agents":{"defaults":{"imageGenerationModel":"openai/gpt-image-1"}}})",
       R::Changed},
      {"20260413_enable_image_generation", "all in place",
       R"({"models":{"providers":{"openai":{"x":1}}},"agents":{"defaults":{"imageGenerationModel":"openai/gpt-image-1"}}})",
       R"({"models":{"providers":{"openai":{"x":1}}},"agents":{"defaults":{"imageGenerationModel":"openai/gpt-image-1"}}})",
       R::Unchanged},

      {"20260413_enable_tts_voice_messages", "empty tree", "{}",
       R"({"messages":{"tts":{"providers":{"openai":{"apiKey":"K","baseUrl":"@AI@"}}}}})", R::Changed},
      {"20260413_enable_tts_voice_messages", "both equal",
       R"({"messages":{"tts":{"providers":{"openai":{"apiKey":"K","baseUrl":"@AI@","voice":"nova"}}}}})",
       R"({"messages":{"tts":{"providers":{"openai":{"apiKey":"K","baseUrl":"@AI@","voice":"nova"}}}}})", R::Unchanged},
      {"20260413_enable_tts_voice_messages", "providers a text: replaced",
       R"({"messages":{"tts":{"providers":"x"}}})",
       R"({"messages":{"tts":{"providers":{"openai":{"apiKey":"K","baseUrl":"@AI@"}}}}})", R::Changed},

      {"20260415_disable_tts_auto", "always", R"({"messages":{"tts":{"auto":"always"}}})",
       R"({"messages":{"tts":{"auto":"off"}}})", R::Changed},
      {"20260415_disable_tts_auto", "off", R"({"messages":{"tts":{"auto":"off"}}})",
       R"({"messages":{"tts":{"auto":"off"}}})", R::Unchanged},

      {"20260415_enable_heartbeat_light_context", "empty tree", "{}",
       R"({"agents":{"defaults":{"heartbeat":{"lightContext":true}}}})", R::Changed},
      {"20260415_enable_heartbeat_light_context", "text true replaced",
       R"({"agents":{"defaults":{"heartbeat":{"lightContext":"true","every":"30m"}}}})",
       R"({"agents":{"defaults":{"heartbeat":{"lightContext":true,"every":"30m"}}}})", R::Changed},
      {"20260415_enable_heartbeat_light_context", "already on",
       R"({"agents":{"defaults":{"heartbeat":{"lightContext":true}}}})",
       R"({"agents":{"defaults":{"heartbeat":{"lightContext":true}}}})", R::Unchanged},

      {"20260415_use_vandu_ai_two_tier", "already two-tier", R"({"agents":{"defaults":{"model":{"primary":"vandu/vandu-ai"}}}})",
       R"({"agents":{"defaults":{"model":{"primary":"vandu/vandu-ai"}}}})", R::Unchanged},

      {"20260416_heartbeat_cron_model_names", "cron deleted although the model is set",
       R"({"agents":{"defaults":{"heartbeat":{"model":"vandu/vandu-ai-heartbeat"},"cron":{"model":"x"}}}})",
       R"({"agents":{"defaults":{"heartbeat":{"model":"vandu/vandu-ai-heartbeat"}}}})", R::Changed},
      {"20260416_heartbeat_cron_model_names", "model set", R"({"agents":{"defaults":{"heartbeat":{"model":"old"}}}})",
       R"({"agents":{"defaults":{"heartbeat":{"model":"vandu/vandu-ai-heartbeat"}}}})", R::Changed},
      {"20260416_heartbeat_cron_model_names", "nothing to do",
       R"({"agents":{"defaults":{"heartbeat":{"model":"vandu/vandu-ai-heartbeat"}}}})",
       R"({"agents":{"defaults":{"heartbeat":{"model":"vandu/vandu-ai-heartbeat"}}}})", R::Unchanged},
      {"20260416_heartbeat_cron_model_names", "agents a text", R"({"agents":"x"})", R"({"agents":"x"})", R::Unchanged},

      {"20260417_add_primary_fallback", "entry and list",
       R"({"models":{"providers":{"vandu":{"models":[{"id":"vandu-ai"}]}}},"agents":{"defaults":{"model":{"primary":"vandu/vandu-ai"}}}})",
       R"({"models":{"providers":{"vandu":{"models":[{"id":"vandu-ai"},{"contextWindow":200000,
          "cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"vandu-ai-fallback","input":["text","image"],
          "maxTokens":8192,"name":"Vandu AI Fallback","reasoning":true}]}}},
          "agents":{"defaults":{"model":{"fallbacks":["vandu/vandu-ai-fallback"],"primary":"vandu/vandu-ai"}}}})",
       R::Changed},
      {"20260417_add_primary_fallback", "another fallback keeps the list; entry still added",
       R"({"models":{"providers":{"vandu":{}}},"agents":{"defaults":{"model":{"fallbacks":["other/x"]}}}})",
       R"({"models":{"providers":{"vandu":{"models":[{"contextWindow":200000,
          "cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"vandu-ai-fallback","input":["text","image"],
          "maxTokens":8192,"name":"Vandu AI Fallback","reasoning":true}]}}},
          "agents":{"defaults":{"model":{"fallbacks":["other/x"]}}}})",
       R::Changed},
      {"20260417_add_primary_fallback", "no vandu provider: only the list",
       R"({"agents":{"defaults":{"model":{"fallbacks":[]}}}})",
       R"({"agents":{"defaults":{"model":{"fallbacks":["vandu/vandu-ai-fallback"]}}}})", R::Changed},
      {"20260417_add_primary_fallback", "both in place",
       R"({"models":{"providers":{"vandu":{"models":[{"id":"vandu-ai-fallback"}]}}},"agents":{"defaults":{"model":{"fallbacks":["vandu/vandu-ai-fallback"]}}}})",
       R"({"models":{"providers":{"vandu":{"models":[{"id":"vandu-ai-fallback"}]}}},"agents":{"defaults":{"model":{"fallbacks":["vandu/vandu-ai-fallback"]}}}})",
       R::Unchanged},
  };
  // No call list is passed, so a command started by one of these rows would go unnoticed here.
  runTable(rows, home);
}

// The rows for numbers show that fractions are cut off, not rounded: 1800.4 counts as 1800, and
// 600.9 counts as 600 and not as 601. The stored number then stays as written. The text "1800"
// does not count as the number and is replaced by it.
TEST(ConfigMigrationsTest, CompactionLimitAndPluginTable) {
  TempHome home;
  // The pieces below are fragments of JSON that become valid only when joined, so their braces and
  // commas must be changed together.
  const char* compactionEntry =
      R"({"contextWindow":200000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"vandu-ai-compaction",)"
      R"("input":["text"],"maxTokens":8192,"name":"Vandu AI Compaction","reasoning":false})";
  // Ends with a comma and leaves the outer object open; compactionDefaults has to follow.
  const std::string withProvider =
      std::string(R"({"models":{"providers":{"vandu":{"models":[)") + compactionEntry + "]}}},";
  // Has no opening brace of its own but holds the closing one. Its eight leaves are three under
  // compaction (enabled, model, reserveTokensFloor), two under contextPruning and three under
  // session.maintenance.
  const std::string compactionDefaults =
      R"("agents":{"defaults":{"compaction":{"memoryFlush":{"enabled":true},"model":"vandu/vandu-ai-compaction",)"
      R"("reserveTokensFloor":100000},"contextPruning":{"mode":"cache-ttl","ttl":"5m"}}},)"
      R"("session":{"maintenance":{"maxEntries":500,"mode":"enforce","pruneAfter":"30d"}}})";
  const char* imageEntry =
      R"({"contextWindow":200000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"vandu-ai-image",)"
      R"("input":["text","image"],"maxTokens":8192,"name":"Vandu AI Image","reasoning":false})";
  // A complete tree, used both as the result of the rename and as the start of the row that must
  // change nothing.
  const std::string renamed = std::string(R"({"agents":{"defaults":{"imageModel":"vandu/vandu-ai-image"}},)") +
                              R"("models":{"providers":{"vandu":{"models":[)" + imageEntry + "]}}}}";
  // Also used as before and after at once, which checks that a second run over the finished tree
  // reports Unchanged.
  const std::string allDefaults = withProvider + compactionDefaults;
  // The same defaults for a tree without the vandu provider: the opening brace takes the place of
  // the provider part, and no provider is created just to hold the model entry.
  const std::string withoutModels = std::string("{") + compactionDefaults;

  // Some rows point into the strings above through c_str(), so those strings must stay alive and
  // unchanged until runTable returns. In the 20260508 rows the first entry with an id decides
  // alone: 8192 and 8192.0 become 32768, 16384 stays, and a second vandu-ai entry keeps its 8192.
  // If the first one holds the text "8192", nothing is raised, not even the second. The search
  // plugin is added just to a list that has entries and no brave; an empty or absent allow list
  // stays as it is.
  const std::vector<Row> rows = {
      {"20260420_add_compaction_defaults", "no vandu provider: the eight leaves only", "{}", withoutModels.c_str(),
       R::Changed},
      {"20260420_add_compaction_defaults", "with the provider: the model entry too", R"({"models":{"providers":{"vandu":{}}}})",
       allDefaults.c_str(), R::Changed},
      {"20260420_add_compaction_defaults", "all in place", allDefaults.c_str(), allDefaults.c_str(), R::Unchanged},

      {"20260420_widen_run_timeout", "3600 lowered", R"({"agents":{"defaults":{"timeoutSeconds":3600}}})",
       R"({"agents":{"defaults":{"timeoutSeconds":1800}}})", R::Changed},
      {"20260420_widen_run_timeout", "1800.4 counts as 1800", R"({"agents":{"defaults":{"timeoutSeconds":1800.4}}})",
       R"({"agents":{"defaults":{"timeoutSeconds":1800.4}}})", R::Unchanged},
      {"20260420_widen_run_timeout", "digits as text", R"({"agents":{"defaults":{"timeoutSeconds":"1800"}}})",
       R"({"agents":{"defaults":{"timeoutSeconds":1800}}})", R::Changed},
      {"20260420_widen_run_timeout", "agents a text: replaced", R"({"agents":"x"})",
       R"({"agents":{"defaults":{"timeoutSeconds":1800}}})", R::Changed},

      {"20260421_remove_speech_core", "both removed, order kept",
       R"({"plugins":{"allow":["speech-core","vanduchat","speech-core","telegram",3]}})",
       R"({"plugins":{"allow":["vanduchat","telegram",3]}})", R::Changed},
      {"20260421_remove_speech_core", "none there", R"({"plugins":{"allow":["vanduchat"]}})",
       R"({"plugins":{"allow":["vanduchat"]}})", R::Unchanged},
      {"20260421_remove_speech_core", "allow not a list", R"({"plugins":{"allow":"speech-core"}})",
       R"({"plugins":{"allow":"speech-core"}})", R::Unchanged},

      {"20260422_rename_image_model", "renamed and entry added",
       R"({"agents":{"defaults":{"imageModel":"vandu/vandu-ai"}},"models":{"providers":{"vandu":{"models":[]}}}})",
       renamed.c_str(), R::Changed},
      {"20260422_rename_image_model", "both in place", renamed.c_str(), renamed.c_str(), R::Unchanged},
      {"20260422_rename_image_model", "other model name kept", R"({"agents":{"defaults":{"imageModel":"x/y"}}})",
       R"({"agents":{"defaults":{"imageModel":"x/y"}}})", R::Unchanged},

      {"20260507_set_vandu_provider_timeout", "no models at all", "{}",
       R"({"models":{"providers":{"vandu":{"timeoutSeconds":600}}}})", R::Changed},
      {"20260507_set_vandu_provider_timeout", "600.9 counts as 600",
       R"({"models":{"providers":{"vandu":{"timeoutSeconds":600.9}}}})",
       R"({"models":{"providers":{"vandu":{"timeoutSeconds":600.9}}}})", R::Unchanged},
      {"20260515_reassert_vandu_provider_timeout", "the same edit under its own id",
       R"({"models":{"providers":{"vandu":{"timeoutSeconds":300,"api":"x"}}}})",
       R"({"models":{"providers":{"vandu":{"timeoutSeconds":600,"api":"x"}}}})", R::Changed},

      {"20260508_raise_max_tokens", "first matching entry only; other values and diagnostics kept",
       R"({"diagnostics":{"enabled":false},"models":{"providers":{"vandu":{"models":[
          {"id":"vandu-ai","maxTokens":8192},{"id":"vandu-ai-sub","maxTokens":16384},
          {"id":"vandu-ai","maxTokens":8192},{"id":"vandu-ai-fallback","maxTokens":8192.0}]}}}})",
       R"({"diagnostics":{"enabled":false},"models":{"providers":{"vandu":{"models":[
          {"id":"vandu-ai","maxTokens":32768},{"id":"vandu-ai-sub","maxTokens":16384},
          {"id":"vandu-ai","maxTokens":8192},{"id":"vandu-ai-fallback","maxTokens":32768}]}}}})",
       R::Changed},
      {"20260508_raise_max_tokens", "diagnostics only", "{}", R"({"diagnostics":{"enabled":true}})", R::Changed},
      {"20260508_raise_max_tokens", "diagnostics not an object stays", R"({"diagnostics":"x"})",
       R"({"diagnostics":"x"})", R::Unchanged},
      {"20260508_raise_max_tokens", "first entry with the id holds another value",
       R"({"diagnostics":{"enabled":true},"models":{"providers":{"vandu":{"models":[{"id":"vandu-ai","maxTokens":"8192"},{"id":"vandu-ai","maxTokens":8192}]}}}})",
       R"({"diagnostics":{"enabled":true},"models":{"providers":{"vandu":{"models":[{"id":"vandu-ai","maxTokens":"8192"},{"id":"vandu-ai","maxTokens":8192}]}}}})",
       R::Unchanged},

      {"20260513_remove_retired_agents_defaults_llm", "deleted", R"({"agents":{"defaults":{"llm":{},"x":1}}})",
       R"({"agents":{"defaults":{"x":1}}})", R::Changed},
      {"20260513_remove_retired_agents_defaults_llm", "absent", R"({"agents":{"defaults":{}}})",
       R"({"agents":{"defaults":{}}})", R::Unchanged},

      {"20260518_skill_budget_and_compaction_reserve", "both set", R"({"agents":{"defaults":{"compaction":{"reserveTokensFloor":100000}}}})",
       R"({"agents":{"defaults":{"compaction":{"reserveTokensFloor":48000}}},"skills":{"limits":{"maxSkillsPromptChars":40000}}})",
       R::Changed},
      {"20260518_skill_budget_and_compaction_reserve", "both equal",
       R"({"agents":{"defaults":{"compaction":{"reserveTokensFloor":48000.0}}},"skills":{"limits":{"maxSkillsPromptChars":40000}}})",
       R"({"agents":{"defaults":{"compaction":{"reserveTokensFloor":48000}}},"skills":{"limits":{"maxSkillsPromptChars":40000}}})",
       R::Unchanged},
      {"20260518_skill_budget_and_compaction_reserve", "a text on both paths", R"({"agents":"x","skills":"y"})",
       R"({"agents":"x","skills":"y"})", R::Unchanged},

      {"20260519_telegram_disable_tool_progress", "streaming a text: replaced",
       R"({"channels":{"telegram":{"streaming":"partial","botToken":"t"}}})",
       R"({"channels":{"telegram":{"streaming":{"preview":{"toolProgress":false}},"botToken":"t"}}})", R::Changed},
      {"20260519_telegram_disable_tool_progress", "present with any value",
       R"({"channels":{"telegram":{"streaming":{"preview":{"toolProgress":true}}}}})",
       R"({"channels":{"telegram":{"streaming":{"preview":{"toolProgress":true}}}}})", R::Unchanged},
      {"20260519_telegram_disable_tool_progress", "no telegram channel", R"({"channels":{}})", R"({"channels":{}})",
       R::Unchanged},

      {"20260601_enable_duckduckgo_search", "appended", R"({"plugins":{"allow":["vanduchat","telegram"]}})",
       R"({"plugins":{"allow":["vanduchat","telegram","duckduckgo"]}})", R::Changed},
      {"20260601_enable_duckduckgo_search", "brave is a search provider", R"({"plugins":{"allow":["brave"]}})",
       R"({"plugins":{"allow":["brave"]}})", R::Unchanged},
      {"20260601_enable_duckduckgo_search", "empty list", R"({"plugins":{"allow":[]}})", R"({"plugins":{"allow":[]}})",
       R::Unchanged},
      {"20260601_enable_duckduckgo_search", "no allow", R"({"plugins":{}})", R"({"plugins":{}})", R::Unchanged},
  };
  std::vector<std::vector<std::string>> calls;
  // This time the calls are collected, over all rows of the table and in their order.
  runTable(rows, home, &calls);

  // The allow-list call is made on each of the three compaction rows, changed or not.
  const std::vector<std::string> want = {
      "openclaw", "approvals", "allowlist", "add", "--agent", "main", home.path() + "/.local/bin/vandu *"};
  // The full list is compared, so a call made by a row of another migration would fail here as
  // well. The path and the star form one argument: they are passed on as a pattern, and no shell
  // expands the star.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>(3, want)));
}

// With an openclaw under the home's .npm-global/bin the command starts with that full path; in the
// table above, where the home has none, it is the bare name. The arguments behind it do not depend
// on this.
TEST(ConfigMigrationsTest, AllowlistCallPrefersTheUsersOwnOpenclaw) {
  TempHome home;
  // The script is never run, because runQuietly below just records its arguments; its presence is
  // what matters.
  home.write(".npm-global/bin/openclaw", "#!/bin/sh\n", 0755);
  std::vector<std::vector<std::string>> calls;
  MigrationEnv env{.home = home.path(), .runQuietly = [&](const auto& argv) { calls.push_back(argv); }};
  json cfg = json::object();
  // The result and the tree are covered by the table, so only the recorded call is looked at here.
  findConfigMigration("20260420_add_compaction_defaults")->Apply(cfg, env);
  // Must hold before calls[0] is read below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].front(), home.path(".npm-global/bin/openclaw"));
  EXPECT_EQ(calls[0].back(), home.path() + "/.local/bin/vandu *");
}

// White space is removed throughout the key file, not just at its ends: "ab cd" gives "abcd", and
// the tab, carriage return and line feed around k-1 disappear. A file with nothing but white space
// therefore counts the same as no file, and both give NotReady.
TEST(ConfigMigrationsTest, KeyMigrationsWaitForTheKey) {
  struct Case {
    const char* keyFile;  // nullptr: no file
    R result;
    const char* ttsKey;  // what 20260413_enable_tts_voice_messages writes, or nullptr
  } cases[] = {
      {nullptr, R::NotReady, nullptr},
      {" \n\t\n", R::NotReady, nullptr},
      {"ab cd\n", R::Changed, "abcd"},
      {"\tk-1\r\n", R::Changed, "k-1"},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.keyFile) home.write(".vandu/api-key", c.keyFile);
    // This file is present so that a migration running without a key would have something to write
    // into; the check at the end of the loop would then see it.
    home.write(".openclaw/agents/main/agent/auth-profiles.json", R"({"profiles":{}})", 0600);
    MigrationEnv env{.home = home.path()};
    for (const char* id : {"20260413_enable_image_generation", "20260413_enable_tts_voice_messages"}) {
      // A fresh tree for each id, so the second migration does not start from the first one's
      // edits.
      json cfg = json::object();
      EXPECT_EQ(name(findConfigMigration(id)->Apply(cfg, env)), name(c.result)) << id << " key " << (c.keyFile ? c.keyFile : "(none)");
      // NotReady promises an untouched tree. A half-made edit, such as a provider with an empty
      // key, would be kept and could later be taken for work already done.
      if (c.result == R::NotReady) {
        EXPECT_EQ(cfg, json::object()) << id;
      }
      // The provider entry written by the image migration is not looked at here; its key is
      // covered by the first table.
      if (c.ttsKey && std::string(id) == "20260413_enable_tts_voice_messages") {
        EXPECT_EQ(cfg["messages"]["tts"]["providers"]["openai"]["apiKey"], c.ttsKey);
      }
    }
    // The same promise for the side file: without a key the credential profiles stay byte for byte
    // as they were.
    if (c.result == R::NotReady) {
      EXPECT_EQ(home.read(".openclaw/agents/main/agent/auth-profiles.json"), R"({"profiles":{}})");
    }
  }
}

// The profile is judged by what it holds. In the last case its type is "api" where a fresh one
// gets "token", yet with the right key in place nothing is written. When the key differs, the
// profile is replaced as a whole and its member "extra" is lost, while other profiles and
// top-level members are kept.
TEST(ConfigMigrationsTest, ImageGenerationWritesTheCredentialProfile) {
  struct Case {
    const char* note;
    const char* before;  // nullptr: no file
    mode_t mode;
    // For a rewritten file this is the exact text: two spaces of indentation, keys sorted, no line
    // feed at the end.
    const char* after;   // nullptr: file as before
  } cases[] = {
      {"missing file: not created", nullptr, 0, nullptr},
      {"not JSON: left", "{nope", 0640, nullptr},
      {"fresh profile; other members kept", R"({"version":1,"profiles":{"anthropic:x":{"token":"a"}}})", 0640,
       "{\n  \"lastGood\": {\n    \"openai\": \"openai:default\"\n  },\n  \"profiles\": {\n    \"anthropic:x\": {\n"
       "      \"token\": \"a\"\n    },\n    \"openai:default\": {\n      \"provider\": \"openai\",\n"
       "      \"token\": \"K\",\n      \"type\": \"token\"\n    }\n  },\n  \"version\": 1\n}"},
      {"old key: the whole profile replaced",
       R"({"profiles":{"openai:default":{"provider":"openai","token":"old","extra":1}},"lastGood":{"openai":"openai:default"}})",
       0600,
       "{\n  \"lastGood\": {\n    \"openai\": \"openai:default\"\n  },\n  \"profiles\": {\n    \"openai:default\": {\n"
       "      \"provider\": \"openai\",\n      \"token\": \"K\",\n      \"type\": \"token\"\n    }\n  }\n}"},
      {"in place: not rewritten",
       R"({"profiles":{"openai:default":{"provider":"openai","token":"K","type":"api"}},"lastGood":{"openai":"openai:default"}})",
       0600, nullptr},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write(".vandu/api-key", "K\n");
    const std::string rel = ".openclaw/agents/main/agent/auth-profiles.json";
    if (c.before) home.write(rel, c.before, c.mode);
    json cfg = json::object();
    // The tree starts empty and has no part in this test; just the side file is checked, even in
    // the cases where it cannot be used.
    findConfigMigration("20260413_enable_image_generation")->Apply(cfg, MigrationEnv{.home = home.path()});
    // With no file before there is none to read or to take a mode from, so the case ends after
    // checking that none was created.
    if (!c.before) {
      EXPECT_FALSE(home.exists(rel)) << c.note;
      continue;
    }
    // The text of an untouched file is compared byte for byte. The last case is written in compact
    // form, so a rewrite with the same content would still show through its indentation.
    EXPECT_EQ(home.read(rel), c.after ? c.after : c.before) << c.note;
    // The file holds a key, so a rewrite must not change who may read it: 0640 stays 0640 and 0600
    // stays 0600.
    EXPECT_EQ(bench::fileMode(home.path(rel)), c.mode) << c.note;
  }
}

// The section goes in front of a troubleshooting heading if one is found, otherwise to the end of
// the text. The headings are tried in a fixed order of preference, not by their place in the text:
// the one with "Understand, Then Diagnose" wins although "ALWAYS Audit First" stands before it,
// and both win over the plain form.
TEST(ConfigMigrationsTest, VoiceMessageSectionPlacement) {
  const std::string s = voiceMessageSection();
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with the heading.
  ASSERT_EQ(s.rfind("\n\n## Voice Messages\n\n", 0), 0u);
  // The section brings its two leading line feeds but none at its end, so the expected texts below
  // add the ones that follow it.
  ASSERT_NE(s.back(), '\n');
  struct Case {
    const char* note;
    std::string before;
    // nullopt means there is nothing to write, which is different from an unchanged text being
    // returned.
    std::optional<std::string> after;
  } cases[] = {
      {"no troubleshooting heading: trailing line feeds folded", "# Agents\n\nBe kind.\n\n\n",
       "# Agents\n\nBe kind." + s + "\n"},
      {"the more specific heading wins over an earlier plain one",
       "# A\n\n## Troubleshooting\nold\n\n## Troubleshooting — ALWAYS Audit First\nsteps\n",
       "# A\n\n## Troubleshooting\nold\n" + s + "\n\n## Troubleshooting — ALWAYS Audit First\nsteps\n"},
      {"first marker of the list", "x\n## Troubleshooting — ALWAYS Audit First\na\n## Troubleshooting — Understand, Then Diagnose\nb\n",
       "x\n## Troubleshooting — ALWAYS Audit First\na" + s + "\n\n## Troubleshooting — Understand, Then Diagnose\nb\n"},
      {"plain heading", "intro\n\n## Troubleshooting tips\n", "intro\n" + s + "\n\n## Troubleshooting tips\n"},
      {"heading on the first line is not found", "## Troubleshooting\nx", "## Troubleshooting\nx" + s + "\n"},
      {"already there", "a\n## Voice Messages\n", std::nullopt},
  };
  // A heading is searched together with the line feed before it, which is why one on the first
  // line is missed and the section lands at the end. Traced for "intro\n\n## Troubleshooting
  // tips\n": the match starts at the second line feed, so "intro\n" stays in front, then come the
  // section, one line feed, and the matched rest. At the end of a text all trailing line feeds are
  // cut first, so "Be kind.\n\n\n" continues with the section and a single line feed.
  for (const auto& c : cases) EXPECT_EQ(withVoiceMessageSection(c.before), c.after) << c.note;
}

TEST(ConfigMigrationsTest, VoiceMessageMigrationEditsAgentsFileOnly) {
  TempHome home;
  home.write(".openclaw/workspace/AGENTS.md", "# Agents\n", 0640);
  MigrationEnv env{.home = home.path()};
  const ConfigMigration* m = findConfigMigration("20260406_add_voice_message_instruction");
  // A tree with some content, to show that this migration leaves it alone.
  json cfg = base::parseJSON(R"({"a":1})");
  // Changed although the tree stays the same: the result also covers the file beside it, so a
  // caller cannot tell from the tree alone whether something was done.
  EXPECT_EQ(m->Apply(cfg, env), R::Changed);
  EXPECT_EQ(cfg, base::parseJSON(R"({"a":1})"));
  EXPECT_EQ(home.read(".openclaw/workspace/AGENTS.md"), "# Agents" + voiceMessageSection() + "\n");
  // The rewrite keeps the mode the file had, here one that differs from the usual 0644.
  EXPECT_EQ(bench::fileMode(home.path(".openclaw/workspace/AGENTS.md")), 0640u);
  EXPECT_EQ(m->Apply(cfg, env), R::Unchanged);  // the heading is there now

  TempHome bare;  // no workspace yet
  // A missing AGENTS.md gives Unchanged and not NotReady, and the file is not created.
  EXPECT_EQ(m->Apply(cfg, MigrationEnv{.home = bare.path()}), R::Unchanged);
  EXPECT_FALSE(bare.exists(".openclaw/workspace/AGENTS.md"));
}

// The two patterns, the bare word and the full path, are looked up separately, so one can be added
// without the other. Only the pattern of an entry counts: one from "user" or without a source is
// enough, and the entry "junk", which is not an object, is passed over and kept. A wrong allowlist
// is replaced, but a missing agents object or "*" scope is not created.
TEST(ExecApprovalsSeedTest, Table) {
  TempHome home;
  // Each row holds a note, the document before, the document after and the result; "@HOME@" is
  // filled in when the row is run.
  const std::vector<std::tuple<const char*, const char*, const char*, R>> rows = {
      {"fresh scope", R"({"agents":{"*":{}}})",
       R"({"agents":{"*":{"allowlist":[{"pattern":"vandu","source":"vandu-migration"},
          {"pattern":"@HOME@/.local/bin/vandu","source":"vandu-migration"}]}}})",
       R::Changed},
      {"bare word listed already: only the path; everything else kept",
       R"({"version":1,"agents":{"*":{"allowlist":[{"pattern":"vandu","source":"user"},"junk"],"security":"allowlist"},"main":{"x":1}}})",
       R"({"version":1,"agents":{"*":{"allowlist":[{"pattern":"vandu","source":"user"},"junk",
          {"pattern":"@HOME@/.local/bin/vandu","source":"vandu-migration"}],"security":"allowlist"},"main":{"x":1}}})",
       R::Changed},
      {"allowlist not a list: replaced", R"({"agents":{"*":{"allowlist":"x"}}})",
       R"({"agents":{"*":{"allowlist":[{"pattern":"vandu","source":"vandu-migration"},
          {"pattern":"@HOME@/.local/bin/vandu","source":"vandu-migration"}]}}})",
       R::Changed},
      {"both there", R"({"agents":{"*":{"allowlist":[{"pattern":"@HOME@/.local/bin/vandu"},{"pattern":"vandu"}]}}})",
       R"({"agents":{"*":{"allowlist":[{"pattern":"@HOME@/.local/bin/vandu"},{"pattern":"vandu"}]}}})", R::Unchanged},
      {"no agents", R"({"version":1})", R"({"version":1})", R::Unchanged},
      {"no shared scope", R"({"agents":{"main":{}}})", R"({"agents":{"main":{}}})", R::Unchanged},
      {"shared scope not an object", R"({"agents":{"*":[]}})", R"({"agents":{"*":[]}})", R::Unchanged},
  };
  // These migrations have a registry of their own, and their Apply takes the document and the home
  // path instead of a MigrationEnv.
  const auto& registry = execApprovalsMigrationRegistry();
  // Guards registry[0] below and also fails when a second entry is added, which this table would
  // not cover.
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry[0].ID, "20260618_seed_vandu_allowlist");
  for (const auto& [note, before, after, result] : rows) {
    json doc = base::parseJSON(expand(before, home.path()));
    EXPECT_EQ(name(registry[0].Apply(doc, home.path())), name(result)) << note;
    // Compared after every row, also for Unchanged, so a document that was edited while reporting
    // no change is caught.
    EXPECT_EQ(base::toJSONText(doc), base::toJSONText(base::parseJSON(expand(after, home.path())))) << note;
  }
}

}  // namespace
}  // namespace vandu::openclaw
