// Times the built-in skill sync over 200 skill folders (three files each, about 10 KB a folder):
// once with every folder current (the nightly run's common case: hash both trees, write nothing
// but the versions file) and once with every folder changed since the last sync (each folder
// removed and extracted afresh).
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
  return 0;
}
