/*
 * Runs a DevTools session over two pipe ends: numbered JSON commands go out, and answers and
 * events come back mixed in one stream that is read only while a call or wait is running.
 * readMessage cuts that stream into messages, drops unwanted events and shows others to their
 * listeners; call picks its answer by id and hands the rest to keep, where waitEvent finds them
 * later. The page operations are built from these two. An event must therefore be marked as kept,
 * or have its listener, before the command that causes it. The shared buffers and counters have no
 * lock, so a session belongs to one thread at a time.
 */
#include "browser/devtools_pipe.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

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
  // Null params are sent as an empty object. The id is what call later compares with the answers
  // it reads.
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? nlohmann::json::object() : params}};
  if (!sessionId.empty()) msg["sessionId"] = sessionId;
  std::string text = msg.dump();
  text.push_back('\0');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A pipe may take only part of the text: if 60 of 100 bytes are written, the next round sends
    // the other 40.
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

namespace {

// The method of an event as the browser writes it, `{"method":"<name>",…`; "" for anything else
// (an answer, or another spelling), which is then parsed whole.
std::string_view eventMethod(std::string_view text) {
  constexpr std::string_view head = "{\"method\":\"";
  // On a text shorter than `head`, substr just returns less and the comparison fails. Answers
  // start with their id, so they give "" and are never dropped unparsed.
  if (text.substr(0, head.size()) != head) return {};
  std::size_t end = text.find('"', head.size());
  if (end == std::string_view::npos) return {};
  std::string_view name = text.substr(head.size(), end - head.size());
  // A name with an escape would not equal its decoded form in the listener and kept tables, so it
  // is left to the full parser.
  return name.find('\\') == std::string_view::npos ? name : std::string_view{};
}

}  // namespace

void DevToolsPipe::fail(const std::string& why) {
  // Stored before the throw, so that every later readMessage fails with the same text. The buffer
  // and kept events are released at once, as the session cannot go on.
  failure_ = why;
  start_ = scanned_ = 0;
  buffer_.clear();
  buffer_.shrink_to_fit();
  events_.clear();
  throw Error(failure_);
}

