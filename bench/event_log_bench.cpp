// Times `vandu log chat-event` and checks the event log under load, inside the test sandbox (a
// private /tmp, so the machine's /tmp/openclaw is never touched):
//   1. appends per second of one writer calling `vandu log chat-event` again and again;
//   2. 200 writer processes at once, each appending EACH entries with a 3000-byte error text:
//      every line must parse as an entry and every (writer, sequence) pair appear exactly once,
//      so a torn or lost line fails the run;
//   1b. in the same run, what a user would otherwise run per event: `printf >>` from a shell and
//      Node's appendFileSync, one process per append into a directory made once beforehand, and
//      the floor: `cat` of the same bytes; each with the ratio of vandu's time per append to the peer's;
//   3. for scale, appends per second of writeLogEntryTo in-process (no process start-up).
//
// Usage: bench_event_log [SEQUENTIAL_RUNS] [EACH]   (defaults 200 and 5)
// Build: cmake --build <dir> --target bench_event_log. Needs root (the sandbox). Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "host/event_log.hpp"
#include "support/run.hpp"
#include "support/sandbox.hpp"
#include "support/spawn.hpp"
#include "support/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The lines of every chat-events file in the sandbox's /tmp/openclaw.
std::vector<std::string> chatLines(const vandu::bench::Sandbox& box) {
  std::vector<std::string> lines;
  for (const auto& day : {vandu::host::utcDate(vandu::base::now())}) {
    auto file = vandu::host::readLogFile("chat-events", day, box.path("/tmp/openclaw"));
    lines.insert(lines.end(), file.lines.begin(), file.lines.end());
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 200;
  const int each = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr int kWriters = 200;

  if (auto why = vandu::bench::Sandbox::unavailableReason()) {
    std::fprintf(stderr, "bench_event_log: no sandbox here: %s\n", why->c_str());
    return 1;
  }

  // 1. One writer, one process per entry.
  double vanduSecondsPerAppend = 0;
  {
    vandu::bench::Sandbox box;
    vandu::bench::TempHome home;
    vandu::bench::RunOptions o;
    o.home = home.path();
    o.inSandbox = &box;
    auto start = Clock::now();
    for (int i = 0; i < sequential; ++i) {
      auto r = vandu::bench::runVandu({"log", "chat-event", "--event", "msg_inbound", "--session", "bench", "--tokens",
                                       std::to_string(i + 1)},
                                      o);
      if (r.exitCode != 0) {
        std::fprintf(stderr, "log chat-event failed: %s\n", r.describe().c_str());
        return 1;
      }
    }
    double secs = secondsSince(start);
    vanduSecondsPerAppend = secs / sequential;
    std::size_t lines = chatLines(box).size();
    std::printf("log chat-event, one writer:   %d appends in %.2f s = %.0f appends/s (%zu lines)\n", sequential, secs,
                sequential / secs, lines);
    if (lines != static_cast<std::size_t>(sequential)) return 1;
  }

  // 1b. What a user would otherwise run per event, in the same run and the same sandbox: a
  // shell's `printf >>` and Node's appendFileSync, one process per append as above, and the
  // floor: `cat` handed the same bytes (process start-up and one write, no file at all). The
  // directory is made once before the timing, so no peer pays for a `mkdir` per append.
  {
    vandu::bench::Sandbox box;
    const std::string line =
        R"({"ts":"2026-03-25T10:00:00.000Z","event":"msg_inbound","session":"bench","level":"info","data":{"tokens":1}})"
        "\n";
    const std::string file = "/tmp/openclaw/chat-events-bench.log";
    vandu::bench::RunOptions o;
    o.inSandbox = &box;
    if (vandu::bench::runProgram("mkdir", {"-p", "/tmp/openclaw"}, o).exitCode != 0) {
      std::fprintf(stderr, "mkdir -p /tmp/openclaw failed in the sandbox\n");
      return 1;
    }
    auto timeIt = [&](const char* label, const std::string& program, const std::vector<std::string>& args,
                      bool feed) -> bool {
      vandu::bench::RunOptions run = o;
      if (feed) run.input = line;
      auto start = Clock::now();
      for (int i = 0; i < sequential; ++i) {
        auto r = vandu::bench::runProgram(program, args, run);
        if (r.exitCode != 0) {
          std::fprintf(stderr, "%s failed: %s\n", label, r.describe().c_str());
          return false;
        }
      }
      double secs = secondsSince(start);
      std::printf("%-30s %d appends in %.2f s = %.0f appends/s; ratio vandu/peer %.2f\n", label, sequential, secs,
                  sequential / secs, vanduSecondsPerAppend / (secs / sequential));
      return true;
    };
    if (!timeIt("printf >> (sh):", "/bin/sh", {"-c", "printf '%s' \"$1\" >> \"$2\"", "sh", line, file},
                false)) {
      return 1;
    }
    std::string node = vandu::bench::detail::findExecutable("node", o.systemPath);
    if (node.empty()) {
      std::printf("%-30s skipped: no node on PATH\n", "node appendFileSync:");
    } else if (!timeIt("node appendFileSync:", node,
                       {"-e", "require('fs').appendFileSync(process.argv[2], process.argv[1])",
                        line, file},
                       false)) {
      return 1;
    }
    if (!timeIt("floor (cat of the bytes):", "cat", {}, true)) return 1;
  }

  // 2. 200 writers at once.
  {
    vandu::bench::Sandbox box;
    vandu::bench::TempHome home;
    const std::string pad(3000, 'x');
    auto start = Clock::now();
    std::vector<std::thread> threads;
    std::vector<int> failures(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        vandu::bench::RunOptions o;
        o.home = home.path();
        o.inSandbox = &box;
        o.timeout = std::chrono::minutes(5);
        for (int i = 0; i < each; ++i) {
          auto r = vandu::bench::runVandu({"log", "chat-event", "--event", "msg_outbound", "--session",
                                           fmt::format("w{}", w), "--tokens", std::to_string(i + 1), "--error", pad},
                                          o);
          if (r.exitCode != 0) failures[w]++;
        }
      });
    }
    for (auto& t : threads) t.join();
    double secs = secondsSince(start);

    std::map<std::pair<std::string, int>, int> seen;
    std::size_t torn = 0;
    std::vector<std::string> lines = chatLines(box);
    for (const auto& line : lines) {
      auto e = vandu::host::parseLogEntry(line);
      if (!e || !e->Data->contains("tokens") || e->Data->value("error", "") != pad) {
        ++torn;
        continue;
      }
      seen[{e->Session, (*e->Data)["tokens"].get<int>()}]++;
    }
    int failed = 0;
    for (int f : failures) failed += f;
    std::size_t lost = 0, doubled = 0;
    for (int w = 0; w < kWriters; ++w) {
      for (int i = 1; i <= each; ++i) {
        int n = seen[{fmt::format("w{}", w), i}];
        if (n == 0) ++lost;
        if (n > 1) ++doubled;
      }
    }
    const int total = kWriters * each;
    std::printf("log chat-event, %d writers:  %d appends of %zu-byte lines in %.2f s = %.0f appends/s\n", kWriters, total,
                lines.empty() ? 0 : lines[0].size() + 1, secs, total / secs);
    std::printf("  lines=%zu torn=%zu lost=%zu doubled=%zu failed runs=%d\n", lines.size(), torn, lost, doubled, failed);
    if (torn || lost || doubled || failed || lines.size() != static_cast<std::size_t>(total)) return 1;
  }

  // 3. In-process writer, for comparison with the process start-up above.
  {
    vandu::bench::TempDir dir;
    const int n = 20000;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      vandu::host::logEntry e{vandu::host::logTimestamp(vandu::base::now()), "msg_inbound", "bench", "info",
                              nlohmann::json{{"tokens", i}}};
      vandu::host::writeLogEntryTo(dir.path("openclaw"), "chat-events", e);
    }
    double secs = secondsSince(start);
    std::printf("writeLogEntryTo in-process:    %d appends in %.2f s = %.0f appends/s\n", n, secs, n / secs);
  }
  return 0;
}
