// The DevTools session against a scripted browser on the other end of its pipes: a flood of
// events nobody listens to passes through in bounded memory, a flood of events that listeners
// collect fails the session with "too many events" (and every later command with it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "browser/devtools_pipe.hpp"

namespace vandu::browser {
namespace {

using ::testing::HasSubstr;

long pipePeakRSSMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// A browser that answers the first command after sending `count` copies of `event`.
struct ScriptedBrowser {
  base::UniqueFd toBrowserRead, fromBrowserWrite;
  std::unique_ptr<DevToolsPipe> pipe;
  std::thread thread;

  ScriptedBrowser(std::string event, long count) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    toBrowserRead.reset(a[0]);
    fromBrowserWrite.reset(b[1]);
    pipe = std::make_unique<DevToolsPipe>(base::UniqueFd(a[1]), base::UniqueFd(b[0]));
    thread = std::thread([this, event = std::move(event), count] {
      char c;
      while (::read(toBrowserRead.get(), &c, 1) == 1 && c != '\0') {
      }
      std::string batch;
      for (int i = 0; i < 64; ++i) batch += event + '\0';
      for (long sent = 0; sent < count; sent += 64) {
        if (!writeAll(batch)) return;
      }
      writeAll(std::string(R"({"id":1,"result":{"ok":true}})") + '\0');
    });
  }
  ~ScriptedBrowser() {
    pipe.reset();  // the reader's end closes: a writer still at work stops
    thread.join();
  }
  bool writeAll(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t w = ::write(fromBrowserWrite.get(), s.data() + off, s.size() - off);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
};

std::string eventOf(const std::string& method, size_t padding) {
  return nlohmann::json{{"method", method},
                        {"params", {{"url", "http://127.0.0.1/#" + std::string(padding, 'x')}}},
                        {"sessionId", "S"}}
      .dump();
}

TEST(DevToolsPipeLimits, EventsNobodyListensToAreDroppedAsTheyAreRead) {
  std::ofstream("/proc/self/clear_refs") << "5";
  // 600 MB of history events before the answer.
  ScriptedBrowser b(eventOf("Page.navigatedWithinDocument", 2000), 300000);
  int seen = 0;
  b.pipe->addListener("Runtime.consoleAPICalled", [&](const nlohmann::json&) { ++seen; });
  auto answer = b.pipe->call("Runtime.evaluate", nlohmann::json::object(), "S",
                             std::chrono::steady_clock::now() + std::chrono::seconds(120));
  EXPECT_EQ(answer, (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(seen, 0);
  EXPECT_LT(pipePeakRSSMiB(), 300);
}

TEST(DevToolsPipeLimits, AFloodThatListenersCollectFailsTheSession) {
  ScriptedBrowser b(eventOf("Runtime.consoleAPICalled", 100), DevToolsPipe::kMaxListenedEvents + 1000);
  std::size_t seen = 0;
  b.pipe->addListener("Runtime.consoleAPICalled", [&](const nlohmann::json&) { ++seen; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  try {
    b.pipe->call("Runtime.evaluate", nlohmann::json::object(), "S", deadline);
    ADD_FAILURE() << "the flood was taken in whole";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "too many events: the page sent more than 50000 events (or 64 MiB of them) that this run collects");
  }
  EXPECT_EQ(seen, DevToolsPipe::kMaxListenedEvents);
  // The session stays failed.
  EXPECT_THROW(b.pipe->call("Runtime.evaluate", nlohmann::json::object(), "S", deadline), Error);
}

}  // namespace
}  // namespace vandu::browser
