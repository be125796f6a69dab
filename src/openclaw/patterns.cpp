/*
 * Defines the shared regular expressions that pick out project folders, model ids and imported
 * modules.
 */
#include "openclaw/patterns.hpp"

namespace vandu::openclaw {

// Anchored at both ends: "workspace-p_ab1" gives "ab1", while "workspace-p_AB" does not match.
VANDU_PATTERN(workspaceProjectDirRe, R"re(^workspace-p_([a-z0-9]+)$)re")
VANDU_PATTERN(providerModelPattern, R"re((?i)\b(anthropic|openai|google|mistral|minimax|z-ai|qwen|x-ai|deepseek|meta-llama|cohere|perplexity|groq|microsoft|amazon|azure)/[a-zA-Z0-9._-]+)re")
VANDU_PATTERN(vanduVirtualPattern, R"re((?i)\bvandu/vandu-ai[a-zA-Z0-9._-]*)re")
VANDU_PATTERN(importRe, R"re((?:from|import|require)\s*\(?\s*["']([@a-zA-Z][^"'\$\.][^"'\$]*)["'])re")
VANDU_PATTERN(modelNameSuffixRe, R"re(-\d{8}$)re")

}  // namespace vandu::openclaw
