// A page run: a headless browser started for one job alone, with its own throw-away profile and a
// DevTools session over --remote-debugging-pipe (fds 3 and 4). PDF rendering, screenshots and the
// page probes all start their browsers here. When the run ends, however it ends, the browser is
// asked to close, its process group and every helper naming the profile are killed, and the
// profile folder is removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "browser/devtools_pipe.hpp"

namespace vandu::browser {

// The DevTools client's default switches; a value of "" is a switch without a value.
const std::vector<std::pair<std::string, std::string>>& clientDefaults();

// The switches of a page probe or screenshot run besides clientDefaults(): headless, disable-gpu,
// no-sandbox, disable-dev-shm-usage and, unless `ignoreCertificateErrors` is false,
// ignore-certificate-errors.
std::vector<std::string> probeFlags(bool ignoreCertificateErrors = true);

// Every switch of a page-run browser as command-line words: clientDefaults(), the profile folder,
// then `flags` (switch names without dashes), each switch once (the first one wins).
std::vector<std::string> pageRunSwitches(const std::string& profileDir, const std::vector<std::string>& flags);

// Sleeps for `d` (nothing for zero or less); when the deadline comes first, sleeps until it and
// throws DeadlineExceeded.
void pauseWithin(std::chrono::milliseconds d, std::chrono::steady_clock::time_point deadline);

// The name of the lock file inside a page run's profile folder: the run holds it (flock) from
// the folder's first moment to its removal.
inline constexpr const char* kPageRunLockName = "vandu-run.lock";

// Where a page run whose profile path is too long for the browser's singleton socket keeps the
// browser's temporary files instead: "/tmp/vandu-tmp-XXXXXX", locked like a profile folder and
// swept by every page run.
inline constexpr const char* kShortTmpRoot = "/tmp";
inline constexpr const char* kShortTmpPrefix = "vandu-tmp-";

// Removes the profile folders that killed page runs left in `root`: this user's folders (not
// links) named "<prefix>XXXXXX" whose run is gone, that is whose lock file no run holds, or, for
// a folder without one, unchanged for ten minutes. A browser still started on such a folder is
// killed first. The folders of runs under way stay.
void sweepStalePageRuns(const std::string& root, const std::string& prefix);

class PageRun {
 public:
  // Starts `bin` (looked up on the search path, used as written when not found there) with the switches of pageRunSwitches and a fresh
  // profile under $TMPDIR (default /tmp) named "<profilePrefix>XXXXXX"; the folders of killed runs
  // with the same prefix, and this user's short temporary folders of killed runs, are swept first
  // (sweepStalePageRuns).
  PageRun(const std::string& bin, const std::vector<std::string>& flags, const std::string& profilePrefix = "vandu-page-");
  ~PageRun();
  PageRun(const PageRun&) = delete;
  PageRun& operator=(const PageRun&) = delete;

  DevToolsPipe& cdp() { return *cdp_; }
  const std::string& profileDir() const { return profile_.path; }
  pid_t pid() const { return proc_.pid; }

  // Opens a blank page and attaches to it; the session id for the page's commands. Downloads are
  // refused from then on.
  std::string newPage(std::chrono::steady_clock::time_point deadline);

 private:
  // Removed last: helpers outside the process group are killed by the folder named on their
  // command line, and the removal is repeated for up to two seconds until the folder is gone.
  struct TempProfile {
    std::string path;
    ~TempProfile();
  };
  // A folder removed with everything in it.
  struct TempFolder {
    std::string path;
    ~TempFolder();
  };
  // The browser's process group, waited for briefly after Browser.close, then killed and reaped.
  struct BrowserProcess {
    pid_t pid = 0;
    ~BrowserProcess();
  };
  TempProfile profile_;
  base::UniqueFd lock_;  // the profile's lock, held for the run's life
  base::UniqueFd shortLock_;  // the short folder's lock, given up after the folder is removed
  TempFolder shortTmp_;  // the browser's TMPDIR when the profile's path is too long for it
  BrowserProcess proc_;
  std::unique_ptr<DevToolsPipe> cdp_;
};

}  // namespace vandu::browser
