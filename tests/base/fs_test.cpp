#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace vandu::base {
namespace {

using bench::fileMode;
using bench::TempDir;

// Runs the test with a known umask and restores the old one.
class FsTest : public testing::Test {
 protected:
  void SetUp() override { oldMask_ = umask(022); }
  void TearDown() override { umask(oldMask_); }

  // The names in `dir` other than `keep` (left-over temporary files).
  static std::vector<std::string> strays(const std::string& dir, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename());
    }
    return out;
  }

  TempDir tmp_{"fs"};

 private:
  mode_t oldMask_ = 0;
};

TEST_F(FsTest, AtomicWriteModes) {
  struct Case {
    const char* name;
    int existing;  // -1: no file yet
    mode_t mode;
    bool keep;
    mode_t want;
  } table[] = {
      {"new file gets the mode", -1, 0600, false, 0600},
      {"new file with keep gets the mode", -1, 0644, true, 0644},
      {"umask reduces a new file's mode", -1, 0666, false, 0644},
      {"looser existing file is tightened", 0644, 0600, false, 0600},
      {"stricter existing file is kept", 0600, 0644, true, 0600},
      {"existing mode is kept as it is", 0640, 0600, true, 0640},
      {"existing executable stays executable", 0755, 0644, true, 0755},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.path(std::string("f") + std::to_string(&c - table));
    if (c.existing >= 0) bench::writeFile(path, "old", static_cast<mode_t>(c.existing));
    atomicWrite(path, "new content", c.mode, {.keepExistingMode = c.keep});
    EXPECT_EQ(bench::readFile(path), "new content");
    EXPECT_EQ(fileMode(path), c.want);
  }
}

TEST_F(FsTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  const std::string path = tmp_.path("config.yaml");
  atomicWrite(path, std::string(100000, 'a'), 0600);
  atomicWrite(path, std::string("b\0c", 3), 0600, {.fsync = false});
  EXPECT_EQ(bench::readFile(path), std::string("b\0c", 3));
  EXPECT_TRUE(strays(tmp_.path(), "config.yaml").empty());
}

// Temporaries a killed writer left beside the file (full copies, tokens included) go with the
// next write of that file once they are a minute old; other names and younger ones stay.
TEST_F(FsTest, AtomicWriteRemovesStaleTemporariesOfItsOwnFile) {
  const std::string path = tmp_.path("openclaw.json");
  const auto plant = [&](const std::string& name, bool old) {
    bench::writeFile(tmp_.path(name), "{\"token\":\"secret\"}", 0600);
    if (!old) return;
    const struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.path(name).c_str(), times, 0), 0);
  };
  plant(".openclaw.json.tmp-aB3xYz", true);    // stale: removed
  plant(".openclaw.json.tmp-Qw9rTy", false);   // a write under way: kept
  plant(".Caddyfile.tmp-aB3xYz", true);        // another file's: kept
  plant(".openclaw.json.tmp-notours1", true);  // not the writers' pattern: kept
  plant("openclaw.json.tmp-aB3xYz", true);     // not hidden: kept
  atomicWrite(path, "{}", 0600);
  std::vector<std::string> left = strays(tmp_.path(), "openclaw.json");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".Caddyfile.tmp-aB3xYz", ".openclaw.json.tmp-Qw9rTy",
                                            ".openclaw.json.tmp-notours1", "openclaw.json.tmp-aB3xYz"}));
  // The function on its own, as other writers of a file call it.
  plant(".Caddyfile.tmp-aB3xYz", true);
  removeStaleTemporaries(tmp_.path("Caddyfile"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path(".Caddyfile.tmp-aB3xYz")));
}

// Root rewrites files of other users (a customer app's files, the nobody-owned cache): a rewrite
// that keeps the mode keeps the owner and group too, and the sweep of stale temporaries takes only
// the files of the user running it.
TEST_F(FsTest, RootRewritingOtherUsersFilesKeepsTheirOwnerAndTheirTemporaries) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const uid_t nobody = 65534;
  const std::string path = tmp_.path("app.json");
  bench::writeFile(path, "old", 0640);
  ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  atomicWrite(path, "new", 0600, {.keepExistingMode = true});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(bench::readFile(path), "new");
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(st.st_gid, nobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const auto plantStale = [&](const std::string& name, uid_t owner) {
    bench::writeFile(tmp_.path(name), "x", 0600);
    ASSERT_EQ(::chown(tmp_.path(name).c_str(), owner, owner), 0);
    const struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.path(name).c_str(), times, 0), 0);
  };
  plantStale(".app.json.tmp-aB3xYz", 0);       // ours: removed
  plantStale(".app.json.tmp-Qw9rTy", nobody);  // another user's: kept
  removeStaleTemporaries(path);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path(".app.json.tmp-aB3xYz")));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path(".app.json.tmp-Qw9rTy")));
}

