#include "openclaw/patterns.hpp"

namespace vandu::openclaw {

#define VANDU_PATTERN(name, text)           \
  const base::Regex& name() {               \
    static const base::Regex compiled(text); \
    return compiled;                        \
  }

VANDU_PATTERN(workspaceProjectDirRe, R"re(^workspace-p_([a-z0-9]+)$)re")
VANDU_PATTERN(providerModelPattern, R"re((?i)\b(anthropic|openai|google|mistral|minimax|z-ai|qwen|x-ai|deepseek|meta-llama|cohere|perplexity|groq|microsoft|amazon|azure)/[a-zA-Z0-9._-]+)re")
VANDU_PATTERN(vanduVirtualPattern, R"re((?i)\bvandu/vandu-ai[a-zA-Z0-9._-]*)re")

#undef VANDU_PATTERN

}  // namespace vandu::openclaw
