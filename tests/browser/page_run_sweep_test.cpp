// The sweep of profile folders left by killed page runs: only this user's folders with the
// exact name pattern, only those whose run is gone (its lock free, or no lock and long unchanged),
// never a link, a file or another prefix's folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "browser/page_run.hpp"
#include "support/temp_home.hpp"

namespace vandu::browser {
namespace {

// Sets the modification time of `path` to `ago` seconds before now.
void sweepTestAge(const std::string& path, int ago) {
  struct timespec times[2] = {{::time(nullptr) - ago, 0}, {::time(nullptr) - ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PageRunSweep, OnlyFoldersOfRunsThatAreGone) {
  bench::TempDir root("pagesweep");
  auto folder = [&](const std::string& name, bool withLock) {
    bench::writeFile(root.path(name + "/page.html"), "<p>the document</p>");
    if (withLock) bench::writeFile(root.path(name + "/" + kPageRunLockName), "");
  };
  folder("vandu-render-Held01", true);   // a run under way holds its lock
  folder("vandu-render-Gone01", true);   // killed: the lock is free
  folder("vandu-render-Young1", false);  // no lock yet, just made
  folder("vandu-render-Old001", false);  // no lock, unchanged for an hour
  folder("vandu-render-TooLong", true);  // not the name pattern
  folder("vandu-page-Gone02", true);     // another prefix
  folder("elsewhere", true);
  bench::writeFile(root.path("vandu-render-File01"), "a file");
  ASSERT_EQ(::symlink(root.path("elsewhere").c_str(), root.path("vandu-render-Link01").c_str()), 0);
  sweepTestAge(root.path("vandu-render-Old001"), 3600);
  const int held = ::open(root.path(std::string("vandu-render-Held01/") + kPageRunLockName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  if (::geteuid() == 0) {
    folder("vandu-render-Other1", true);  // another user's
    ASSERT_EQ(::chown(root.path("vandu-render-Other1").c_str(), 65534, 65534), 0);
  }

  sweepStalePageRuns(root.path(), "vandu-render-");
  ::close(held);

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {"elsewhere",           "vandu-page-Gone02",   "vandu-render-File01",
                                   "vandu-render-Held01", "vandu-render-Link01", "vandu-render-TooLong",
                                   "vandu-render-Young1"};
  if (::geteuid() == 0) want.insert(want.begin() + 5, "vandu-render-Other1");
  EXPECT_EQ(left, want);
  // The link's target is untouched.
  EXPECT_TRUE(std::filesystem::exists(root.path("elsewhere/page.html")));
}

}  // namespace
}  // namespace vandu::browser
