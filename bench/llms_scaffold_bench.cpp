// Times `vandu llms-txt scaffold --max 1000` over a local site of 1,000 pages listed in its
// sitemap (the fake API on loopback; each page a small HTML document with a title and a meta
// description) against fetching the same 1,000 addresses with `xargs -P6 curl`, the same six
// requests in flight. Prints both times and their ratio.
//
// Usage: bench_llms_scaffold [RUNS]   (default 3)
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
  constexpr int kPages = 1000;

  FakeAPI site;
  const std::string root = site.url();
  std::string sitemap = "<?xml version=\"1.0\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  std::string list;
  for (int i = 0; i < kPages; ++i) {
    std::string url = fmt::format("{}/p/{:04}", root, i);
    sitemap += "<url><loc>" + url + "</loc></url>\n";
    list += url + "\n";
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
  writeFile(dir.path("urls.txt"), list);

  std::vector<double> vandu, curl;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    RunResult out = runVandu({"llms-txt", "scaffold", root, "--max", std::to_string(kPages)},
                             RunOptions{.timeout = std::chrono::minutes(5)});
    vandu.push_back(since(start));
    if (out.exitCode != 0 || out.json()["count"] != kPages) {
      std::fprintf(stderr, "scaffold failed: %s\n", out.describe().c_str());
      return 1;
    }
    start = Clock::now();
    RunResult c = runProgram("bash", {"-c", "xargs -P6 -n1 curl -s -o /dev/null < \"$1\"", "bash", dir.path("urls.txt")},
                             RunOptions{.timeout = std::chrono::minutes(5)});
    curl.push_back(since(start));
    if (c.exitCode != 0) {
      std::fprintf(stderr, "curl failed: %s\n", c.describe().c_str());
      return 1;
    }
  }
  const double v = median(vandu), c = median(curl);
  std::printf("llms-txt scaffold --max %d: median %.0f ms (%d runs)\n", kPages, v, runs);
  std::printf("xargs -P6 curl, same pages: median %.0f ms\n", c);
  std::printf("ratio vandu / curl: %.2f\n", v / c);
  return 0;
}
