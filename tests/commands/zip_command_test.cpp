// `vandu zip` with the real binary, archives read back with Info-ZIP's unzip: destinations,
// repeated excludes (a comma inside one pattern), the current folder as source, links left out,
// the JSON summary and a failed run that leaves an existing archive alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;

// The entry names of an archive, in archive order.
std::vector<std::string> zipNames(const std::string& zip) {
  auto r = runProgram("unzip", {"-Z1", zip});
  EXPECT_EQ(r.exitCode, 0) << r;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct ZipCliBench {
  CliRunner cli;
  TempDir work{"zipcli"};
  ZipCliBench() { cli.options().env["NO_COLOR"] = "1"; }
  RunResult run(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), "zip");
    return cli.run(args, [&](RunOptions& o) { o.cwd = cwd; });
  }
};

TEST(ZipCommand, SiteWithExcludesAndMetadata) {
  ZipCliBench b;
  writeFile(b.work.path("site/index.html"), "<h1>site</h1>");
  writeFile(b.work.path("site/run.sh"), "#!/bin/sh\necho hi\n", 0755);
  writeFile(b.work.path("site/debug.log"), "x");
  writeFile(b.work.path("site/assets/app/trace.log"), "x");
  writeFile(b.work.path("site/assets/app/main.js"), "js");
  writeFile(b.work.path("site/node_modules/lib/index.js"), "x");
  writeFile(b.work.path("site/tmp/cache.bin"), "x");
  writeFile(b.work.path("site/tmp/sessions/s1"), "x");
  writeFile(b.work.path("site/a,b.txt"), "x");
  ASSERT_EQ(::symlink("index.html", b.work.path("site/alias.html").c_str()), 0);

  auto r = b.run({"site", "-d", "out/site", "--exclude", "*.log", "--exclude", "node_modules", "--exclude",
                  "site/tmp/*", "--exclude", "a,b.txt"},
                 b.work.path());
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string zip = b.work.path("out/site.zip");
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(r.out, "✓ Created " + zip + " (3 file(s), " + std::to_string(st.st_size) + " bytes)\n");
  EXPECT_EQ(zipNames(zip), (std::vector<std::string>{"site/", "site/assets/", "site/assets/app/",
                                                     "site/assets/app/main.js", "site/index.html", "site/run.sh",
                                                     "site/tmp/"}));
  // Deflated files with their permission bits; the archive tests clean.
  auto z = runProgram("unzip", {"-Z", zip});
  EXPECT_THAT(z.out, ::testing::ContainsRegex("-rwxr-xr-x .* defN .* site/run.sh"));
  EXPECT_THAT(z.out, ::testing::ContainsRegex("drwx.* site/assets/"));
  auto t = runProgram("unzip", {"-tq", zip});
  EXPECT_EQ(t.exitCode, 0) << t;
  EXPECT_THAT(t.out, HasSubstr("No errors detected"));

  // JSON: exactly path, files and bytes, whatever --quiet says; --quiet alone prints nothing.
  r = b.run({"site/index.html", "-q", "-o", "json"}, b.work.path());
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string index = b.work.path("index.zip");
  ASSERT_EQ(::stat(index.c_str(), &st), 0);
  EXPECT_EQ(r.out, "{\n  \"path\": \"" + index + "\",\n  \"files\": 1,\n  \"bytes\": " + std::to_string(st.st_size) + "\n}\n");
  r = b.run({"site/run.sh", "--quiet"}, b.work.path());
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(zipNames(b.work.path("run.zip")), (std::vector<std::string>{"run.sh"}));
}

TEST(ZipCommand, CurrentFolderLinksAndFailures) {
  ZipCliBench b;
  writeFile(b.work.path("proj/a.txt"), "a");
  writeFile(b.work.path("proj/sub/b.txt"), "b");
  // "." writes archive.zip into the folder itself and never stores it, also on a second run; its
  // entries are named as they stand in it, without a "./" before them.
  for (int round = 0; round < 2; ++round) {
    auto r = b.run({"."}, b.work.path("proj"));
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(zipNames(b.work.path("proj/archive.zip")), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  }

  // A symbolic link as the only source: an archive without entries.
  ASSERT_EQ(::symlink(b.work.path("proj/a.txt").c_str(), b.work.path("link.txt").c_str()), 0);
  auto r = b.run({"link.txt", "-o", "json"}, b.work.path());
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.json()["files"], 0);
  EXPECT_EQ(r.json()["path"], b.work.path("link.zip"));

  // A missing source fails the run; the archive already at the destination stays as it was and no
  // temporary file is left.
  writeFile(b.work.path("keep.zip"), "previous");
  r = b.run({"proj/a.txt", "nope", "-d", "keep.zip"}, b.work.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "stat nope: lstat nope: no such file or directory\n");
  EXPECT_EQ(readFile(b.work.path("keep.zip")), "previous");
  auto ls = runProgram("ls", {"-a", b.work.path()});
  EXPECT_THAT(ls.out, Not(HasSubstr(".tmp-")));

  r = b.run({}, b.work.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("requires at least 1 arg(s), only received 0"));
}

