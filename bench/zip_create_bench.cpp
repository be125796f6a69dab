// `vandu zip` of a 5,000-file tree (50 folders of 100 text files, 1-8 KB each) against `zip -qr`
// of the same tree; the median of five runs each and their ratio.
//
//   cmake --build build --target bench_zip_create && build/bench/bench_zip_create
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/bench.hpp"

using namespace vandu;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the program five times in cwd and returns the middle wall time in seconds, process start
// included. A non-zero exit ends the whole benchmark, so a returned median covers five successful
// runs.
double medianSeconds(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& removeFirst) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    // Zip updates an archive that already exists, so a leftover would make later runs measure
    // different work. On the first pass there may be nothing to remove, and the result is ignored.
    std::remove(removeFirst.c_str());
    auto t = Clock::now();
    auto r = bench::runProgram(program, args, {.timeout = std::chrono::minutes(5), .cwd = cwd});
    times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    if (r.exitCode != 0) {
      std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.describe().c_str());
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  // Index 2 is the middle of five sorted times and must change with the loop count.
  return times[2];
}

}  // namespace

int main() {
  bench::TempDir dir("bench-zip");
  // The fixed seed makes the tree's contents the same on each run, so timings stay comparable.
  std::mt19937 rng(7);
  const std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "site ", "page ", "style ", "render "};
  for (int d = 0; d < 50; ++d) {
    for (int f = 0; f < 100; ++f) {
      std::string text;
      // Gives 1024 to 8191 bytes. Whole words are appended until that is reached, so a file can
      // end up to 6 bytes over.
      const std::size_t size = 1024 + rng() % 7168;
      while (text.size() < size) text += words[rng() % 8];
      bench::writeFile(dir.path("tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"), text);
    }
  }
  // The archive name is relative to the child's cwd, while the removal happens in this process and
  // needs the dir.path form. The fifth run's archive stays on disk for the size lines below.
  const double a = medianSeconds(VANDU_BIN, {"zip", "tree", "-d", "ours.zip", "-q"}, dir.path(), dir.path("ours.zip"));
  const double b = medianSeconds("zip", {"-qr", "theirs.zip", "tree"}, dir.path(), dir.path("theirs.zip"));
  auto size = [](const std::string& p) {
    auto r = bench::runProgram("stat", {"-c", "%s", p});
    return std::atoll(r.out.c_str());
  };
  std::printf("tree: 5000 files in 50 folders\n");
  std::printf("vandu zip: %.3f s (%lld bytes)\n", a, size(dir.path("ours.zip")));
  std::printf("zip -r:    %.3f s (%lld bytes)\n", b, size(dir.path("theirs.zip")));
  std::printf("ratio (vandu / zip -r): %.2f\n", a / b);
  return 0;
}
