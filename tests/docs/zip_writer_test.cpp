// The zip writer: destination names, exclusion globs, the archive's entries (read back with
// libarchive), links and special files left out, and a failed run that leaves nothing behind.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "docs/zip_writer.hpp"
#include "support/temp_home.hpp"

namespace vandu::docs {
namespace {

// Runs the name functions over tables of cases, and runs buildZip on real files in a temporary
// folder, then compares what landed on disk. Successful archives go back through readZip, which
// returns contents, mode and time by name and, on request, the names in stored order, so order and
// content are checked apart. The failure test instead compares the old destination's bytes and
// lists the folder. Each building test makes its own temporary folder, so none depends on another
// having run.
struct ZipEntryInfo {
  std::string data;
  mode_t mode;
  time_t mtime;
};

// The entries of a zip file by name, read back with libarchive.
std::map<std::string, ZipEntryInfo> readZip(const std::string& path, std::vector<std::string>* order = nullptr) {
  // A map sorts its names and keeps one entry per name, so a name stored twice would show only in
  // `order`.
  std::map<std::string, ZipEntryInfo> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // A failed open yields an empty map as well; this check tells that apart from an archive that
  // really has no entries.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK) << path;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The buffer takes its length from the entry's header; a folder has length 0 and skips the
    // read.
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    out[archive_entry_pathname(e)] = {data, archive_entry_mode(e), archive_entry_mtime(e)};
    if (order) order->push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

TEST(ZipNames, DestinationAndExcludes) {
  // With no destination, a single source gives its last element with the last extension replaced:
  // "dir/archive.tar.gz" becomes "archive.tar.zip". Several sources, or a name with nothing left
  // before the extension, such as ".bashrc", give "archive.zip". A given destination gains ".zip"
  // unless it already ends so in either case; ".zipx" does not count.
  struct DestCase {
    std::string dest;
    std::vector<std::string> sources;
    std::string want;
  } dests[] = {
      {"", {"report.pdf"}, "report.zip"},
      {"", {"dir/archive.tar.gz"}, "archive.tar.zip"},
      {"", {"site/"}, "site.zip"},
      {"", {"a.txt", "b.txt"}, "archive.zip"},
      {"", {"."}, "archive.zip"},
      {"", {"/"}, "archive.zip"},
      {"", {".bashrc"}, "archive.zip"},
      {"out", {"a"}, "out.zip"},
      {"OUT.ZIP", {"a"}, "OUT.ZIP"},
      {"/tmp/x.zipx", {"a", "b"}, "/tmp/x.zipx.zip"},
  };
  // The message prints the first source, so every row needs at least one.
  for (const auto& c : dests) EXPECT_EQ(deriveDest(c.dest, c.sources), c.want) << c.dest << " " << c.sources[0];

  struct ExcludeCase {
    std::string name;
    std::vector<std::string> patterns;
    bool want;
  } excludes[] = {
      {"site/a/debug.log", {"*.log"}, true},  // the last element matches at any depth
      {"site/a/debug.log", {}, false},
      {"site/node_modules", {"node_modules"}, true},
      {"site/tmp/x", {"site/tmp/*"}, true},
      {"site/tmp", {"site/tmp/*"}, false},
      {"site/tmp/x/y", {"site/tmp/*"}, false},  // "*" never crosses "/" (the parent was skipped)
      {"site/a,b.txt", {"a,b.txt"}, true},
      {"site/x.txt", {"[", "x.*"}, true},       // a malformed pattern matches nothing, the next one does
      {"site/x.txt", {"["}, false},
      {"site/x.txt", {"site?x.txt"}, false},
      // A trailing "/" names a folder: it matches as the name without it, by path or last element.
      {"site/node_modules", {"node_modules/"}, true},
      {"site/a/node_modules", {"site/a/node_modules//"}, true},
      {"site/node_modules_old", {"node_modules/"}, false},
      {"site/x", {"/"}, false},
  };
  for (const auto& c : excludes) {
    EXPECT_EQ(isExcluded(c.name, c.patterns), c.want) << c.name << " " << ::testing::PrintToString(c.patterns);
  }
  // The path is resolved as text: "." and doubled slashes go, "b/.." cancels out, and the closing
  // slash is dropped. A ".." at the root has nothing to remove and vanishes.
  EXPECT_EQ(cleanPath("./a//b/../c/"), "a/c");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/../x"), "/x");
}

TEST(ZipBuild, TreeWithExcludesLinksAndMetadata) {
  bench::TempDir dir("zip");
  const std::string site = dir.path("site");
  bench::writeFile(dir.path("site/index.html"), "<h1>hi</h1>", 0640);
  bench::writeFile(dir.path("site/run.sh"), "#!/bin/sh\n", 0755);
  bench::writeFile(dir.path("site/logs/a.log"), "log");
  bench::writeFile(dir.path("site/deep/x/b.log"), "log");
  bench::writeFile(dir.path("site/node_modules/m/index.js"), "js");
  bench::writeFile(dir.path("site/tmp/t.txt"), "t");
  bench::writeFile(dir.path("site/tmp/sub/u.txt"), "u");
  bench::writeFile(dir.path("site/a,b.txt"), "comma");
  ASSERT_EQ(::symlink("/etc/passwd", dir.path("site/link").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a build that
  // opened it like a file could hang.
  ASSERT_EQ(::mkfifo(dir.path("site/pipe").c_str(), 0644), 0);
  bench::writeFile(dir.path("top.txt"), std::string(100000, 'z'));
  // The time is set after the write, since writing the file would replace it with the current
  // time.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.path("top.txt").c_str(), times, 0), 0);

  ZipResult r = buildZip(dir.path("out/bundle.zip"), {site, dir.path("top.txt"), dir.path("site/link")},
                         {"*.log", "node_modules", "site/tmp/*", "a,b.txt"});
  EXPECT_EQ(r.path, dir.path("out/bundle.zip"));
  // Only index.html, run.sh and top.txt count; folder entries do not.
  EXPECT_EQ(r.files, 3);
  struct stat st {};
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  // The reported size is that of the finished archive, not of the files packed into it.
  EXPECT_EQ(r.bytes, st.st_size);

  std::vector<std::string> order;
  auto entries = readZip(r.path, &order);
  // Sources keep the order they were given, and names are sorted within each folder.
  // "site/deep/x/" and "site/logs/" remain as empty folders because "*.log" took only their files.
  EXPECT_EQ(order, (std::vector<std::string>{"site/", "site/deep/", "site/deep/x/", "site/index.html", "site/logs/",
                                             "site/run.sh", "site/tmp/", "top.txt"}));
  // Indexing the map with a missing name creates an empty entry, so an absent file fails the
  // comparison instead of crashing.
  EXPECT_EQ(entries["site/index.html"].data, "<h1>hi</h1>");
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(entries["site/index.html"].mode & 07777, 0640u);
  EXPECT_EQ(entries["site/run.sh"].mode & 07777, 0755u);
  EXPECT_TRUE(S_ISDIR(entries["site/"].mode));
  EXPECT_EQ(entries["top.txt"].data, std::string(100000, 'z'));
  EXPECT_EQ(entries["top.txt"].mtime, 1700000000);
  // Deflate: the repeated bytes take far less room than they hold.
  EXPECT_LT(r.bytes, 20000);

  // Folders named with a trailing "/" are left out with everything below them.
  r = buildZip(dir.path("folders.zip"), {site}, {"node_modules/", "site/deep/", "logs/"});
  // readZip appends to the list, so the names of the first archive must go first.
  order.clear();
  readZip(r.path, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"site/", "site/a,b.txt", "site/index.html", "site/run.sh", "site/tmp/",
                                             "site/tmp/sub/", "site/tmp/sub/u.txt", "site/tmp/t.txt"}));

  // A symbolic link as the only source gives an empty archive.
  r = buildZip(dir.path("link.zip"), {dir.path("site/link")}, {});
  EXPECT_EQ(r.files, 0);
  EXPECT_TRUE(readZip(r.path).empty());
}

// Both failures aim at an existing old.zip, so a build that wrote straight to its destination
// would show up as changed bytes.
TEST(ZipBuild, FailureLeavesTheDestinationAlone) {
  bench::TempDir dir("zipfail");
  bench::writeFile(dir.path("old.zip"), "previous archive");
  bench::writeFile(dir.path("a.txt"), "a");
  try {
    buildZip(dir.path("old.zip"), {dir.path("a.txt"), dir.path("missing")}, {});
    // FAIL returns from the test at once, so the checks below run only after the expected error.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "stat " + dir.path("missing") + ": lstat " + dir.path("missing") +
                                         ": no such file or directory");
  }
  EXPECT_EQ(bench::readFile(dir.path("old.zip")), "previous archive");

  // Root reads a folder whatever its mode, so this failure can't be provoked when running as root.
  if (::geteuid() != 0) {
    bench::writeFile(dir.path("secret/x.txt"), "x");
    ::chmod(dir.path("secret").c_str(), 0);
    EXPECT_THROW(buildZip(dir.path("old.zip"), {dir.path("secret")}, {}), Error);
    ::chmod(dir.path("secret").c_str(), 0755);
    EXPECT_EQ(bench::readFile(dir.path("old.zip")), "previous archive");
  }
  // No temporary file is left in the folder.
  std::vector<std::string> names;
  for (const auto& n : {"old.zip", "a.txt", "secret"}) names.push_back(n);
  int count = 0;
  if (DIR* d = ::opendir(dir.path().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      ++count;
      EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
    ::closedir(d);
  }
  // old.zip and a.txt are always there, and "secret" is a third when not run as root. A folder
  // that could not be opened leaves the count at 0 and fails here.
  EXPECT_GE(count, 2);
}

}  // namespace
}  // namespace vandu::docs