TEST_F(FsTest, AtomicWriteFollowsASymlinkToItsTarget) {
  bench::makeDirs(tmp_.path("real"), 0700);
  const std::string target = tmp_.path("real/openclaw.json");
  bench::writeFile(target, "{}", 0640);
  ASSERT_EQ(symlink("real/openclaw.json", tmp_.path("link.json").c_str()), 0);

  atomicWrite(tmp_.path("link.json"), "{\"a\":1}", 0600, {.keepExistingMode = true});

  struct stat st {};
  ASSERT_EQ(lstat(tmp_.path("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(bench::readFile(target), "{\"a\":1}");
  EXPECT_EQ(fileMode(target), 0640u);
  EXPECT_TRUE(strays(tmp_.path("real"), "openclaw.json").empty());
}

TEST_F(FsTest, AtomicWriteFailureLeavesOldStateAndNoTemporaryFile) {
  const std::string missing = tmp_.path("no-such-folder/f");
  try {
    atomicWrite(missing, "x", 0600);
    FAIL() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "write " + missing + ": no such file or directory");
  }

  // A folder at the target's name cannot be replaced by a file.
  bench::makeDirs(tmp_.path("busy"), 0700);
  EXPECT_THROW(atomicWrite(tmp_.path("busy"), "x", 0600), SystemError);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.path("busy")));
  EXPECT_TRUE(strays(tmp_.path(), "busy").empty());
}

TEST_F(FsTest, ReadFileAndItsVariants) {
  const std::string path = tmp_.path("data");
  bench::writeFile(path, std::string("x\0y\n", 4));
  EXPECT_EQ(readFile(path), std::string("x\0y\n", 4));
  EXPECT_EQ(readFileIfExists(path), std::string("x\0y\n", 4));

  const std::string missing = tmp_.path("missing");
  int err = 0;
  try {
    readFile(missing, &err);
    FAIL() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "open " + missing + ": no such file or directory");
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(readFileIfExists(missing), std::nullopt);
  EXPECT_EQ(tryReadFile(missing), std::nullopt);

  // A folder opens but cannot be read: only "missing" is fine for readFileIfExists.
  try {
    readFileIfExists(tmp_.path());
    FAIL() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "read " + tmp_.path() + ": is a directory");
  }
  EXPECT_EQ(tryReadFile(tmp_.path()), std::nullopt);
}

