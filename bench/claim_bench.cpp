// The claim's two costs: the no-op claim the pull timer makes every minute (`claim pull`
// answered 304, and `claim apply` of the manifest already applied, each a whole run of the
// built binary against the fake API), and a starter-kit bundle of about 200 MB downloaded over
// HTTPS from loopback and extracted by downloadAndExtractBundle, against `curl | tee >(sha256sum) |
// tar xz` (what a user would otherwise run), the download alone (the floor) and plain `tar xzf` of the
// same archive already on disk. Prints one line per measurement.
//
//   cmake --build build --target bench_claim && build/bench/bench_claim [runs] [MB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "base/crypto.hpp"
#include "lifecycle/claim_sections.hpp"
#include "support/bench.hpp"
#include "support/claim_tokens.hpp"
#include "support/fake_systemd.hpp"
#include "support/scoped_env.hpp"

using namespace vandu;
using Clock = std::chrono::steady_clock;

namespace {

double millis(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A gzip tarball of about `mb` megabytes under one top folder ("kit/"): random bytes, so the
// archive is as large as its content. Made by the real tar.
std::string writeBundle(const bench::TempDir& dir, int mb) {
  const std::string src = dir.path("src/kit");
  std::filesystem::create_directories(src);
  std::mt19937_64 rng(7);
  const size_t fileSize = 4 << 20;
  std::string data(fileSize, '\0');
  for (int f = 0; f * (fileSize >> 20) < static_cast<size_t>(mb); ++f) {
    for (size_t i = 0; i < fileSize; i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    bench::writeFile(src + "/asset" + std::to_string(f) + ".bin", data, 0644);
  }
  const std::string archive = dir.path("kit.tgz");
  auto r = bench::runProgram("tar", {"czf", archive, "-C", dir.path("src"), "kit"}, {.timeout = std::chrono::minutes(10)});
  if (r.exitCode != 0) throw std::runtime_error("tar: " + r.err);
  return archive;
}

void noopClaim(int runs) {
  bench::FakeAPI api;
  bench::CliRunner cli(api);
  bench::FakeSystemd sd(cli.bin());
  cli.bin().add("ss", {.out = "LISTEN\n"});
  cli.home().write(".vandu/manifest-signing-key", bench::kClaimSigningKey, 0600);
  cli.home().write(".openclaw/openclaw.json", "{}", 0600);
  cli.home().write("manifest.jwt", bench::mintClaimToken(bench::claimManifest()));
  api.on("POST", "/api/v1/instances/*/ready", 200, "{}");
  api.on("GET", "/api/v1/instances/me/manifest", bench::Reply{.status = 304, .body = ""});
  const std::vector<std::string> apply = {"claim", "apply", "--manifest", cli.home().path("manifest.jwt")};
  if (cli.run(apply).exitCode != 0) throw std::runtime_error("first apply failed");

  std::vector<double> pull, again;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    if (cli.run({"claim", "pull"}).exitCode != 0) throw std::runtime_error("pull failed");
    pull.push_back(millis(t));
    t = Clock::now();
    if (cli.run(apply).exitCode != 0) throw std::runtime_error("no-op apply failed");
    again.push_back(millis(t));
  }
  std::printf("claim pull answered 304 (whole run):             median %.1f ms over %d runs\n", median(pull), runs);
  std::printf("claim apply of the applied manifest (with report): median %.1f ms over %d runs\n", median(again), runs);
}

void bundle(int mb) {
  bench::TempDir dir("claimbench");
  const std::string archive = writeBundle(dir, mb);
  const std::string body = bench::readFile(archive);
  std::printf("bundle: %.1f MB compressed\n", static_cast<double>(body.size()) / (1 << 20));

  bench::FakeAPI api({.https = true});
  api.on("GET", "/kit.tgz", bench::Reply{.status = 200, .body = body, .contentType = "application/gzip"});
  bench::ScopedEnv env;
  env.set("SSL_CERT_FILE", api.caFile());

  lifecycle::BundleSection section;
  section.Slug = "kit";
  section.TarballURL = api.url() + "/kit.tgz";
  section.TarballSHA256 = base::sha256Hex(body);
  auto t = Clock::now();
  lifecycle::downloadAndExtractBundle(section, dir.path("home/.vandu/bundles/kit"), dir.path("home"), "");
  std::printf("downloadAndExtractBundle (HTTPS loopback + sha256 + tar): %.2f s\n", millis(t) / 1000);

  std::filesystem::create_directories(dir.path("plain"));
  t = Clock::now();
  auto r = bench::runProgram("tar", {"xzf", archive, "-C", dir.path("plain"), "--strip-components=1"},
                             {.timeout = std::chrono::minutes(10)});
  std::printf("tar xzf (file on disk):                                  %.2f s (exit %d)\n", millis(t) / 1000,
              r.exitCode);

  // What a user would otherwise run: the download checked and extracted in one pipe, and the
  // floor: the download alone.
  const std::string url = api.url() + "/kit.tgz";
  std::filesystem::create_directories(dir.path("piped"));
  t = Clock::now();
  auto piped = bench::runProgram(
      "/bin/bash",
      {"-c", R"(set -o pipefail; curl -sSf --cacert "$1" "$2" | tee >(sha256sum > "$3") | tar xz -C "$4" --strip-components=1)",
       "bash", api.caFile(), url, dir.path("piped.sha256"), dir.path("piped")},
      {.timeout = std::chrono::minutes(10)});
  std::printf("curl | tee >(sha256sum) | tar xz (HTTPS loopback):       %.2f s (exit %d)\n", millis(t) / 1000,
              piped.exitCode);
  t = Clock::now();
  auto floor = bench::runProgram("curl", {"-sSf", "--cacert", api.caFile(), "-o", "/dev/null", url},
                                 {.timeout = std::chrono::minutes(10)});
  std::printf("floor: curl -o /dev/null alone (HTTPS loopback):         %.2f s (exit %d)\n", millis(t) / 1000,
              floor.exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const int mb = argc > 2 ? std::atoi(argv[2]) : 200;
  noopClaim(runs);
  bundle(mb);
  return 0;
}
