#include "host/chat_relay_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // The lines carry message previews: the file is the user's alone (0600), also when an older
  // release created it readable by every account.
  try {
    base::UniqueFd fd = openSharedTmpFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
    base::writeAll(fd.get(), chatRelayLogLine(t, level, message));
  } catch (const std::exception&) {
  }
}

void chatRelayLog(std::string_view level, std::string_view message) {
  chatRelayLogTo(std::string(kChatRelayLogPath), base::now(), level, message);
}

}  // namespace vandu::host
