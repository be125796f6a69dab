// Times `vandu chat-relay --hook-event --silent` (what OpenClaw's hook waits for on every message
// event, up to 15 s) and checks the relay log under load, inside the test sandbox against the
// fake API:
//   1. latency per hook event, identity request (GET /api/v1/me) included: p50, p95, max; in the
//      same run what a user would otherwise run (one curl GET plus one curl POST) and the floor
//      (one curl GET alone);
//   2. 200 relays at once (each a hook event with a 3000-byte content): every "Hook fired" and
//      "POST ai → …" line of /tmp/chat-relay.log must be whole and each relay's pair present
//      exactly once, so a torn or lost line fails the run.
//
// Usage: bench_chat_relay [EVENTS]   (default 100)
// Build: cmake --build <dir> --target bench_chat_relay. Needs root (the sandbox). Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_api.hpp"
#include "support/run.hpp"
#include "support/sandbox.hpp"
#include "support/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string hookEvent(const std::string& session, const std::string& content) {
  return fmt::format(R"({{"type":"message","action":"sent","sessionKey":"{}","context":{{"content":"{}","channelId":"telegram","messageId":"m-{}"}}}})",
                     session, content, session);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 100;
  constexpr int kRelays = 200;
  using namespace vandu::bench;

  if (auto why = Sandbox::unavailableReason()) {
    std::fprintf(stderr, "bench_chat_relay: no sandbox here: %s\n", why->c_str());
    return 1;
  }
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  api.on("GET", "/api/v1/me", 200, R"({"role":"user","permission":"all"})");
  api.on("POST", "/api/v1/my/chat_webhook", 200, R"({"status":"queued","id":"0123456789abcdef"})");
  TempHome home;
  home.write(".vandu/domain", "bench.example.test\n");
  RunOptions o;
  o.home = home.path();
  o.inSandbox = &box;
  o.apiUrl = api.url();
  o.apiKey = "bench-key";
  o.timeout = std::chrono::minutes(5);

  // 1. Latency per event.
  {
    std::vector<double> ms;
    for (int i = 0; i < events; ++i) {
      RunOptions run = o;
      run.input = hookEvent(fmt::format("s{}", i), "a reply of the agent");
      auto start = Clock::now();
      RunResult r = runVandu({"chat-relay", "--hook-event", "--silent"}, run);
      ms.push_back(msSince(start));
      if (r.exitCode != 0) {
        std::fprintf(stderr, "chat-relay failed: %s\n", r.describe().c_str());
        return 1;
      }
    }
    std::printf("chat-relay --hook-event --silent, %d events: p50 %.1f ms, p95 %.1f ms, max %.1f ms "
                "(%zu identity requests, %zu posts)\n",
                events, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0),
                api.count("GET", "/api/v1/me"), api.count("POST", "/api/v1/my/chat_webhook"));
  }

  // 1b. In the same run, what a user would otherwise run per event: one curl GET of the identity
  // plus one curl POST of the message, and the floor: one curl GET alone.
  {
    const std::string body = R"({"content":"a reply of the agent","role":"assistant","channel_id":"telegram"})";
    auto timeIt = [&](const char* label, const std::string& script) -> bool {
      std::vector<double> ms;
      for (int i = 0; i < events; ++i) {
        RunOptions run = o;
        run.env["U"] = api.url();
        run.env["B"] = body;
        auto start = Clock::now();
        RunResult r = runProgram("/bin/sh", {"-c", script}, run);
        ms.push_back(msSince(start));
        if (r.exitCode != 0) {
          std::fprintf(stderr, "%s failed: %s\n", label, r.describe().c_str());
          return false;
        }
      }
      std::printf("%-33s %d events: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", label, events, percentile(ms, 0.5),
                  percentile(ms, 0.95), percentile(ms, 1.0));
      return true;
    };
    const std::string get = R"(curl -sf -o /dev/null -H "Authorization: Bearer bench-key" "$U/api/v1/me")";
    const std::string post = R"(curl -sf -o /dev/null -H "Authorization: Bearer bench-key" )"
                             R"(-H "Content-Type: application/json" -d "$B" "$U/api/v1/my/chat_webhook")";
    if (!timeIt("curl GET + POST:", get + " && " + post)) return 1;
    if (!timeIt("floor (curl GET alone):", get)) return 1;
  }

  // 2. 200 relays at once into the relay log.
  {
    writeFile(box.path("/tmp/chat-relay.log"), "");
    const std::string content(3000, 'x');
    std::vector<std::thread> threads;
    std::vector<int> failed(kRelays, 0);
    auto start = Clock::now();
    for (int w = 0; w < kRelays; ++w) {
      threads.emplace_back([&, w] {
        RunOptions run = o;
        run.input = hookEvent(fmt::format("c{}", w), content);
        if (runVandu({"chat-relay", "--hook-event", "--silent"}, run).exitCode != 0) failed[w] = 1;
      });
    }
    for (auto& t : threads) t.join();
    const double secs = msSince(start) / 1000;

    const std::string log = readFile(box.path("/tmp/chat-relay.log"));
    std::map<std::string, int> fired, posted;
    std::size_t lines = 0, torn = 0;
    const std::string preview = "\"" + std::string(80, 'x') + "\"";
    for (std::size_t at = 0; at < log.size();) {
      auto nl = log.find('\n', at);
      if (nl == std::string::npos) {
        ++torn;  // a last line without its line end
        break;
      }
      const std::string line = log.substr(at, nl - at);
      at = nl + 1;
      ++lines;
      auto sp = line.find(' ');
      const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
      std::string session;
      if (rest.rfind("[info] Hook fired: message:sent session=", 0) == 0) {
        session = rest.substr(std::string("[info] Hook fired: message:sent session=").size());
        session = session.substr(0, session.find(' '));
        if (rest != fmt::format("[info] Hook fired: message:sent session={} channel=telegram msgId=m-{}", session, session)) ++torn;
        else fired[session]++;
      } else if (rest == "[info] POST ai → queued | " + preview) {
        posted["all"]++;
      } else {
        ++torn;
      }
    }
    int failures = 0;
    for (int f : failed) failures += f;
    std::size_t lost = 0, doubled = 0;
    for (int w = 0; w < kRelays; ++w) {
      int n = fired[fmt::format("c{}", w)];
      if (n == 0) ++lost;
      if (n > 1) ++doubled;
    }
    std::printf("%d concurrent relays in %.2f s: lines=%zu torn=%zu lost=%zu doubled=%zu posts logged=%d failed runs=%d\n",
                kRelays, secs, lines, torn, lost, doubled, posted["all"], failures);
    if (torn || lost || doubled || failures || posted["all"] != kRelays || lines != 2 * kRelays) return 1;
  }
  return 0;
}
