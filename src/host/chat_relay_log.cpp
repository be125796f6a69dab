#include "host/chat_relay_log.hpp"

#include <exception>

#include <fmt/format.h>

#include "host/event_log.hpp"
#include "host/shared_tmp.hpp"

namespace vandu::host {

std::string chatRelayLogLine(const base::Time& t, std::string_view level, std::string_view message) {
  return fmt::format("{} [{}] {}\n", logTimestamp(t), level, message);
}

void chatRelayLogTo(const std::string& path, const base::Time& t, std::string_view level, std::string_view message) {
  // The relay log is a trace that many short processes share; a file that cannot be opened or
  // written (a planted link, a full disk) costs the line and nothing else, silently.
  try {
    appendSharedTmpLine(path, chatRelayLogLine(t, level, message), 0644);
  } catch (const std::exception&) {
  }
}

void chatRelayLog(std::string_view level, std::string_view message) {
  chatRelayLogTo(std::string(kChatRelayLogPath), base::now(), level, message);
}

}  // namespace vandu::host
