// Times `vandu llms-txt scaffold --max PAGES` over a local site of PAGES pages listed in its
// sitemap (the fake API on loopback; each page a small HTML document with a title and a meta
// description) against one `curl --parallel --parallel-max 6` process fetching the same
// addresses (six requests in flight, connections kept), the plain tool a user would run instead,
// and against the same curl asking for gzip as the scaffold does (the site then compresses each
// answer and the client decodes it). Prints the times and the ratios vandu / curl, and how long
// `vandu version` takes, the executable's own start-up and exit.
//
// Usage: bench_llms_scaffold [RUNS] [PAGES]   (defaults 3 and 1000)
// VANDU_BENCH_EXE=<path> times that executable (a release build, or a script that runs vandu
// under a profiler) instead of the one built here.
// Build: cmake --build <dir> --target bench_llms_scaffold. Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_api.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandu::bench;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int kPages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

  FakeAPI site;
  const std::string root = site.url();
  // The curl peer's config names every page once: one process, its connections reused.
  std::string config;
  std::string sitemap = "<?xml version=\"1.0\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (int i = 0; i < kPages; ++i) {
    const std::string url = fmt::format("{}/p/{:04}", root, i);
    sitemap += "<url><loc>" + url + "</loc></url>\n";
    config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
  }
  sitemap += "</urlset>\n";
  site.on("GET", "/sitemap.xml", Reply::text(200, sitemap, "application/xml"));
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += "<p>Some paragraph text of the page, about fifty bytes.</p>\n";
  site.on("GET", "/p/*", [filler](const RecordedRequest& r) {
    return Reply::text(200,
                       "<html><head><title>Page " + r.path.substr(3) +
                           " | Site</title><meta name=\"description\" content=\"About page " + r.path.substr(3) +
                           "\"></head><body>" + filler + "</body></html>",
                       "text/html; charset=utf-8");
  });

  TempDir dir("llmsbench");
  writeFile(dir.path("curl.conf"), config);

  const char* exe = std::getenv("VANDU_BENCH_EXE");
  TempHome home;
  const RunOptions options{.home = home.path(), .timeout = std::chrono::minutes(5)};
  auto vanduRun = [&](const std::vector<std::string>& args) {
    return exe && *exe ? runProgram(exe, args, options) : runVandu(args, options);
  };
  auto curlRun = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-sf", "--parallel", "--parallel-max", "6", "--config", dir.path("curl.conf")};
    args.insert(args.begin(), extra.begin(), extra.end());
    auto start = Clock::now();
    RunResult c = runProgram("curl", args, options);
    if (c.exitCode != 0) {
      std::fprintf(stderr, "curl failed: %s\n", c.describe().c_str());
      std::exit(1);
    }
    return since(start);
  };

  std::vector<double> vandu, curl, curlGzip, startup;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    RunResult out = vanduRun({"llms-txt", "scaffold", root, "--max", std::to_string(kPages)});
    vandu.push_back(since(start));
    if (out.exitCode != 0 || out.json()["count"] != kPages) {
      std::fprintf(stderr, "scaffold failed: %s\n", out.describe().c_str());
      return 1;
    }
    curl.push_back(curlRun({}));
    curlGzip.push_back(curlRun({"--compressed", "-H", "Accept-Encoding: gzip"}));
    start = Clock::now();
    vanduRun({"version"});
    startup.push_back(since(start));
  }
  const double v = median(vandu), c = median(curl), cz = median(curlGzip), up = median(startup);
  std::printf("llms-txt scaffold --max %d: median %.0f ms (%d runs)\n", kPages, v, runs);
  std::printf("vandu version (start-up and exit alone): median %.0f ms\n", up);
  std::printf("curl --parallel --parallel-max 6, same pages: median %.0f ms\n", c);
  std::printf("the same curl asking for gzip: median %.0f ms\n", cz);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("ratio vandu / curl: %.2f, vandu / curl with gzip: %.2f   (load %.2f %.2f %.2f)\n", v / c, v / cz, load[0],
              load[1], load[2]);
  return 0;
}
