/*
 * Defines the anchored token pattern: digits, a colon, then exactly 35 letters, digits,
 * underscores or hyphens.
 */
#include "chat/patterns.hpp"

namespace vandu::chat {

VANDU_PATTERN(telegramTokenRegex, R"re(^\d+:[A-Za-z0-9_\-]{35}$)re")

}  // namespace vandu::chat
