// The openclaw.json migrations of speech output and transcription, the voice-message instruction,
// image generation, the heartbeat and the service's two-tier virtual models (March to mid-April
// 2026).
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_writer.hpp"
#include "openclaw/migration_tree.hpp"
#include "openclaw/migrations.hpp"

namespace vandu::openclaw {

namespace {

using nlohmann::json;
using R = MigrationResult;

R speechResult(bool changed) { return changed ? R::Changed : R::Unchanged; }

// The values of messages.tts.auto that OpenClaw knows.
constexpr std::array<std::string_view, 4> kSpeechModes = {"off", "always", "inbound", "tagged"};

// A missing mode counts as unknown, so callers handle "absent" and "not a valid value" in one
// branch.
bool isSpeechMode(const std::optional<std::string>& mode) {
  if (!mode) return false;
  for (auto m : kSpeechModes) {
    if (*mode == m) return true;
  }
  return false;
}

R queueModeCollect(json& cfg, const MigrationEnv&) { return speechResult(setNestedString(cfg, "messages.queue.mode", "collect")); }

// Handles speech output and transcription independently: a finished half is left alone while the
// other is still filled in, and `changed` carries the first half's outcome into both returns.
R enableTtsStt(json& cfg, const MigrationEnv&) {
  bool changed = false;
  json& tts = ensureObjectPath(cfg, "messages.tts", changed);
  // Any known mode stays, "always" included; only a missing or unknown one is reset, together with
  // its provider. fixTtsAuto deals with "always" afterwards.
  if (!isSpeechMode(base::textAt(tts, "auto"))) {
    tts["auto"] = "off";
    tts["provider"] = "openai";
    changed = true;
  }
  json& audio = ensureObjectPath(cfg, "tools.media.audio", changed);
  // Only a stored true ends here. Otherwise all three members below are written, and an existing
  // models list is replaced as a whole.
  if (base::boolAt(audio, "enabled") == true) return speechResult(changed);
  audio["enabled"] = true;
  audio["echoTranscript"] = true;
  audio["models"] = json::array({json{{"provider", "openai"}, {"model", "whisper-1"}, {"baseUrl", migrationAIBaseURL()}}});
  return R::Changed;
}

R fixTtsAuto(json& cfg, const MigrationEnv&) {
  json* tts = requireObjectPath(cfg, "messages.tts");
  if (!tts) return R::Unchanged;
  auto mode = base::textAt(*tts, "auto");
  // "always" is deliberately absent from this test although isSpeechMode accepts it: it turns into
  // "off", just as a missing or unknown mode does.
  if (mode && (*mode == "off" || *mode == "inbound" || *mode == "tagged")) return R::Unchanged;
  (*tts)["auto"] = "off";
  return R::Changed;
}

R removeTtsOpenai(json& cfg, const MigrationEnv&) {
  json* tts = requireObjectPath(cfg, "messages.tts");
  return speechResult(tts && tts->erase("openai") > 0);
}

// Works on the workspace's AGENTS.md and never touches the tree, so Changed here means that this
// other file was rewritten.
R addVoiceMessageInstruction(json&, const MigrationEnv& env) {
  const std::string path = env.home + "/.openclaw/workspace/AGENTS.md";
  auto text = base::tryReadFile(path);
  if (!text) return R::Unchanged;
  auto next = withVoiceMessageSection(*text);
  // Nothing comes back when the section is already there, which keeps a repeated run from adding
  // it twice.
  if (!next) return R::Unchanged;
  try {
    base::atomicWrite(path, *next, 0644, {.keepExistingMode = true});
  } catch (const std::exception&) {
    // A failed write does not stop the migration run; it is reported as no change.
    return R::Unchanged;
  }
  return R::Changed;
}

// ---- Image generation ------------------------------------------------------------------------

bool ensureOpenAIImageProvider(json& cfg, const std::string& apiKey) {
  bool changed = false;
  json& providers = ensureObjectPath(cfg, "models.providers", changed);
  // An existing "openai" provider is left entirely alone, even when its key or base URL differs
  // from the ones given here.
  if (providers.contains("openai")) return changed;
  providers["openai"] = json{
      {"baseUrl", migrationAIBaseURL()},
      {"apiKey", apiKey},
      {"authHeader", true},
      {"models", json::array({json{{"id", "gpt-image-1"},
                                   {"name", "Image Generation"},
                                   {"input", json::array({"text"})},
                                   {"cost", zeroCost()}}})},
  };
  return true;
}

bool ensureImageGenerationModel(json& cfg, std::string_view model) {
  bool changed = false;
  json& defaults = ensureObjectPath(cfg, "agents.defaults", changed);
  // The setter runs first and `changed` is joined afterwards, so a path created above is reported
  // even when the setter itself changes nothing.
  return setNestedString(defaults, "imageGenerationModel", model) || changed;
}

// OpenClaw's credential store of the main agent: a profile "openai:default" holding the key, and
// that profile as the last good one for the provider.
bool ensureOpenAIAuthProfile(const std::string& home, const std::string& apiKey) {
  const std::string path = home + "/.openclaw/agents/main/agent/auth-profiles.json";
  auto text = base::tryReadFile(path);
  // The store is only amended, never created: when it is missing, or does not hold a JSON object,
  // the function leaves without writing.
  if (!text) return false;
  auto doc = base::tryParseJSON(*text);
  if (!doc || !doc->is_object()) return false;

  bool changed = false;
  json& profiles = ensureObjectPath(*doc, "profiles", changed);
  const json* current = base::objectAt(profiles, "openai:default");
  // A differing token or provider replaces the whole profile, so other members it had are dropped.
  // With both equal the profile is not touched, whatever else it contains.
  if (!current || base::textAt(*current, "token") != apiKey || base::textAt(*current, "provider") != "openai") {
    profiles["openai:default"] = json{{"type", "token"}, {"provider", "openai"}, {"token", apiKey}};
    changed = true;
  }
  json& lastGood = ensureObjectPath(*doc, "lastGood", changed);
  changed = setNestedString(lastGood, "openai", "openai:default") || changed;
  // Without this return the store would be rewritten on every run, even with the profile and the
  // last good entry already in place.
  if (!changed) return false;
  try {
    // The store holds the key in plain text, hence 0600 as the mode passed for the file.
    base::atomicWrite(path, base::toJSONText(*doc, {.indent = true}), 0600, {.keepExistingMode = true});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

R enableImageGeneration(json& cfg, const MigrationEnv& env) {
  auto key = readVanduAPIKey(env.home);
  // The key is checked before the first edit, so NotReady leaves both the tree and the credential
  // store as they were.
  if (!key) return R::NotReady;
  bool changed = ensureOpenAIImageProvider(cfg, *key);
  changed = ensureImageGenerationModel(cfg, "openai/gpt-image-1") || changed;
  // This step writes a second file at once, outside the tree. Its result still counts, so the
  // migration can report Changed although the tree is the same as before.
  changed = ensureOpenAIAuthProfile(env.home, *key) || changed;
  return speechResult(changed);
}

R enableTtsVoiceMessages(json& cfg, const MigrationEnv& env) {
  const std::string key = readApiKeyForMigration(env.home);
  // Leaves before ensureObjectPath runs; otherwise a NotReady result could leave a half-built
  // providers path in the tree.
  if (key.empty()) return R::NotReady;
  bool changed = false;
  // The values go under messages.tts.providers.openai, a different place from the
  // messages.tts.openai member that removeTtsOpenai erases, so the two migrations do not undo each
  // other.
  json& openai = ensureObjectPath(cfg, "messages.tts.providers.openai", changed);
  changed = setNestedString(openai, "baseUrl", migrationAIBaseURL()) || changed;
  changed = setNestedString(openai, "apiKey", key) || changed;
  return speechResult(changed);
}

// Goes further than fixTtsAuto, which lets "inbound" and "tagged" stand: here every mode ends as
// "off".
R disableTtsAuto(json& cfg, const MigrationEnv&) { return speechResult(setNestedString(cfg, "messages.tts.auto", "off")); }

R enableHeartbeatLightContext(json& cfg, const MigrationEnv&) {
  return speechResult(setNestedBool(cfg, "agents.defaults.heartbeat.lightContext", true));
}

// Regenerates the whole file from the instance's identity files and the file on disk (the
// runner holds the file's lock, so the disk holds what the run started from) and continues on
// the regenerated content. Edits earlier migrations of the run made only in the tree are not
// carried over, except where the generator writes the same values itself.
R useVanduAITwoTier(json& cfg, const MigrationEnv& env) {
  if (const json* model = requireObjectPath(cfg, "agents.defaults.model")) {
    // A configuration whose primary model is already this one is not regenerated, and no identity
    // file is read for it.
    if (base::textAt(*model, "primary") == "vandu/vandu-ai") return R::Unchanged;
  }
  OpenclawConfigParams params;
  try {
    params = ReadOpenclawConfigParams(env.home);
  } catch (const std::exception&) {
    return R::NotReady;  // the identity files are not all there yet
  }
  auto onDisk = base::tryReadFile(openclawJsonPath(env.home));
  std::optional<std::string> next;
  try {
    // Passing the disk content lets the rewrite carry over the runtime fields that
    // gatewayRuntimeFieldsToPreserve names; the generator's output alone would lose them.
    next = openclawConfigRewrite(onDisk, GenerateOpenclawConfig(params));
  } catch (const std::exception&) {
    return R::Unchanged;
  }
  // No value from the rewrite means that the disk already matches, so its own bytes become the
  // tree. A missing file always yields the rendered text, so that case does not reach the
  // fallback.
  const std::string bytes = next ? *next : onDisk.value_or("");
  auto tree = base::tryParseJSON(bytes);
  // The tree is replaced only once a whole JSON object is in hand; every earlier return leaves
  // `cfg` with the edits made so far.
  if (!tree || !tree->is_object()) return R::Unchanged;
  cfg = std::move(*tree);
  return R::Changed;
}

R heartbeatCronModelNames(json& cfg, const MigrationEnv&) {
  bool changed = setNestedString(cfg, "agents.defaults.heartbeat.model", "vandu/vandu-ai-heartbeat");
  // The erase stands before `|| changed`, so the cron member goes even when the heartbeat model
  // was changed just before.
  if (json* defaults = requireObjectPath(cfg, "agents.defaults")) changed = defaults->erase("cron") > 0 || changed;
  return speechResult(changed);
}

bool setVanduAIFallbacksList(json& cfg) {
  json* model = requireObjectPath(cfg, "agents.defaults.model");
  if (!model) return false;
  const json* fallbacks = base::listAt(*model, "fallbacks");
  // A list with at least one entry is somebody's choice and stays; an absent or empty one is
  // replaced by the single fallback below.
  if (fallbacks && !fallbacks->empty()) return false;
  (*model)["fallbacks"] = json::array({"vandu/vandu-ai-fallback"});
  return true;
}

R addPrimaryFallback(json& cfg, const MigrationEnv&) {
  // Adds the model that the fallback list then names as provider "vandu" plus this id. Its limit
  // of 8192 is also the starting value that raiseMaxTokens later looks for when it raises the
  // entry to 32768.
  bool changed = ensureVanduModelEntry(cfg, virtualModelEntry("vandu-ai-fallback", "Vandu AI Fallback", true, true, 8192));
  changed = setVanduAIFallbacksList(cfg) || changed;
  return speechResult(changed);
}

}  // namespace

// Built once, on the first call, and shared by reference after that. The text begins with two
// newlines and ends without one; withVoiceMessageSection relies on both when it joins the parts.
const std::string& voiceMessageSection() {
  static const std::string section =
      "\n\n## Voice Messages\n"
      "\n"
      "When a user asks for a voice message, answer with a voice message: never with text alone.\n"
      "\n"
      "1. Run `vandu tts \"...\"` with the spoken version of your answer first.\n"
      "2. The command delivers the audio straight into the chat; there is no further step.\n"
      "3. For a short and simple answer the voice message alone is enough.\n"
      "4. The spoken version may differ from a written one (more casual, fewer details): voice is a "
      "medium of its own.\n"
      "\n"
      "`vandu tts` needs no configuration flag and no set-up: it works at once on every instance, so "
      "always use it when asked for a voice message.";
  return section;
}

std::optional<std::string> withVoiceMessageSection(const std::string& text) {
  // The heading counts wherever it occurs in the text, so a section whose wording was edited by
  // hand is neither replaced nor doubled.
  if (text.find("## Voice Messages") != std::string::npos) return std::nullopt;
  // Order matters: the last marker is a prefix of the other two and would match wherever they do,
  // so the exact headings are tried first. Each begins with a newline, which ties the match to a
  // line start; a heading on the very first line is therefore not found.
  static constexpr std::string_view kMarkers[] = {
      "\n## Troubleshooting — Understand, Then Diagnose\n",
      "\n## Troubleshooting — ALWAYS Audit First\n",
      "\n## Troubleshooting",
  };
  for (auto marker : kMarkers) {
    auto pos = text.find(marker);
    if (pos == std::string::npos) continue;
    // `pos` points at the newline before the heading, which stays with the tail. "A\n##
    // Troubleshooting" thus becomes "A", the section with its two leading newlines, one newline,
    // and "\n## Troubleshooting", giving a blank line on both sides of the section.
    return text.substr(0, pos) + voiceMessageSection() + "\n" + text.substr(pos);
  }
  // Without a marker the section goes to the end. Trailing newlines are removed first, so
  // "A\n\n\n" and "A" both end up with exactly one blank line before the heading.
  std::string head = text;
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head + voiceMessageSection() + "\n";
}

namespace detail {

// The order carries meaning. useVanduAITwoTier replaces the whole tree, so migrations whose edits
// must survive, such as the heartbeat model and the fallback, stand after it; the speech mode
// entries likewise tighten step by step.
std::vector<ConfigMigration> speechImageAndModelMigrations() {
  return {
      {"20260327_queue_mode_collect", queueModeCollect},
      {"20260329_enable_tts_stt", enableTtsStt},
      {"20260330_fix_tts_auto", fixTtsAuto},
      {"20260330_remove_tts_openai", removeTtsOpenai},
      {"20260406_add_voice_message_instruction", addVoiceMessageInstruction},
      {"20260413_enable_image_generation", enableImageGeneration},
      {"20260413_enable_tts_voice_messages", enableTtsVoiceMessages},
      {"20260415_disable_tts_auto", disableTtsAuto},
      {"20260415_enable_heartbeat_light_context", enableHeartbeatLightContext},
      {"20260415_use_vandu_ai_two_tier", useVanduAITwoTier},
      {"20260416_heartbeat_cron_model_names", heartbeatCronModelNames},
      {"20260417_add_primary_fallback", addPrimaryFallback},
  };
}

}  // namespace detail

}  // namespace vandu::openclaw
