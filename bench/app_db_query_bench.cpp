// `vandu app db query <app> --sql …` side by side with `psql -X -c …` on the same database: a
// private PostgreSQL 15 server (the test bench's, in a sandbox's network, so root only), the
// service faked over HTTPS on the same loopback, each command a whole run. The two run in turn,
// A B A B …, and the figures are medians over RUNS pairs: wall time, CPU time of the processes,
// and the ratio vandu/psql pair by pair (which holds when the machine's speed drifts). Both runs
// enter the sandbox the same way, so that cost is in both. A second line times the JSON form
// (`-o json`) against `psql -X -A -t -c` of the json_agg query it sends. `psql` is the one on PATH
// (on Debian a wrapper that picks a version's binary); the last line times vandu against that
// binary itself, which vandu starts directly.
//
// Usage: bench_app_db_query [RUNS]   (build: cmake --build <dir> --target bench_app_db_query)
// VANDU_BENCH_EXE names the executable to time (default: this build's vandu). A build whose
// version is "dev" asks the service only for the workspace check; a release asks for the version
// as well, over the same connection.
// Not a test.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/psql.hpp"
#include "base/proc.hpp"
#include "buildinfo.hpp"
#include "support/app_database.hpp"
#include "support/fake_api.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds (user and system) of every child process waited for so far.
double childCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
  std::vector<double> wall, cpu;
};

// One timed run; exits the bench when the command fails.
void timeOnce(Figures& f, const std::string& program, const std::vector<std::string>& args,
              const vandu::bench::RunOptions& opts) {
  const double cpuBefore = childCPUSeconds();
  const auto start = Clock::now();
  auto r = vandu::bench::runProgram(program, args, opts);
  f.wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  f.cpu.push_back(childCPUSeconds() - cpuBefore);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.describe().c_str());
    std::exit(1);
  }
}

