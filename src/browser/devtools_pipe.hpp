// A DevTools-protocol session with a browser started with --remote-debugging-pipe: JSON messages
// separated by NUL bytes, written to the browser's fd 3 and read from its fd 4. No WebSocket and
// no port, so renders in parallel processes cannot collide.
#pragma once

#include <chrono>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"

namespace vandu::browser {

class DevToolsPipe {
 public:
  // `toBrowser` is written to, `fromBrowser` read from; both are owned from now on.
  DevToolsPipe(base::UniqueFd toBrowser, base::UniqueFd fromBrowser);

  // Sends a command and waits for its answer until `deadline`; events that arrive meanwhile are
  // kept for waitEvent. Throws vandu::Error for a protocol error answer ("<method>: <message>"),
  // a closed pipe, or the deadline ("deadline exceeded").
  nlohmann::json call(const std::string& method, const nlohmann::json& params, const std::string& sessionId,
                      std::chrono::steady_clock::time_point deadline);

  // Waits for an event of that method in that session (kept or new) until `deadline`.
  nlohmann::json waitEvent(const std::string& method, const std::string& sessionId,
                           std::chrono::steady_clock::time_point deadline);

  // Forgets the events kept so far.
  void clearEvents() { events_.clear(); }

  // Sends a command without waiting for the answer.
  void send(const std::string& method, const nlohmann::json& params, const std::string& sessionId);

 private:
  int sendMessage(const std::string& method, const nlohmann::json& params, const std::string& sessionId);
  nlohmann::json readMessage(std::chrono::steady_clock::time_point deadline);

  base::UniqueFd out_;
  base::UniqueFd in_;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
  int nextId_ = 1;
};

}  // namespace vandu::browser
