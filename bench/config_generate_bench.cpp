// Times `vandu config generate` on an instance whose openclaw.json already holds the document (the
// common case on every maintenance run): nothing may be written, so the file's inode and time
// stamps are checked after the runs. Also times WriteOpenclawConfigIfChanged in-process, to tell
// the process start-up from the work itself.
//
// Usage: bench_config_generate [RUNS]   (default 50)
// Build: cmake --build <dir> --target bench_config_generate. Not a test.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "openclaw/config.hpp"
#include "openclaw/config_writer.hpp"
#include "support/fake_api.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct FileStamp {
  ino_t inode;
  timespec mtime;
};

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: best %.2f ms, median %.2f ms, worst %.2f ms (%zu runs)\n", what, ms.front(), ms[ms.size() / 2],
              ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;

  vandu::bench::FakeAPI api;
  vandu::bench::TempHome home;
  home.write(".vandu/domain", "abc.inst.example.net\n");
  home.write(".vandu/api-key", "bench-key\n");
  home.write(".vandu/gateway-token", "bench-token\n");
  // A file as a running instance has it: the document plus OpenClaw's runtime sections.
  home.write(".openclaw/openclaw.json", "{\"meta\":{\"lastTouchedVersion\":\"2026.5.7\"}}", 0600);

  vandu::bench::RunOptions o;
  o.home = home.path();
  o.apiUrl = api.url();
  o.apiKey = "bench-key";
  auto first = vandu::bench::runVandu({"config", "generate"}, o);
  if (first.exitCode != 0) {
    std::fprintf(stderr, "config generate failed: %s\n", first.describe().c_str());
    return 1;
  }
  const std::string file = home.path(".openclaw/openclaw.json");
  const FileStamp before = stampOf(file);

  std::vector<double> cli;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto r = vandu::bench::runVandu({"config", "generate"}, o);
    cli.push_back(millisSince(start));
    if (r.exitCode != 0) {
      std::fprintf(stderr, "config generate failed: %s\n", r.describe().c_str());
      return 1;
    }
  }

  std::vector<double> inProcess;
  for (int i = 0; i < runs * 10; ++i) {
    auto start = Clock::now();
    bool changed = vandu::openclaw::WriteOpenclawConfigIfChanged(
        home.path(), vandu::openclaw::ReadOpenclawConfigParams(home.path()));
    inProcess.push_back(millisSince(start));
    if (changed) {
      std::fprintf(stderr, "the unchanged file was rewritten in-process\n");
      return 1;
    }
  }

  const FileStamp after = stampOf(file);
  const bool untouched = before.inode == after.inode && before.mtime.tv_sec == after.mtime.tv_sec &&
                         before.mtime.tv_nsec == after.mtime.tv_nsec;
  report("vandu config generate (unchanged file)", cli);
  report("WriteOpenclawConfigIfChanged in-process  ", inProcess);
  std::printf("file untouched (inode and mtime): %s\n", untouched ? "yes" : "NO");
  return untouched ? 0 : 1;
}
