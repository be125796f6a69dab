#include "browser/devtools_pipe.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vandu::browser {

DevToolsPipe::DevToolsPipe(base::UniqueFd toBrowser, base::UniqueFd fromBrowser)
    : out_(std::move(toBrowser)), in_(std::move(fromBrowser)) {
  // A browser that died must show as an error of the write, not end the tool.
  ::signal(SIGPIPE, SIG_IGN);
}

int DevToolsPipe::sendMessage(const std::string& method, const nlohmann::json& params, const std::string& sessionId) {
  int id = nextId_++;
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? nlohmann::json::object() : params}};
  if (!sessionId.empty()) msg["sessionId"] = sessionId;
  std::string text = msg.dump();
  text.push_back('\0');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(out_.get(), p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw Error("devtools pipe: write: " + base::errnoText(errno));
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return id;
}

void DevToolsPipe::send(const std::string& method, const nlohmann::json& params, const std::string& sessionId) {
  sendMessage(method, params, sessionId);
}

nlohmann::json DevToolsPipe::readMessage(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nul = buffer_.find('\0'); nul != std::string::npos) {
      std::string text = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      auto doc = base::tryParseJSON(text);
      if (doc && doc->is_object()) return *doc;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Error("deadline exceeded");
    pollfd pfd{in_.get(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw Error("devtools pipe: poll: " + base::errnoText(errno));
    }
    if (rc == 0) continue;
    char buf[65536];
    ssize_t n = ::read(in_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw Error("devtools pipe: read: " + base::errnoText(errno));
    }
    if (n == 0) throw Error("devtools pipe: browser closed the connection");
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

nlohmann::json DevToolsPipe::call(const std::string& method, const nlohmann::json& params,
                                  const std::string& sessionId, std::chrono::steady_clock::time_point deadline) {
  int id = sendMessage(method, params, sessionId);
  for (;;) {
    auto msg = readMessage(deadline);
    if (msg.contains("id") && msg["id"].is_number_integer() && msg["id"].get<int>() == id) {
      if (msg.contains("error")) {
        const auto& e = msg["error"];
        std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                               ? e["message"].get<std::string>()
                               : e.dump();
        throw Error(method + ": " + text);
      }
      return msg.value("result", nlohmann::json::object());
    }
    if (msg.contains("method")) events_.push_back(std::move(msg));
  }
}

nlohmann::json DevToolsPipe::waitEvent(const std::string& method, const std::string& sessionId,
                                       std::chrono::steady_clock::time_point deadline) {
  auto matches = [&](const nlohmann::json& m) {
    return m.value("method", "") == method && m.value("sessionId", "") == sessionId;
  };
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (matches(*it)) {
      auto ev = std::move(*it);
      events_.erase(it);
      return ev;
    }
  }
  for (;;) {
    auto msg = readMessage(deadline);
    if (matches(msg)) return msg;
    if (msg.contains("method")) events_.push_back(std::move(msg));
  }
}

}  // namespace vandu::browser