void report(const char* what, const Figures& vandu, const Figures& psql) {
  std::vector<double> wallRatio, cpuRatio;
  for (std::size_t i = 0; i < vandu.wall.size(); ++i) {
    wallRatio.push_back(vandu.wall[i] / psql.wall[i]);
    cpuRatio.push_back(vandu.cpu[i] / psql.cpu[i]);
  }
  std::printf("%s\n", what);
  std::printf("  vandu: wall %.1f ms  CPU %.1f ms   psql: wall %.1f ms  CPU %.1f ms   vandu/psql: wall %.2f (%.2f–%.2f)  "
              "CPU %.2f\n",
              median(vandu.wall) * 1e3, median(vandu.cpu) * 1e3, median(psql.wall) * 1e3, median(psql.cpu) * 1e3,
              median(wallRatio), *std::min_element(wallRatio.begin(), wallRatio.end()),
              *std::max_element(wallRatio.begin(), wallRatio.end()), median(cpuRatio));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  if (std::string why = vandu::bench::appDatabaseUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "no PostgreSQL server for the bench: %s\n", why.c_str());
    return 2;
  }
  const auto& pg = vandu::bench::appDatabaseServer();
  if (!pg.failure().empty() || !pg.createAppDatabase("benchq")) {
    std::fprintf(stderr, "the PostgreSQL server did not start: %s\n", pg.failure().c_str());
    return 2;
  }
  auto made = pg.psqlAsPostgres(
      "CREATE TABLE hives (id int PRIMARY KEY, name text, weight numeric);"
      "INSERT INTO hives SELECT g, 'hive ' || g, g * 1.5 FROM generate_series(1, 200) g; ALTER TABLE hives OWNER TO vandu",
      "benchq");
  if (made.exitCode != 0) {
    std::fprintf(stderr, "set-up failed: %s\n", made.describe().c_str());
    return 2;
  }

  vandu::bench::FakeAPI api({.https = true, .sandbox = &pg.sandbox()});
  vandu::bench::TempHome home;
  home.write("apps/benchq/.keep", "");
  const char* chosen = std::getenv("VANDU_BENCH_EXE");
  const std::string exe = chosen != nullptr && *chosen != '\0' ? chosen : VANDU_BIN;

  vandu::bench::RunOptions vanduOpts;
  vanduOpts.home = home.path();
  vanduOpts.apiUrl = api.url();
  vanduOpts.apiKey = "bench-key";
  vanduOpts.inSandbox = &pg.sandbox();
  vanduOpts.env["SSL_CERT_FILE"] = api.caFile();
  vanduOpts.timeout = std::chrono::minutes(1);
  vandu::bench::RunOptions psqlOpts;
  psqlOpts.home = home.path();
  psqlOpts.inSandbox = &pg.sandbox();
  psqlOpts.env["PGPASSWORD"] = vandu::buildinfo::DashboardDBPassword;
  psqlOpts.timeout = std::chrono::minutes(1);

  const std::string query = "SELECT id, name, weight FROM hives WHERE id % 10 = 0 ORDER BY id";
  const std::string wrapped = "SELECT COALESCE(json_agg(t), '[]'::json) FROM (" + query + ") t";
  const std::vector<std::string> connect = {"-h", "127.0.0.1", "-U", "vandu", "-d", "benchq", "-X"};
  auto psqlArgs = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = connect;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  Figures textVandu, textPsql, jsonVandu, jsonPsql;
  // One warm-up pair each, not counted.
  for (int i = -1; i < runs; ++i) {
    Figures scratch;
    const bool counted = i >= 0;
    timeOnce(counted ? textVandu : scratch, exe, {"app", "db", "query", "benchq", "--sql", query}, vanduOpts);
    timeOnce(counted ? textPsql : scratch, "/usr/bin/psql", psqlArgs({"-c", query}), psqlOpts);
    timeOnce(counted ? jsonVandu : scratch, exe, {"app", "db", "query", "benchq", "--sql", query, "-o", "json"}, vanduOpts);
    timeOnce(counted ? jsonPsql : scratch, "/usr/bin/psql", psqlArgs({"-A", "-t", "-c", wrapped}), psqlOpts);
  }

  // The same text query once the service's answer is cached (within the day, as on most runs of
  // a busy agent): what the request itself costs.
  const std::size_t requestsBefore = api.requests().size();
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  home.write(".config/vandu/workspace_check.json", std::string(R"({"checked_at":")") + now + R"(","update_count":0})", 0600);
  home.write(".config/vandu/update_check.json", std::string(R"({"checked_at":")") + now + R"(","latest_version":""})", 0600);
  Figures cachedVandu, cachedPsql;
  for (int i = 0; i < runs; ++i) {
    timeOnce(cachedVandu, exe, {"app", "db", "query", "benchq", "--sql", query}, vanduOpts);
    timeOnce(cachedPsql, "/usr/bin/psql", psqlArgs({"-c", query}), psqlOpts);
  }
  if (api.requests().size() != requestsBefore) std::printf("note: the cached runs still asked the service\n");

  // Against the binary vandu starts, when PATH's psql is a wrapper that hands over to it.
  const std::string binary = vandu::apps::psqlProgram(vandu::base::lookPath("psql"));
  Figures binaryVandu, binaryPsql;
  if (binary != "psql") {
    for (int i = 0; i < runs; ++i) {
      timeOnce(binaryVandu, exe, {"app", "db", "query", "benchq", "--sql", query}, vanduOpts);
      timeOnce(binaryPsql, binary, psqlArgs({"-c", query}), psqlOpts);
    }
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("vandu: %s\nruns=%d (medians) load=%.2f %.2f %.2f, requests to the service: %zu\n", exe.c_str(), runs,
              load[0], load[1], load[2], api.requests().size());
  report("app db query (text)      against psql -X -c", textVandu, textPsql);
  report("app db query -o json     against psql -X -A -t -c (json_agg)", jsonVandu, jsonPsql);
  report("app db query (text), service answer cached, against psql -X -c", cachedVandu, cachedPsql);
  if (binary != "psql") {
    report(("app db query (text), service answer cached, against " + binary + " -X -c").c_str(), binaryVandu, binaryPsql);
  }
  return 0;
}
