// The names a zip archive stores: entries of the current folder without a "./" before them,
// names that an extractor could resolve outside its folder refused with the file named, and
// vandu's own temporary files (of killed runs and of other writers) never packed.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "docs/zip_writer.hpp"
#include "support/temp_home.hpp"

namespace vandu::docs {
namespace {

using ::testing::StartsWith;

// The entry names of an archive, in archive order.
std::vector<std::string> zipNamesOf(const std::string& path) {
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.emplace_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return names;
}

// Runs `fn` with `dir` as the working folder, then returns to the one before.
template <typename Fn>
void zipNamesInFolder(const std::string& dir, Fn&& fn) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  try {
    fn();
  } catch (...) {
    std::filesystem::current_path(before);
    throw;
  }
  std::filesystem::current_path(before);
}

TEST(ZipEntryNames, TheCurrentFolderIsPackedWithoutADotPrefix) {
  bench::TempDir dir("zipdot");
  bench::writeFile(dir.path("proj/a.txt"), "a");
  bench::writeFile(dir.path("proj/sub/b.txt"), "b");
  ZipResult r;
  zipNamesInFolder(dir.path("proj"), [&] { r = buildZip("archive.zip", {"."}, {}); });
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(zipNamesOf(dir.path("proj/archive.zip")), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  // "./sub" is the folder sub, under its own name.
  zipNamesInFolder(dir.path("proj"), [&] { r = buildZip(dir.path("sub.zip"), {"./sub", "./a.txt"}, {}); });
  EXPECT_EQ(zipNamesOf(dir.path("sub.zip")), (std::vector<std::string>{"sub/", "sub/b.txt", "a.txt"}));
}

// A backslash, or a ".." segment under either separator, fails the run naming the file; nothing
// is written at the destination. Leaving the file out with an exclude lets the rest be packed.
TEST(ZipEntryNames, NamesThatCouldClimbOutAreRefused) {
  struct Case {
    std::string rel;    // the file (or folder) made inside the source folder "src"
    std::string entry;  // its name in the archive
    bool folder;
  };
  const std::vector<Case> cases = {
      {"..\\x", "src/..\\x", false},
      {"..\\..\\evil.sh", "src/..\\..\\evil.sh", false},
      {"a\\b.txt", "src/a\\b.txt", false},
      {"sub/x\\..", "src/sub/x\\..", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    bench::TempDir dir("zipbad");
    bench::writeFile(dir.path("src/ok.txt"), "ok");
    if (c.folder) {
      std::filesystem::create_directories(dir.path("src/" + c.rel));
    } else {
      bench::writeFile(dir.path("src/" + c.rel), "x");
    }
    const std::string path = dir.path("src/" + c.rel);
    try {
      buildZip(dir.path("out.zip"), {dir.path("src")}, {});
      ADD_FAILURE() << "packed";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "refuse " + path + ": its name in the archive, " + base::quote(c.entry) +
                    ", holds a backslash or a \"..\" segment, which extractors may resolve outside the folder they "
                    "unpack into; rename it or leave it out with --exclude");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.zip")));
    // In a glob a backslash escapes the next character: "\\" stands for one.
    std::string pattern;
    for (char ch : c.rel.substr(c.rel.rfind('/') == std::string::npos ? 0 : c.rel.rfind('/') + 1)) {
      if (ch == '\\') pattern += '\\';
      pattern += ch;
    }
    ZipResult r = buildZip(dir.path("out.zip"), {dir.path("src")}, {pattern});
    EXPECT_EQ(r.files, 1);
  }

  // A file given directly is refused the same way.
  bench::TempDir dir("zipbad1");
  bench::writeFile(dir.path("..\\x"), "x");
  EXPECT_THAT([&] {
    try {
      buildZip(dir.path("one.zip"), {dir.path("..\\x")}, {});
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), StartsWith("refuse " + dir.path("..\\x") + ": "));
}

// Temporary files of vandu's writers are never packed, whichever archive or file they were meant
// to become; a killed zip's temporary archive in the destination's folder is removed by the next
// run unless a run still holds it (or it is an empty one just made).
TEST(ZipEntryNames, TemporariesAreNeverPackedAndKilledRunsAreSwept) {
  bench::TempDir dir("ziptmp");
  bench::writeFile(dir.path("proj/a.txt"), "a");
  bench::writeFile(dir.path("proj/.archive.zip.tmp-Ab12Cd"), "PK\x03\x04 a killed run's archive");
  bench::writeFile(dir.path("proj/Old.ZIP.tmp-x1Y2z3"), "PK\x03\x04 an earlier version's leftover");
  bench::writeFile(dir.path("proj/.config.json.tmp-Zz99Yy"), "{\"another writer\": 1}");
  bench::writeFile(dir.path("proj/.held.zip.tmp-Qq11Ww"), "PK\x03\x04 under way");
  bench::writeFile(dir.path("proj/.new.zip.tmp-Ee55Rr"), "");
  bench::writeFile(dir.path("proj/notes.tmp-abcdef"), "the user's own file");
  const int held = ::open(dir.path("proj/.held.zip.tmp-Qq11Ww").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ZipResult r = buildZip(dir.path("proj/other.zip"), {dir.path("proj")}, {});
  ::close(held);
  EXPECT_EQ(zipNamesOf(r.path), (std::vector<std::string>{"proj/", "proj/a.txt", "proj/notes.tmp-abcdef"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path("proj/.archive.zip.tmp-Ab12Cd")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("proj/Old.ZIP.tmp-x1Y2z3")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("proj/.held.zip.tmp-Qq11Ww")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("proj/.new.zip.tmp-Ee55Rr")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("proj/.config.json.tmp-Zz99Yy")));

  // Given directly, a temporary file is left out too.
  r = buildZip(dir.path("direct.zip"), {dir.path("proj/.config.json.tmp-Zz99Yy"), dir.path("proj/a.txt")}, {});
  EXPECT_EQ(zipNamesOf(r.path), (std::vector<std::string>{"a.txt"}));
}

}  // namespace
}  // namespace vandu::docs
