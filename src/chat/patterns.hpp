// Patterns of the chat channels: the form of a Telegram bot token.
// Each is a base::Regex (RE2 syntax) compiled once, on first use, and safe to share between threads.
#pragma once

#include "base/re.hpp"

namespace vandu::chat {

const base::Regex& telegramTokenRegex();     // the form of a Telegram bot token

}  // namespace vandu::chat