nlohmann::json DevToolsPipe::readMessage(std::chrono::steady_clock::time_point deadline) {
  if (!failure_.empty()) throw Error(failure_);
  for (;;) {
    // Buffered messages are served first; the deadline is looked at only when no complete one is
    // left, so a message that has already been read is still delivered after it.
    if (auto nul = buffer_.find('\0', scanned_); nul != std::string::npos) {
      std::string_view text(buffer_.data() + start_, nul - start_);
      const std::size_t next = nul + 1;
      auto consume = [&] {
        start_ = scanned_ = next;
        // Erasing moves the remaining bytes, so it waits until half the buffer is read. In a
        // buffer of 100 bytes a message ending at 30 only moves `start_`; one ending at 60 erases
        // those 60 and leaves 40.
        if (start_ >= buffer_.size() / 2) {  // drop what was read, in large steps only
          buffer_.erase(0, start_);
          start_ = scanned_ = 0;
        }
      };
      // An event that no one listens to or keeps is dropped unparsed: a page can send them far
      // faster than they could be parsed.
      if (std::string_view method = eventMethod(text);
          !method.empty() && !listeners_.count(std::string(method)) && !kept_.count(std::string(method))) {
        consume();
        continue;
      }
      auto doc = base::tryParseJSON(text);
      // Must follow the parse: erasing can move or remove the bytes `text` points to. Below here
      // only its size may be used.
      consume();
      if (doc && doc->is_object()) {
        if (doc->contains("method") && (*doc)["method"].is_string()) {
          if (auto it = listeners_.find((*doc)["method"].get<std::string>()); it != listeners_.end()) {
            listenedBytes_ += text.size();
            // The totals run over the whole session and clearEvents does not reset them. Event
            // number 50000 still reaches the listeners; the next one fails the session before they
            // see it.
            if (++listenedEvents_ > kMaxListenedEvents || listenedBytes_ > kMaxListenedBytes) {
              fail(fmt::format("too many events: the page sent more than {} events (or {} MiB of them) that "
                               "this run collects",
                               kMaxListenedEvents, kMaxListenedBytes >> 20));
            }
            // A listener must not add another for the same method from here, since that could move
            // the vector being walked.
            for (const auto& l : it->second) l(*doc);
          }
        }
        return *doc;
      }
      // Text that is not a JSON object is skipped, and reading goes on with the next message.
      continue;
    }
    // The next search starts at the new bytes only; otherwise a large message arriving in 64 KiB
    // pieces would be searched from its start after each piece.
    scanned_ = buffer_.size();
    if (buffer_.size() - start_ > kMaxMessageBytes) {
      fail(fmt::format("devtools pipe: a message from the browser exceeds {} MiB", kMaxMessageBytes >> 20));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than 1 ms left is cut to 0 and counts as passed.
    if (left.count() <= 0) throw DeadlineExceeded();
    pollfd pfd{in_.get(), POLLIN, 0};
    // The wait is capped at one second, which also keeps a far deadline within poll's int; the
    // loop then works out the time left again. A hang-up wakes poll too, and the read below then
    // returns 0.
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

void DevToolsPipe::keep(nlohmann::json&& event) {
  // Answers have no method, so those to a plain send, or to a call that had already timed out, end
  // here.
  if (!event.contains("method") || !event["method"].is_string() || !kept_.count(event["method"].get<std::string>())) {
    return;
  }
  // 10000 unread events fit; the next one ends the session.
  if (events_.size() >= kMaxKeptEvents) {
    fail(fmt::format("too many events: more than {} unread {} events from the page", kMaxKeptEvents,
                     event["method"].get<std::string>()));
  }
  events_.push_back(std::move(event));
}

void DevToolsPipe::keepEvents(const std::string& method) { kept_.insert(method); }

nlohmann::json DevToolsPipe::call(const std::string& method, const nlohmann::json& params,
                                  const std::string& sessionId, std::chrono::steady_clock::time_point deadline) {
  int id = sendMessage(method, params, sessionId);
  for (;;) {
    auto msg = readMessage(deadline);
    // Other ids can turn up first: after a send with id 1, a call with id 2 reads answer 1, passes
    // it to keep, which drops it, and reads on.
    if (msg.contains("id") && msg["id"].is_number_integer() && msg["id"].get<int>() == id) {
      if (msg.contains("error")) {
        const auto& e = msg["error"];
        // An error without a message text is reported as its raw JSON.
        std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                               ? e["message"].get<std::string>()
                               : e.dump();
        throw Error(method + ": " + text);
      }
      return msg.value("result", nlohmann::json::object());
    }
    keep(std::move(msg));
  }
}

DevToolsPipe::~DevToolsPipe() = default;

void DevToolsPipe::clearEvents() { events_.clear(); }

nlohmann::json DevToolsPipe::waitEvent(const std::string& method, const std::string& sessionId,
                                       std::chrono::steady_clock::time_point deadline) {
  keepEvents(method);
  auto matches = [&](const nlohmann::json& m) {
    // A missing sessionId reads as "", so an empty `sessionId` matches events of the browser
    // itself rather than of a page session.
    return m.value("method", "") == method && m.value("sessionId", "") == sessionId;
  };
  // Kept events come first, in order of arrival, and only the first match is taken out; further
  // ones stay for later waits.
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
    // Kept events of other methods or sessions are stored while waiting, so two events can be
    // awaited in either order.
    keep(std::move(msg));
  }
}

void DevToolsPipe::addListener(const std::string& method, Listener listener) {
  listeners_[method].push_back(std::move(listener));
}

void DevToolsPipe::emulateDevice(const std::string& session, int width, int height, double scale, bool mobile,
                                 bool touch, Clock::time_point deadline) {
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", mobile}}, session, deadline);
  nlohmann::json touchParams = {{"enabled", touch}};
  if (touch) touchParams["maxTouchPoints"] = 5;
  call("Emulation.setTouchEmulationEnabled", touchParams, session, deadline);
}

void DevToolsPipe::navigate(const std::string& session, const std::string& url, Clock::time_point deadline) {
  // Must come before the commands below: the load event may arrive before the answer to
  // Page.navigate is read. call then stores it, and waitEvent at the end finds it.
  keepEvents("Page.loadEventFired");
  call("Page.enable", nlohmann::json::object(), session, deadline);
  // A load event of the blank page must not count for this navigation.
  std::erase_if(events_, [&](const nlohmann::json& m) {
    return m.value("method", "") == "Page.loadEventFired" && m.value("sessionId", "") == session;
  });
  auto nav = call("Page.navigate", {{"url", url}}, session, deadline);
  if (std::string err = nav.value("errorText", ""); !err.empty()) throw Error("page load error " + err);
  // The browser names no loader for a navigation within the same document (a change of the
  // fragment): it is done, and no load event follows.
  if (!nav.contains("loaderId")) return;
  waitEvent("Page.loadEventFired", session, deadline);
}

nlohmann::json DevToolsPipe::evaluate(const std::string& session, const std::string& expression,
                                      Clock::time_point deadline) {
  // returnByValue asks for the value itself as JSON instead of a reference to an object in the
  // page.
  auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                session, deadline);
  if (r.contains("exceptionDetails")) {
    const auto& d = r["exceptionDetails"];
    std::string text = d.value("text", "exception");
    if (d.contains("exception") && d["exception"].is_object()) {
      // The exception's description is preferred; the general text is the fallback, for instance
      // when the script threw a plain value without one.
      text = d["exception"].value("description", text);
    }
    throw Error("evaluate: " + text);
  }
  const auto& result = r.contains("result") ? r["result"] : nlohmann::json();
  // A script that ends in undefined has no value field and gives JSON null, which evaluateBool and
  // evaluateString reject.
  return result.is_object() && result.contains("value") ? result["value"] : nlohmann::json();
}

bool DevToolsPipe::evaluateBool(const std::string& session, const std::string& expression, Clock::time_point deadline) {
  auto v = evaluate(session, expression, deadline);
  // No truthiness as in JavaScript: 1, "" or null throws instead of being converted.
  if (!v.is_boolean()) throw Error("evaluate: result is not a boolean");
  return v.get<bool>();
}

std::string DevToolsPipe::evaluateString(const std::string& session, const std::string& expression,
                                         Clock::time_point deadline) {
  auto v = evaluate(session, expression, deadline);
  if (!v.is_string()) throw Error("evaluate: result is not a string");
  return v.get<std::string>();
}

void DevToolsPipe::waitSelector(const std::string& session, const std::string& selector, Clock::time_point deadline) {
  // Dumping the selector as JSON gives a quoted script string with its quotes escaped: a[href="x"]
  // becomes "a[href=\"x\"]". A selector with invalid syntax makes the script throw, which ends the
  // wait at once.
  const std::string expr = "document.querySelector(" + nlohmann::json(selector).dump() + ") !== null";
  for (;;) {
    if (evaluateBool(session, expr, deadline)) return;
    // Gives up when the next pause would reach the deadline: with 80 ms left it throws now instead
    // of sleeping 100 ms first.
    if (Clock::now() + std::chrono::milliseconds(100) >= deadline) throw DeadlineExceeded();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

std::string decodeStdBase64(const std::string& in) {
  // Four characters give three bytes; the extra group leaves room to spare and keeps the buffer
  // non-empty for empty input.
  std::string out((in.size() / 4 + 1) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) throw Error("captureScreenshot: invalid base64 data");
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as zero bytes, which must be cut off again: "TWE=" returns 3,
  // one '=' is subtracted, and the two bytes "Ma" remain.
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::string DevToolsPipe::capturePNG(const std::string& session, bool fullPage, Clock::time_point deadline) {
  nlohmann::json params = {{"format", "png"}, {"fromSurface", true}};
  if (fullPage) {
    auto metrics = call("Page.getLayoutMetrics", nlohmann::json::object(), session, deadline);
    // The size in CSS pixels is preferred, as the clip below is given in them; contentSize serves
    // browsers that do not report it.
    const auto& size = metrics.contains("cssContentSize") ? metrics["cssContentSize"] : metrics["contentSize"];
    double w = size.value("width", 0.0), h = size.value("height", 0.0);
    params["quality"] = 100;
    params["captureBeyondViewport"] = true;
    // Rounded up so that a fraction of a pixel at the right or bottom edge is not cut off: a
    // height of 1200.4 is captured as 1201.
    params["clip"] = {{"x", 0}, {"y", 0}, {"width", std::ceil(w)}, {"height", std::ceil(h)}, {"scale", 1}};
  }
  auto shot = call("Page.captureScreenshot", params, session, deadline);
  return decodeStdBase64(shot.value("data", ""));
}

}  // namespace vandu::browser
