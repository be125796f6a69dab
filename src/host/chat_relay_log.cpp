#include "host/chat_relay_log.hpp"

#include <exception>

#include <fmt/format.h>

#include "host/event_log.hpp"
#include "host/shared_tmp.hpp"
#include "host/warnings.hpp"

namespace vandu::host {

std::string chatRelayLogLine(const base::Time& t, std::string_view level, std::string_view message) {
  return fmt::format("{} [{}] {}\n", logTimestamp(t), level, message);
}

void chatRelayLogTo(const std::string& path, const base::Time& t, std::string_view level, std::string_view message) {
  try {
    appendSharedTmpLine(path, chatRelayLogLine(t, level, message), 0644);
  } catch (const std::exception& e) {
    warn(fmt::format("chat relay log not written: {}", e.what()));
  }
}

void chatRelayLog(std::string_view level, std::string_view message) {
  chatRelayLogTo(std::string(kChatRelayLogPath), base::now(), level, message);
}

}  // namespace vandu::host
