// `vandu metrics push --silent` as the ten-minute timer runs it on every instance: CPU time (user
// + system, of vandu and every program it starts) per push, which excludes the one-second CPU
// sample since that is a sleep; wall time is shown beside it. Runs inside a test sandbox (private
// /tmp and loopback) against the fake API, with fake systemctl, openclaw and scc, and a
// workspace of session transcripts to read.
//
//   cmake --build build --target bench_metrics_push && build/bench/bench_metrics_push [runs]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

using namespace vandu::bench;

namespace {

double childCPUms() {
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (auto why = Sandbox::unavailableReason()) {
    std::fprintf(stderr, "needs a sandbox: %s\n", why->c_str());
    return 1;
  }
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  api.on("POST", "/api/v1/my/metrics", 200, nlohmann::json{{"status", "ok"}});
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  cli.home().write(".vandu/domain", "box.example.test\n");
  cli.bin().add("systemctl", {.out = "active\n"});
  cli.bin().add("scc", {.out = R"([{"Name":"Go","Code":100,"Count":3}])"});
  cli.home().write(".npm-global/bin/openclaw", "#!/bin/sh\necho 'OpenClaw 2026.5.7'\n", 0755);
  cli.home().write(".openclaw/openclaw.json", R"({"channels":{"vanduchat":{}},"gateway":{"port":3000}})");
  // A month of transcripts: 30 files of 400 lines each.
  for (int f = 0; f < (std::getenv("BENCH_NO_SESSIONS") ? 0 : 30); ++f) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text += nlohmann::json{{"message", {{"role", i % 2 ? "user" : "assistant"}, {"content", "hello there"}}},
                             {"timestamp", "2026-03-10T10:00:00Z"}}
                  .dump() +
              "\n";
    }
    cli.home().write(".openclaw/agents/main/sessions/s" + std::to_string(f) + ".jsonl", text);
  }

  std::vector<double> cpu, wall;
  for (int i = 0; i < runs; ++i) {
    double before = childCPUms();
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = cli.run({"metrics", "push", "--silent"});
    auto t1 = std::chrono::steady_clock::now();
    if (r.exitCode != 0) {
      std::fprintf(stderr, "push failed: %s\n", r.describe().c_str());
      return 1;
    }
    cpu.push_back(childCPUms() - before);
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf("metrics push --silent, %d runs: CPU median %.1f ms (min %.1f, max %.1f); wall median %.0f ms\n", runs,
              cpu[cpu.size() / 2], cpu.front(), cpu.back(), wall[wall.size() / 2]);
  return 0;
}
