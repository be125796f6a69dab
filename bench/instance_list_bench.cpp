// Times `vandu instance list --all -o json` over INSTANCES instances (default 10,000) served by the
// in-process fake API (pages of 100, re-encoded as one indented JSON array), against `curl` fetching
// the same pages piped into `jq -s add`, each writing into a file. Prints the best of RUNS runs of
// each (wall time, and CPU time of the processes), their ratios (also against curl's fetch alone)
// and the load of the machine.
// The fake API answers each page at once (no Nagle delay between headers and body), so the
// clients are measured, not the server.
//
// Usage: bench_instance_list [RUNS] [INSTANCES]   (build: cmake --build <dir> --target bench_instance_list)
// VANDU_BENCH_EXE names the executable to time (default: this build's vandu). Users run the
// release executable (make release), whose start-up is a few milliseconds; the development
// build maps seventy shared libraries first.
// Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_api.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace {

constexpr int kPerPage = 100;

nlohmann::json instanceRecord(int i) {
  return {{"id", fmt::format("{:08x}-1111-2222-3333-{:012d}", i, i)},
          {"name", fmt::format("instance-{}", i)},
          {"status", i % 7 == 0 ? "stopped" : "running"},
          {"owner", "owner@example.test"},
          {"description", "benchmark instance"},
          {"public_ipv4", "203.0.113.7"},
          {"ipv6_address", "2001:db8::7"},
          {"web_port", 3080},
          {"domain", fmt::format("instance-{}.example.test", i)},
          {"server_name", fmt::format("host-{}", i % 40)},
          {"created_at", "2026-01-02T03:04:05Z"},
          {"cpu_cores", 2},
          {"memory_mb", 4096},
          {"disk_gb", 40},
          {"cpu_usage", 12.5},
          {"memory_usage", 40.25},
          {"disk_usage", 33.0},
          {"messages_today", i % 13},
          {"messages_7d", nullptr},
          {"openclaw_version", "2026.1.2"}};
}

// CPU seconds (user and system) of every child process waited for so far.
double childCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Best wall time and best CPU time of the child processes over `runs` runs. On a busy machine the
// CPU time is the steadier figure: it leaves out the time spent waiting for a core.
struct Best {
  double wall = 1e99;
  double cpu = 1e99;
};

