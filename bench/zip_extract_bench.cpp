// Downloading and extracting a Chrome-sized zip (about 150 MB) through downloadAndExtractZip,
// served over HTTPS from loopback, against `unzip -q` of the same file already on disk, the
// extraction alone against unzip, what a user would otherwise run (`curl -o` then `unzip`) and the
// floor (the download alone with curl). Prints one line per measurement.
//
//   cmake --build build --target bench_zip_extract && build/bench/bench_zip_extract [MB]
#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "browser/browser.hpp"
#include "browser/internal.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

using namespace vandu;
using Clock = std::chrono::steady_clock;

namespace {

// A zip of `mb` megabytes of files that compress about as well as a browser build: part random
// bytes, part repeated text.
void writeZip(const std::string& path, int mb) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  std::mt19937_64 rng(42);
  const size_t fileSize = 4 << 20;
  std::string data(fileSize, '\0');
  int files = 0;
  for (size_t total = 0; total < static_cast<size_t>(mb) << 20; total += fileSize / 2) {
    for (size_t i = 0; i < fileSize; i += 8) {
      uint64_t v = (i / 4096) % 2 ? rng() : 0x2f6c69622f6c6962ULL;
      std::memcpy(&data[i], &v, 8);
    }
    archive_entry* e = archive_entry_new();
    std::string name = "chrome-linux64/lib" + std::to_string(files++) + ".so";
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int mb = argc > 1 ? std::atoi(argv[1]) : 150;
  bench::TempDir dir("zipbench");
  std::string zip = dir.path("chrome.zip");
  writeZip(zip, mb);
  auto size = std::filesystem::file_size(zip);
  std::printf("zip: %.1f MB compressed\n", static_cast<double>(size) / (1 << 20));

  bench::FakeAPI api({.https = true});
  api.on("GET", "/chrome.zip", bench::Reply{.status = 200, .body = bench::readFile(zip), .contentType = "application/zip"});
  bench::ScopedEnv env;
  env.set("SSL_CERT_FILE", api.caFile());
  env.set("TMPDIR", dir.path());

  auto t = Clock::now();
  browser::downloadAndExtractZip(browser::Context::background(), api.url() + "/chrome.zip", dir.path("download"));
  std::printf("downloadAndExtractZip (HTTPS loopback + extract): %.2f s\n", seconds(t));

  t = Clock::now();
  browser::extractZipFile(zip, dir.path("extract"));
  std::printf("extractZipFile (file on disk):                     %.2f s\n", seconds(t));

  t = Clock::now();
  auto r = bench::runProgram("unzip", {"-q", zip, "-d", dir.path("unzip")}, {.timeout = std::chrono::minutes(5)});
  std::printf("unzip -q (file on disk):                           %.2f s (exit %d)\n", seconds(t), r.exitCode);
  if (r.exitCode != 0) return r.exitCode;

  // What a user would otherwise run for the download and extraction, and the floor: the
  // download alone.
  const std::string url = api.url() + "/chrome.zip";
  t = Clock::now();
  auto fetched = bench::runProgram("/bin/sh",
                                   {"-c", "curl -sSf --cacert \"$1\" -o \"$2\" \"$3\" && unzip -q \"$2\" -d \"$4\"", "sh",
                                    api.caFile(), dir.path("curl.zip"), url, dir.path("curl-unzip")},
                                   {.timeout = std::chrono::minutes(5)});
  std::printf("curl -o + unzip -q (HTTPS loopback):               %.2f s (exit %d)\n", seconds(t), fetched.exitCode);
  t = Clock::now();
  auto floor = bench::runProgram("curl", {"-sSf", "--cacert", api.caFile(), "-o", "/dev/null", url},
                                 {.timeout = std::chrono::minutes(5)});
  std::printf("floor: curl -o /dev/null alone (HTTPS loopback):   %.2f s (exit %d)\n", seconds(t), floor.exitCode);
  return fetched.exitCode != 0 ? fetched.exitCode : floor.exitCode;
}
