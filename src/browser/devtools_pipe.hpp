// A DevTools-protocol session with a browser started with --remote-debugging-pipe: JSON messages
// separated by NUL bytes, written to the browser's fd 3 and read from its fd 4. No WebSocket and
// no port, so renders in parallel processes cannot collide.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace vandu::browser {

// The whole run's deadline passed while waiting for the browser ("deadline exceeded"): a type of
// its own, so that callers can tell an unfinished run from a page's failure.
class DeadlineExceeded : public Error {
 public:
  DeadlineExceeded() : Error("deadline exceeded") {}
};

class DevToolsPipe {
 public:
  // What a page can make the client hold, whatever it does. An event is shown to the listeners of
  // its method and kept for waitEvent only when its method is kept (keepEvents); all others are
  // dropped as they are read. Past any of these bounds the session fails, every later command
  // with it, with "too many events …" (or the message-size error): a page that floods the console
  // or the network ends the run instead of growing the tool's memory.
  static constexpr std::size_t kMaxMessageBytes = std::size_t{128} << 20;  // one message
  static constexpr std::size_t kMaxKeptEvents = 10000;                     // kept and not yet read
  static constexpr std::size_t kMaxListenedEvents = 50000;                 // shown to listeners, in all
  static constexpr std::size_t kMaxListenedBytes = std::size_t{64} << 20;  // their JSON text, in all

  // `toBrowser` is written to, `fromBrowser` read from; both are owned from now on.
  DevToolsPipe(base::UniqueFd toBrowser, base::UniqueFd fromBrowser);
  ~DevToolsPipe();

  using Clock = std::chrono::steady_clock;
  // Receives an event message (method, params, sessionId) as it arrives.
  using Listener = std::function<void(const nlohmann::json& event)>;

  // Sends a command and waits for its answer until `deadline`; events that arrive meanwhile are
  // kept for waitEvent. Throws vandu::Error for a protocol error answer ("<method>: <message>")
  // or a closed pipe, DeadlineExceeded for the deadline.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, const std::string& sessionId,
                      std::chrono::steady_clock::time_point deadline);

  // Keeps the events of `method` read from now on for waitEvent.
  void keepEvents(const std::string& method);

  // Waits for an event of that method in that session (kept or new) until `deadline`; the method's
  // events are kept from now on.
  nlohmann::json waitEvent(const std::string& method, const std::string& sessionId,
                           std::chrono::steady_clock::time_point deadline);

  // Forgets the events kept so far.
  void clearEvents();

  // Sends a command without waiting for the answer.
  void send(const std::string& method, const nlohmann::json& params, const std::string& sessionId);

  // Calls `listener` with every event of `method` read from now on (while a call or wait reads),
  // before it is kept for waitEvent (when its method is kept). Listeners run on the reading thread.
  void addListener(const std::string& method, Listener listener);

  // ---- Page operations (each bounded by `deadline`) ----

  // Device metrics (CSS pixels, device scale factor, mobile emulation) and touch emulation.
  void emulateDevice(const std::string& session, int width, int height, double scale, bool mobile, bool touch,
                     Clock::time_point deadline);
  // Navigates and waits until the page's load event; a navigation within the same document (only
  // the fragment changes) is complete once the browser has made it. A navigation the browser
  // refuses fails with "page load error <reason>".
  void navigate(const std::string& session, const std::string& url, Clock::time_point deadline);
  // Waits until an element matches the CSS selector.
  void waitSelector(const std::string& session, const std::string& selector, Clock::time_point deadline);
  // Evaluates a script (promises awaited) and returns its value as JSON; a thrown exception fails
  // with "evaluate: <description>".
  nlohmann::json evaluate(const std::string& session, const std::string& expression, Clock::time_point deadline);
  bool evaluateBool(const std::string& session, const std::string& expression, Clock::time_point deadline);
  std::string evaluateString(const std::string& session, const std::string& expression, Clock::time_point deadline);
  // A PNG of the viewport, or with `fullPage` of the whole scrollable page (captured beyond the
  // viewport); the image's bytes.
  std::string capturePNG(const std::string& session, bool fullPage, Clock::time_point deadline);

 private:
  int sendMessage(const std::string& method, const nlohmann::json& params, const std::string& sessionId);
  nlohmann::json readMessage(std::chrono::steady_clock::time_point deadline);
  // Keeps an event that no call or wait took, when its method is kept.
  void keep(nlohmann::json&& event);
  [[noreturn]] void fail(const std::string& why);

  base::UniqueFd out_;
  base::UniqueFd in_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next unread message begins in buffer_
  std::size_t scanned_ = 0;  // buffer_ holds no NUL between start_ and here
  std::list<nlohmann::json> events_;  // a list: its element type may be incomplete here
  std::map<std::string, std::vector<Listener>> listeners_;
  std::set<std::string> kept_;
  std::size_t listenedEvents_ = 0;
  std::size_t listenedBytes_ = 0;
  std::string failure_;  // once set, every command fails with it
  int nextId_ = 1;
};

}  // namespace vandu::browser
