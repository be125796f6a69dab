// Times SyncDashboard on a home whose dashboard files are already current (every maintenance
// run's common case): all 16 files are read and compared, none is written.
//
// Usage: bench_dashboard_sync [RUNS]   (default 200)
// Build: cmake --build <dir> --target bench_dashboard_sync. Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "apps/dashboard.hpp"
#include "support/temp_home.hpp"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  vandu::bench::TempHome home;
  home.write(".vandu/home/user-apps.json", "[]");
  vandu::apps::ExtractDashboard(home.path());
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto changed = vandu::apps::SyncDashboard(home.path());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!changed.empty()) {
      std::fprintf(stderr, "unexpected write of %s\n", changed.front().c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("SyncDashboard on an up-to-date home: best %.3f ms, median %.3f ms, worst %.3f ms (%d runs)\n",
              ms.front(), ms[ms.size() / 2], ms.back(), runs);
  return 0;
}