TEST_F(FsTest, MappedFileMapsRegularFilesAndReadsOthersUpToTheLimit) {
  const std::string path = tmp_.path("data");
  bench::writeFile(path, std::string("x\0y\n", 4));
  {
    MappedFile f(path, 4);
    EXPECT_TRUE(f.mapped());
    EXPECT_EQ(f.view(), std::string_view("x\0y\n", 4));
    EXPECT_EQ(f.size(), 4u);
    EXPECT_FALSE(f.changed());
  }
  // Over the limit: its size tells, nothing is taken.
  MappedFile over(path, 3);
  EXPECT_EQ(over.size(), 4u);
  EXPECT_EQ(over.view(), "");
  bench::writeFile(tmp_.path("empty"), "");
  MappedFile empty(tmp_.path("empty"), 10);
  EXPECT_EQ(empty.view(), "");
  EXPECT_EQ(empty.size(), 0u);

  // A device without end is read up to one byte past the limit, then refused by its size.
  MappedFile zero("/dev/zero", 100000);
  EXPECT_FALSE(zero.mapped());
  EXPECT_EQ(zero.size(), 100001u);
  EXPECT_EQ(zero.view(), "");
  // A pipe is read to its end.
  const std::string fifo = tmp_.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { bench::writeFile(fifo, "through a pipe"); });
  MappedFile piped(fifo, 1000);
  writer.join();
  EXPECT_FALSE(piped.mapped());
  EXPECT_EQ(piped.view(), "through a pipe");

  for (const auto& [bad, text] : {std::pair{tmp_.path("missing"), "open " + tmp_.path("missing") + ": no such file or directory"},
                                  std::pair{tmp_.path(), "read " + tmp_.path() + ": is a directory"}}) {
    try {
      MappedFile f(bad, 10);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const SystemError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// Whether `f` runs to its end in a child process (rather than dying of a signal).
template <typename F>
int exitOfChild(F&& f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST_F(FsTest, AMappedFileThatShrinksReadsAsZerosAndSaysItChanged) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string path = tmp_.path("shrinks");
  bench::writeFile(path, std::string(static_cast<std::size_t>(5 * page), 'x'));
  MappedFile f(path, static_cast<std::size_t>(5 * page));
  ASSERT_TRUE(f.mapped());
  ASSERT_EQ(::truncate(path.c_str(), page + 10), 0);
  // Pages the file no longer has read as zeros, in this process and in a child forked from it.
  const std::string_view v = f.view();
  EXPECT_EQ(exitOfChild([&] { return v[static_cast<std::size_t>(4 * page)] == '\0' ? 0 : 1; }), 0);
  EXPECT_EQ(v[static_cast<std::size_t>(3 * page)], '\0');
  EXPECT_EQ(v[static_cast<std::size_t>(4 * page + 7)], '\0');
  EXPECT_EQ(v[static_cast<std::size_t>(page)], 'x');
  EXPECT_TRUE(f.changed());
  // Grown back to its old length, it still changed: what was read of it was zeros.
  ASSERT_EQ(::truncate(path.c_str(), 5 * page), 0);
  EXPECT_TRUE(f.changed());

  // A file that loses bytes of its last page only (no fault) is seen by its size.
  const std::string tail = tmp_.path("tail");
  bench::writeFile(tail, std::string(100, 'y'));
  MappedFile t(tail, 100);
  EXPECT_FALSE(t.changed());
  ASSERT_EQ(::truncate(tail.c_str(), 50), 0);
  EXPECT_TRUE(t.changed());

  // A bus error elsewhere still ends the process: a read of a mapping made otherwise, and a
  // SIGBUS sent by a process.
  const std::string other = tmp_.path("other");
  bench::writeFile(other, std::string(static_cast<std::size_t>(2 * page), 'z'));
  UniqueFd fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  auto* raw = static_cast<const char*>(::mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ, MAP_PRIVATE, fd.get(), 0));
  ASSERT_NE(raw, MAP_FAILED);
  ASSERT_EQ(::truncate(other.c_str(), 0), 0);
  EXPECT_EQ(exitOfChild([&] { return raw[page] == '\0' ? 0 : 1; }), 1000 + SIGBUS);
  EXPECT_EQ(exitOfChild([] { return ::raise(SIGBUS) == 0 ? 0 : 2; }), 1000 + SIGBUS);
  ::munmap(const_cast<char*>(raw), static_cast<std::size_t>(2 * page));
}

// The resident memory of the mapping that begins at `at` ("Rss:" of its entry in
// /proc/self/smaps), in KiB; -1 when there is no such mapping.
long mappingRssKiB(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inIt = false;
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && line.find(' ') > dash && std::isxdigit(static_cast<unsigned char>(line[0]))) {
      inIt = std::strtoull(line.substr(0, dash).c_str(), nullptr, 16) == reinterpret_cast<std::uintptr_t>(at);
      continue;
    }
    if (inIt && line.rfind("Rss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

// What release() gives back is gone from the process, and a byte read afterwards holds a few
// pages, not a whole large folio of the file's page cache (the mapping does not line up with the
// file's offsets at 2 MiB, where the kernel would map such a folio whole). The view still reads
// the file.
TEST_F(FsTest, AMappedFileGivesItsPagesBackAndOneByteHoldsFewPages) {
  const std::string path = tmp_.path("large");
  std::string content(std::size_t{8} << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  bench::writeFile(path, content);
  MappedFile f(path, content.size());
  ASSERT_TRUE(f.mapped());
  const std::string_view v = f.view();
  unsigned sum = 0;
  for (std::size_t i = 0; i < v.size(); i += 4096) sum += static_cast<unsigned char>(v[i]);
  EXPECT_GT(sum, 0u);
  EXPECT_GE(mappingRssKiB(v.data()), 6 << 10);
  f.release();
  EXPECT_EQ(mappingRssKiB(v.data()), 0);
  const std::size_t at = (std::size_t{3} << 20) + 12345;
  EXPECT_EQ(v[at], content[at]);
  const long held = mappingRssKiB(v.data());
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 256) << "KiB held for one byte read";
  EXPECT_TRUE(v == content);
}

TEST_F(FsTest, EnsureDirMakesMissingFoldersWithTheMode) {
  bench::makeDirs(tmp_.path("a"), 0755);
  ensureDir(tmp_.path("a/b//c/"), 0700);
  EXPECT_EQ(fileMode(tmp_.path("a")), 0755u);  // existing folder untouched
  EXPECT_EQ(fileMode(tmp_.path("a/b")), 0700u);
  EXPECT_EQ(fileMode(tmp_.path("a/b/c")), 0700u);
  ensureDir(tmp_.path("a/b/c"), 0755);  // exists: no change, no error
  EXPECT_EQ(fileMode(tmp_.path("a/b/c")), 0700u);

  bench::writeFile(tmp_.path("file"), "x");
  try {
    ensureDir(tmp_.path("file/sub"), 0700);
    FAIL() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "mkdir " + tmp_.path("file") + ": not a directory");
  }
  EXPECT_THROW(ensureDir(tmp_.path("file"), 0700), SystemError);
}

TEST_F(FsTest, OpenNoFollowRefusesLinksFifosAndForeignFiles) {
  const std::string file = tmp_.path("chat-relay.log");
  bench::writeFile(file, "x", 0600);
  {
    UniqueFd fd = openNoFollow(file, O_WRONLY | O_APPEND);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  ASSERT_EQ(symlink(file.c_str(), tmp_.path("link.log").c_str()), 0);
  EXPECT_THROW(openNoFollow(tmp_.path("link.log"), O_WRONLY | O_APPEND), SystemError);

  ASSERT_EQ(mkfifo(tmp_.path("fifo").c_str(), 0600), 0);
  EXPECT_THROW(openNoFollow(tmp_.path("fifo"), O_RDONLY), SystemError);  // and does not hang

  UniqueFd created = openNoFollow(tmp_.path("new.log"), O_WRONLY | O_CREAT | O_EXCL, 0640);
  EXPECT_EQ(fileMode(tmp_.path("new.log")), 0640u);
}

TEST_F(FsTest, OpenNoFollowChecksOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const uid_t other = 65534;
  bench::makeDirs(tmp_.path("shared"), 01777);
  const std::string theirs = tmp_.path("shared/theirs.log");
  bench::writeFile(theirs, "x", 0666);
  ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
  EXPECT_THROW(openNoFollow(theirs, O_WRONLY | O_APPEND), SystemError);
  EXPECT_NO_THROW(openNoFollow(theirs, O_RDONLY));

  bench::makeDirs(tmp_.path("foreign"), 0777);
  bench::writeFile(tmp_.path("foreign/f"), "x", 0600);
  ASSERT_EQ(chown(tmp_.path("foreign").c_str(), other, other), 0);
  try {
    openNoFollow(tmp_.path("foreign/f"), O_RDONLY);
    FAIL() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), EPERM);
    EXPECT_NE(std::string(e.what()).find("owned by another user"), std::string::npos);
  }
}

TEST_F(FsTest, AppendLineWritesWholeLines) {
  const std::string path = tmp_.path("events.jsonl");
  appendLine(path, "one");
  appendLine(path, "two\n", 0600);
  EXPECT_EQ(bench::readFile(path), "one\ntwo\n");
  EXPECT_EQ(fileMode(path), 0644u);

  // Concurrent writers: every line arrives whole.
  const int writers = 8, lines = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < lines; ++i) appendLine(path, std::string(3000, static_cast<char>('a' + w)));
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(bench::readFile(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    if (count <= 2) continue;
    ASSERT_EQ(line.size(), 3000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, 2 + writers * lines);

  ASSERT_EQ(symlink(path.c_str(), tmp_.path("link").c_str()), 0);
  EXPECT_THROW(appendLine(tmp_.path("link"), "x", 0644, /*sharedFolder=*/true), SystemError);
}

TEST_F(FsTest, FileLockExcludesASecondHolderUntilReleased) {
  const std::string target = tmp_.path("Caddyfile");
  EXPECT_EQ(FileLock::sidePath(target), tmp_.path(".Caddyfile.lock"));
  EXPECT_EQ(FileLock::sidePath("Caddyfile"), "./.Caddyfile.lock");

  std::atomic<bool> acquired{false};
  std::optional<FileLock> first(FileLock::forFile(target));
  std::thread second([&] {
    FileLock lock = FileLock::forFile(target);
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(acquired.load());
  first.reset();
  second.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(fileMode(tmp_.path(".Caddyfile.lock")), 0600u);
}


}  // namespace
}  // namespace vandu::base
