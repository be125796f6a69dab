// Patterns over OpenClaw's files: project workspace folders and the model ids of openclaw.json.
// Each is a base::Regex (RE2 syntax) compiled once, on first use, and safe to share between threads.
#pragma once

#include <string_view>

#include "base/name_set.hpp"
#include "base/re.hpp"

namespace vandu::openclaw {

const base::Regex& workspaceProjectDirRe();  // group 1: project id of a "workspace-p_<id>" folder
const base::Regex& providerModelPattern();   // a provider/model id of a known provider
const base::Regex& vanduVirtualPattern();    // one of the service's virtual model ids
// A non-relative module specifier after from/import/require in a bundle (group 1).
const base::Regex& importRe();
const base::Regex& modelNameSuffixRe();      // a dash and eight digits at the end (dated model ids)

namespace detail {
inline constexpr std::string_view kHotReloadableFields[] = {
    "models.providers.vandu.apiKey", "models.providers.vandu.baseUrl",
    "models.providers.openai.apiKey"};
inline constexpr std::string_view kCanonicalProviderModels[] = {"openai/gpt-image-1",
                                                                "openai/whisper-1"};
inline constexpr std::string_view kCanonicalVanduVirtuals[] = {
    "vandu/vandu-ai",           "vandu/vandu-ai-sub",        "vandu/vandu-ai-fallback",
    "vandu/vandu-ai-heartbeat", "vandu/vandu-ai-compaction", "vandu/vandu-ai-image"};
}  // namespace detail

// Dotted paths of openclaw.json that a running gateway takes over by a reload, not a restart.
inline constexpr base::NameSet hotReloadableFields{detail::kHotReloadableFields};
// Provider model ids the stale-model scan never reports.
inline constexpr base::NameSet canonicalProviderModels{detail::kCanonicalProviderModels};
// The current virtual model ids; any other match of vanduVirtualPattern() is stale.
inline constexpr base::NameSet canonicalVanduVirtuals{detail::kCanonicalVanduVirtuals};

}  // namespace vandu::openclaw
