// Times the built-in skill sync over 200 skill folders (three files each, about 10 KB a folder):
// once with every folder current (the nightly run's common case: hash both trees, write nothing
// but the versions file) and once with every folder changed since the last sync (each folder
// removed and extracted afresh).
//
// Then the real bundle through the built executable: `vandu skills sync --from-bundled` into an
// empty home and an unchanged re-run, against the floor of doing the same by hand, `tar -x` of
// the same folders plus `sha256sum` of every file; the ratio says what the sync's bookkeeping
// (three tree hashes per folder, the versions file, process start) costs over that floor.
//
// Usage: bench_skills_sync [RUNS]   (default 20)
// Build: cmake --build <dir> --target bench_skills_sync. Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "embedded/fileset.hpp"
#include "skills/embedded_sync.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace {

using vandu::embedded::EmbeddedFile;
using vandu::embedded::FileSet;

// Keeps the bytes the file set's views point at.
struct Bundle {
  std::vector<std::string> paths, data;
  FileSet set{{}};

  explicit Bundle(int generation) {
    for (int i = 0; i < 200; ++i) {
      const std::string dir = "files/skills/skill-" + std::to_string(1000 + i);
      for (const char* name : {"SKILL.md", "scripts/run.sh", "package.json"}) {
        paths.push_back(dir + "/" + name);
        data.push_back(std::string(3400, 'a' + static_cast<char>(i % 26)) + " generation " + std::to_string(generation));
      }
    }
    std::vector<EmbeddedFile> files;
    for (size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], data[i]});
    set = FileSet(std::move(files));
  }
};

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: best %.1f ms, median %.1f ms, worst %.1f ms (%zu runs)\n", what, ms.front(), ms[ms.size() / 2],
              ms.back(), ms.size());
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The real bundle: sync into a fresh home, re-run, and the tar + sha256sum floor.
int realBundle(int runs) {
  using vandu::bench::RunOptions;
  using vandu::bench::runProgram;
  vandu::bench::TempHome work;
  auto syncInto = [](const std::string& home) {
    RunOptions o;
    o.home = home;
    return runProgram(VANDU_BIN, {"skills", "sync", "--from-bundled"}, o);
  };
  // The same folders as a plain tar archive, made once from a synced home.
  const std::string seed = work.path("seed");
  if (syncInto(seed).exitCode != 0) return 1;
  const std::string tarball = work.path("bundle.tar");
  if (runProgram("tar", {"-cf", tarball, "-C", seed + "/.openclaw/skills", "."}).exitCode != 0) return 1;

  std::vector<double> fresh, rerun, floor;
  for (int r = 0; r < runs; ++r) {
    const std::string home = work.path("h" + std::to_string(r));
    auto t0 = std::chrono::steady_clock::now();
    auto a = syncInto(home);
    fresh.push_back(msSince(t0));
    auto t1 = std::chrono::steady_clock::now();
    auto b = syncInto(home);
    rerun.push_back(msSince(t1));
    if (a.exitCode != 0 || b.out.find("already up to date") == std::string::npos) {
      std::fprintf(stderr, "unexpected sync output: %s%s\n", a.out.c_str(), b.out.c_str());
      return 1;
    }
    const std::string dir = work.path("t" + std::to_string(r));
    auto t2 = std::chrono::steady_clock::now();
    auto c = runProgram("bash", {"-c", "mkdir -p \"$1\" && tar -xf \"$2\" -C \"$1\" && find \"$1\" -type f -print0 | "
                                       "xargs -0 sha256sum > /dev/null",
                                 "floor", dir, tarball});
    floor.push_back(msSince(t2));
    if (c.exitCode != 0) return 1;
  }
  std::vector<double> f = fresh, u = rerun, t = floor;
  std::printf("real bundle (45 skills), median of %d runs:\n", runs);
  std::printf("  skills sync --from-bundled, empty home: %.1f ms\n", median(f));
  std::printf("  skills sync --from-bundled, unchanged:  %.1f ms\n", median(u));
  std::printf("  tar -x + sha256sum of every file:       %.1f ms\n", median(t));
  std::printf("  ratio sync/floor: empty home %.2f, unchanged %.2f\n", median(f) / median(t), median(u) / median(t));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  vandu::bench::TempHome home;
  const std::string dest = home.path(".openclaw/skills");
  const std::string versions = home.path(".vandu/skill-versions.json");
  const std::string root = "files/skills";
  std::vector<double> current, changed;
  for (int r = 0; r < runs; ++r) {
    Bundle a(2 * r), b(2 * r + 1);
    vandu::skills::syncSkillFolders(a.set, root, versions, dest);  // install generation a

    auto t0 = std::chrono::steady_clock::now();
    auto same = vandu::skills::syncSkillFolders(a.set, root, versions, dest);
    current.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

    auto t1 = std::chrono::steady_clock::now();
    auto upd = vandu::skills::syncSkillFolders(b.set, root, versions, dest);
    changed.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());

    if (same.size() != 200 || upd.size() != 200 || same.front().Action != "up-to-date" || upd.back().Action != "updated") {
      std::fprintf(stderr, "unexpected sync results\n");
      return 1;
    }
  }
  report("200 skills, all current", current);
  report("200 skills, all changed", changed);
  return realBundle(std::max(3, runs / 2));
}