template <class F>
Best bestSeconds(int runs, F&& once) {
  Best best;
  for (int i = 0; i < runs; ++i) {
    const double cpuBefore = childCPUSeconds();
    auto start = std::chrono::steady_clock::now();
    once();
    best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    best.cpu = std::min(best.cpu, childCPUSeconds() - cpuBefore);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int kInstances = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;

  // Page bodies made once, so the server's own work is the same for both clients.
  std::vector<std::string> pages;
  for (int start = 0; start <= kInstances; start += kPerPage) {
    nlohmann::json page = nlohmann::json::array();
    for (int i = start; i < std::min(start + kPerPage, kInstances); ++i) page.push_back(instanceRecord(i));
    pages.push_back(page.dump());
  }

  vandu::bench::FakeAPI api;
  api.on("GET", "/api/v1/me", 200, R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})");
  api.on("GET", "/api/v1/instances", [&](const vandu::bench::RecordedRequest& req) {
    std::size_t page = std::stoul(req.param("page"));
    vandu::bench::Reply r;
    r.body = page >= 1 && page <= pages.size() ? pages[page - 1] : "[]";
    return r;
  });

  vandu::bench::TempHome home;
  vandu::bench::RunOptions vanduOpts;
  vanduOpts.home = home.path();
  vanduOpts.apiUrl = api.url();
  vanduOpts.apiKey = "bench-key";
  vanduOpts.timeout = std::chrono::minutes(5);

  // Both clients write their JSON into a file through the shell, as an operator's redirect
  // would: reading 8 MB back through a pipe costs the bench's reader (not the clients) the same
  // absolute time in both runs, which on a busy machine hides the difference between them.
  const std::string outFile = home.path("out.json");
  const auto countOut = [&] {
    std::ifstream in(outFile);
    return nlohmann::json::parse(in).size();
  };

  const char* chosen = std::getenv("VANDU_BENCH_EXE");
  const std::string exe = chosen != nullptr && *chosen != '\0' ? chosen : VANDU_BIN;
  std::size_t vanduCount = 0;
  Best vanduSeconds = bestSeconds(runs, [&] {
    auto r = vandu::bench::runProgram(
        "bash", {"-c", "\"$0\" instance list --all -o json >\"$1\"", exe, outFile}, vanduOpts);
    if (r.exitCode != 0) {
      std::fprintf(stderr, "vandu failed: %s\n", r.describe().c_str());
      std::exit(1);
    }
  });
  // Counted outside the timed runs: parsing 8 MB here is the bench's work, not the client's.
  vanduCount = countOut();

  // The same requests in one curl process (kept-alive connections), joined by jq.
  std::string urls;
  for (std::size_t p = 1; p <= pages.size(); ++p) {
    urls += fmt::format(" '{}/api/v1/instances?page={}&per_page={}'", api.url(), p, kPerPage);
  }
  const std::string fetch = "curl -sf -H 'Authorization: Bearer bench-key' -H 'Accept: application/json'" + urls;
  vandu::bench::RunOptions shellOpts;
  shellOpts.timeout = std::chrono::minutes(5);
  std::size_t curlCount = 0;
  Best curlSeconds = bestSeconds(runs, [&] {
    auto r = vandu::bench::runProgram("bash", {"-o", "pipefail", "-c", fetch + " | jq -s add >\"$0\"", outFile},
                                      shellOpts);
    if (r.exitCode != 0) {
      std::fprintf(stderr, "curl | jq failed: %s\n", r.describe().c_str());
      std::exit(1);
    }
  });
  curlCount = countOut();

  // The fetch alone, to tell transfer time from jq's: into the same file, as the pages' text has
  // to land somewhere (writing tens of megabytes into a file is a good part of either client's
  // time), and into /dev/null, the floor.
  Best fetchSeconds = bestSeconds(runs, [&] {
    auto r = vandu::bench::runProgram("bash", {"-o", "pipefail", "-c", fetch + " >\"$0\"", outFile}, shellOpts);
    if (r.exitCode != 0) std::exit(1);
  });
  Best fetchNullSeconds = bestSeconds(runs, [&] {
    auto r = vandu::bench::runProgram("bash", {"-o", "pipefail", "-c", fetch + " >/dev/null"}, shellOpts);
    if (r.exitCode != 0) std::exit(1);
  });

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("instances=%zu pages=%zu runs=%d load=%.2f %.2f %.2f\n", vanduCount, pages.size(), runs,
              load[0], load[1], load[2]);
  std::printf("vandu: %s\n", exe.c_str());
  std::printf("                                   wall (best)  CPU of the processes (best)\n");
  std::printf("vandu instance list --all -o json: %.3f s      %.3f s\n", vanduSeconds.wall, vanduSeconds.cpu);
  std::printf("curl | jq -s add:                  %.3f s      %.3f s (%zu instances)\n", curlSeconds.wall,
              curlSeconds.cpu, curlCount);
  std::printf("  of which curl alone, into a file: %.3f s      %.3f s\n", fetchSeconds.wall, fetchSeconds.cpu);
  std::printf("  curl alone, into /dev/null:       %.3f s      %.3f s\n", fetchNullSeconds.wall, fetchNullSeconds.cpu);
  std::printf("ratio vandu/curl+jq: wall %.2f, CPU %.2f\n", vanduSeconds.wall / curlSeconds.wall,
              vanduSeconds.cpu / curlSeconds.cpu);
  std::printf("ratio vandu/curl alone into a file: wall %.2f, CPU %.2f; into /dev/null: wall %.2f, CPU %.2f\n",
              vanduSeconds.wall / fetchSeconds.wall, vanduSeconds.cpu / fetchSeconds.cpu,
              vanduSeconds.wall / fetchNullSeconds.wall, vanduSeconds.cpu / fetchNullSeconds.cpu);
  return 0;
}
