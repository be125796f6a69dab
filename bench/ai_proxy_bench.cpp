// AI-proxy throughput of the dashboard server: requests per second through 127.0.0.1:3081 to a
// loopback upstream, against a bare Node http forwarder in front of the same upstream (what a
// user would otherwise run) and the upstream called directly (the floor). Load generator (wrk),
// upstream, forwarder and dashboard server are processes of their own, so no party's event loop
// caps another's rate; the proxy's rate is printed as a share of the forwarder's. Runs Node 22
// and the server's npm packages from the test cache, in a sandbox (the port is fixed). No
// database: the proxy path of a private token called from the instance itself needs none.
//
// Usage: bench_ai_proxy [SECONDS] [CONNECTIONS]   (default 10 20; root, for the sandbox; wrk)
// Build: cmake --build <dir> --target bench_ai_proxy. Not a test.
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "apps/dashboard.hpp"
#include "buildinfo.hpp"
#include "support/openclaw_install.hpp"
#include "support/run.hpp"
#include "support/sandbox.hpp"
#include "support/temp_home.hpp"

int main(int argc, char** argv) {
  using namespace vandu;
  std::string seconds = argc > 1 ? argv[1] : "10";
  std::string connections = argc > 2 ? argv[2] : "20";
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::fprintf(stderr, "wrk is not installed (apt-get install wrk)\n");
    return 1;
  }
  if (auto why = bench::Sandbox::unavailableReason()) {
    std::fprintf(stderr, "no sandbox here: %s\n", why->c_str());
    return 1;
  }
  const auto& oc = bench::openclawInstall();
  if (!oc.available()) {
    std::fprintf(stderr, "Node 22 is not available: %s\n", oc.skipReason.c_str());
    return 1;
  }
  const auto& packages = bench::npmPackagesOnce("dashboard", std::string(VANDU_SOURCE_DIR) + "/tests/dashboard");
  if (!packages.available()) {
    std::fprintf(stderr, "npm packages not available: %s\n", packages.skipReason.c_str());
    return 1;
  }
  bench::TempDir dir("ai-proxy-bench");
  apps::ExtractDashboard(dir.path());
  std::filesystem::create_directory_symlink(packages.nodeModules(), dir.path("node_modules"));
  std::string token = std::string(buildinfo::AppAiTokenPrefix) + "bench-token";
  bench::writeFile(dir.path("apps/bench/ai.json"),
                   "{\"token\":\"" + token + "\",\"app\":\"bench\",\"public\":false,\"rate_limit_per_hour\":1000000000}\n");
  bench::Sandbox box;
  bench::RunOptions o;
  o.inSandbox = &box;
  o.timeout = std::chrono::minutes(10);
  o.env = {{"APPS_AI_DIR", dir.path("apps")}, {"VANDU_LIB_DIR", dir.path(".openclaw/lib")}, {"TOKEN", token},
           {"PGHOST", "/nonexistent"}, {"HOME", dir.path()}};
  auto r = bench::runProgram(oc.node, {std::string(VANDU_SOURCE_DIR) + "/bench/ai_proxy_load.js", dir.path(), seconds, connections}, o);
  std::fputs(r.out.c_str(), stdout);
  if (r.exitCode != 0) std::fputs(r.describe().c_str(), stderr);
  return r.exitCode == 0 ? 0 : 1;
}
