#include "chat/patterns.hpp"

namespace vandu::chat {

#define VANDU_PATTERN(name, text)           \
  const base::Regex& name() {               \
    static const base::Regex compiled(text); \
    return compiled;                        \
  }

VANDU_PATTERN(telegramTokenRegex, R"re(^\d+:[A-Za-z0-9_\-]{35}$)re")

#undef VANDU_PATTERN

}  // namespace vandu::chat