// A folder named by ".." steps is stored under the name of the folder it is: no entry name climbs
// out of the folder the archive is unpacked into.
TEST(ZipCommand, ParentFoldersAreNamedByWhatTheyAre) {
  ZipCliBench b;
  writeFile(b.work.path("tree/top.txt"), "t");
  writeFile(b.work.path("tree/sub/b.txt"), "b");
  auto r = b.run({"..", "-d", b.work.path("x.zip")}, b.work.path("tree/sub"));
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(zipNames(b.work.path("x.zip")),
            (std::vector<std::string>{"tree/", "tree/sub/", "tree/sub/b.txt", "tree/top.txt"}));

  r = b.run({"../..", "-d", b.work.path("y.zip")}, b.work.path("tree/sub"));
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string top = std::filesystem::path(b.work.path()).filename().string() + "/";
  for (const auto& name : zipNames(b.work.path("y.zip"))) {
    EXPECT_EQ(name.rfind(top, 0), 0u) << name;
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
  }
}

// A run killed before its archive was renamed into place leaves its temporary file beside the
// destination. The next run never packs it (nor one named as earlier versions named theirs), and
// sweeps it once it is stale.
TEST(ZipCommand, TemporariesOfKilledRunsAreNeverPacked) {
  if (!bench::straceUnavailable().empty()) {
    GTEST_SKIP() << "strace is not available or not allowed here";
  }
  ZipCliBench b;
  writeFile(b.work.path("proj/a.txt"), "a");
  b.cli.setProgram("strace");
  // Killed at its one rename: the archive's, into place.
  auto r = b.cli.run({"-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                      "inject=rename,renameat,renameat2:signal=KILL:when=1", VANDU_BIN, "zip", "."},
                     [&](RunOptions& o) { o.cwd = b.work.path("proj"); });
  b.cli.setProgram(VANDU_BIN);
  EXPECT_TRUE(r.exitCode == 128 + 9 || r.signal == 9) << r;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(b.work.path("proj"))) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u);
  writeFile(b.work.path("proj/archive.zip.tmp-Ab12Cd"), "an earlier version's leftover");

  r = b.run({"."}, b.work.path("proj"));
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(zipNames(b.work.path("proj/archive.zip")), (std::vector<std::string>{"a.txt"}));
  // No run holds it any more: swept at once.
  EXPECT_FALSE(fileExists(b.work.path("proj/" + left[0])));
}

// The temporary archive of a killed `zip .` is never packed into an archive of another name
// made from the same folder, and that next run removes it.
TEST(ZipCommand, AKilledRunsArchiveIsNotPackedUnderAnotherName) {
  if (!bench::straceUnavailable().empty()) {
    GTEST_SKIP() << "strace is not available or not allowed here";
  }
  ZipCliBench b;
  writeFile(b.work.path("proj/a.txt"), "a");
  b.cli.setProgram("strace");
  auto r = b.cli.run({"-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                      "inject=rename,renameat,renameat2:signal=KILL:when=1", VANDU_BIN, "zip", "."},
                     [&](RunOptions& o) { o.cwd = b.work.path("proj"); });
  b.cli.setProgram(VANDU_BIN);
  EXPECT_TRUE(r.exitCode == 128 + 9 || r.signal == 9) << r;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(b.work.path("proj"))) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u);

  r = b.run({".", "-d", "other.zip"}, b.work.path("proj"));
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(zipNames(b.work.path("proj/other.zip")), (std::vector<std::string>{"a.txt"}));
  EXPECT_FALSE(fileExists(b.work.path("proj/" + left[0])));
}

}  // namespace
}  // namespace vandu::commands
