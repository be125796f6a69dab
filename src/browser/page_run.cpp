#include "browser/page_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "browser/internal.hpp"

namespace vandu::browser {

const std::vector<std::pair<std::string, std::string>>& clientDefaults() {
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {"no-first-run", ""},
      {"no-default-browser-check", ""},
      {"headless", ""},
      {"hide-scrollbars", ""},
      {"mute-audio", ""},
      {"disable-background-networking", ""},
      {"enable-features", "NetworkService,NetworkServiceInProcess"},
      {"disable-background-timer-throttling", ""},
      {"disable-backgrounding-occluded-windows", ""},
      {"disable-breakpad", ""},
      {"disable-client-side-phishing-detection", ""},
      {"disable-default-apps", ""},
      {"disable-dev-shm-usage", ""},
      {"disable-extensions", ""},
      {"disable-features", "site-per-process,Translate,BlinkGenPropertyTrees"},
      {"disable-hang-monitor", ""},
      {"disable-ipc-flooding-protection", ""},
      {"disable-popup-blocking", ""},
      {"disable-prompt-on-repost", ""},
      {"disable-renderer-backgrounding", ""},
      {"disable-sync", ""},
      {"force-color-profile", "srgb"},
      {"metrics-recording-only", ""},
      {"safebrowsing-disable-auto-update", ""},
      {"enable-automation", ""},
      {"password-store", "basic"},
      {"use-mock-keychain", ""},
  };
  return defaults;
}

std::vector<std::string> probeFlags(bool ignoreCertificateErrors) {
  std::vector<std::string> flags = {"headless", "disable-gpu", "no-sandbox", "disable-dev-shm-usage"};
  if (ignoreCertificateErrors) flags.push_back("ignore-certificate-errors");
  return flags;
}

std::vector<std::string> pageRunSwitches(const std::string& profileDir, const std::vector<std::string>& flags) {
  std::vector<std::pair<std::string, std::string>> all = clientDefaults();
  all.emplace_back("user-data-dir", profileDir);
  for (const auto& f : flags) all.emplace_back(f, "");
  std::vector<std::string> words;
  std::vector<std::string> seen;
  for (const auto& [name, value] : all) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    words.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
  }
  return words;
}

void pauseWithin(std::chrono::milliseconds d, std::chrono::steady_clock::time_point deadline) {
  if (d.count() <= 0) return;
  if (std::chrono::steady_clock::now() + d > deadline) {
    std::this_thread::sleep_until(deadline);
    throw DeadlineExceeded();
  }
  std::this_thread::sleep_for(d);
}

PageRun::TempProfile::~TempProfile() {
  if (path.empty()) return;
  killByUserDataDir(path, SIGKILL);
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!std::filesystem::exists(path, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PageRun::TempFolder::~TempFolder() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

PageRun::BrowserProcess::~BrowserProcess() {
  if (pid <= 0) return;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      ::kill(-pid, SIGKILL);  // helpers left in the group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

bool pageRunSuffix(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether the run that made the profile folder open as `dirFd` is gone.
bool pageRunGone(int dirFd, const struct stat& st) {
  base::UniqueFd lock(::openat(dirFd, kPageRunLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!lock.valid()) {
    // No lock file: a run in its first moment, or one of a version that made none.
    return errno == ENOENT && st.st_mtime < ::time(nullptr) - 600;
  }
  return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

// Makes the lock file of a new profile folder, already locked when it appears under its name.
base::UniqueFd lockProfile(const std::string& dir) {
  const std::string staging = dir + "/." + kPageRunLockName;
  base::UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX) != 0 ||
      ::rename(staging.c_str(), (dir + "/" + kPageRunLockName).c_str()) != 0) {
    throw Error("create temp profile: " + base::errnoText(errno));
  }
  return fd;
}

}  // namespace

void sweepStalePageRuns(const std::string& root, const std::string& prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return;
  const int rootFd = ::dirfd(dir.get());
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix) || !pageRunSuffix(name.substr(prefix.size()))) {
      continue;
    }
    base::UniqueFd run(::openat(rootFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run.valid()) continue;
    struct stat st {};
    if (::fstat(run.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (pageRunGone(run.get(), st)) stale.push_back(root + "/" + e->d_name);
  }
  dir.reset();
  for (const std::string& path : stale) {
    killByUserDataDir(path, SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

PageRun::PageRun(const std::string& bin, const std::vector<std::string>& flags, const std::string& profilePrefix) {
  const char* tmpEnv = std::getenv("TMPDIR");
  const std::string root = tmpEnv && *tmpEnv ? tmpEnv : "/tmp";
  sweepStalePageRuns(root, profilePrefix);
  // The short temporary folders of killed runs (below), whatever $TMPDIR those runs had.
  sweepStalePageRuns(kShortTmpRoot, kShortTmpPrefix);
  std::string tmpl = root + "/" + profilePrefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw Error("create temp profile: " + base::errnoText(errno));
  profile_.path = tmpl;
  lock_ = lockProfile(profile_.path);

  int toBrowser[2], fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) throw Error("pipe: " + base::errnoText(errno));
  base::UniqueFd toRead(toBrowser[0]), toWrite(toBrowser[1]);
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) throw Error("pipe: " + base::errnoText(errno));
  base::UniqueFd fromRead(fromBrowser[0]), fromWrite(fromBrowser[1]);

  std::string program = bin;
  try {
    program = base::lookPath(bin);
  } catch (const std::exception&) {
  }
  std::vector<std::string> argv = {program};
  for (auto& s : pageRunSwitches(profile_.path, flags)) argv.push_back(std::move(s));
  argv.push_back("--remote-debugging-pipe");
  argv.push_back("about:blank");

  // The browser's own temporary files go inside the profile, so they go with it. Among them is
  // the folder of its singleton socket ("org.chromium.Chromium.XXXXXX/SingletonSocket", 46 bytes
  // more), and a socket's path holds at most 107 bytes: the browser refuses to start with a longer
  // one. Under a long $TMPDIR a short folder of its own in /tmp, removed with the profile, serves;
  // it holds a lock file like the profile's, so that the next run clears it when this one is
  // killed.
  std::string tmpDir = profile_.path + "/tmp";
  if (tmpDir.size() + 46 > 107) {
    std::string shortTmpl = std::string(kShortTmpRoot) + "/" + kShortTmpPrefix + "XXXXXX";
    if (::mkdtemp(shortTmpl.data()) == nullptr) throw Error("create temp profile: " + base::errnoText(errno));
    shortTmp_.path = tmpDir = shortTmpl;
    shortLock_ = lockProfile(shortTmp_.path);
  } else if (::mkdir(tmpDir.c_str(), 0700) != 0) {
    throw Error("create temp profile: " + base::errnoText(errno));
  }
  // The browser's own settings and caches outside the profile (its crash-report folder under
  // $XDG_CONFIG_HOME/chromium, the settings cache under $XDG_CACHE_HOME/dconf) go inside it too,
  // so a page run leaves nothing in the home folder. $HOME stays: its certificate store is the
  // machine's trust for the browser.
  proc_.pid = base::spawnProcess({.argv = argv,
                                  .newProcessGroup = true,
                                  .fds = {{toRead.get(), 3}, {fromWrite.get(), 4}},
                                  .setEnv = {"TMPDIR=" + tmpDir, "XDG_CONFIG_HOME=" + profile_.path + "/xdg-config",
                                             "XDG_CACHE_HOME=" + profile_.path + "/xdg-cache"}});
  toRead.reset();
  fromWrite.reset();
  cdp_ = std::make_unique<DevToolsPipe>(std::move(toWrite), std::move(fromRead));
}

PageRun::~PageRun() {
  if (!cdp_) return;
  try {
    cdp_->send("Browser.close", nlohmann::json::object(), "");
  } catch (const std::exception&) {
  }
}

std::string PageRun::newPage(std::chrono::steady_clock::time_point deadline) {
  // A page run keeps nothing: a download the page starts is refused, not saved in the user's
  // download folder.
  cdp_->call("Browser.setDownloadBehavior", {{"behavior", "deny"}}, "", deadline);
  auto target = cdp_->call("Target.createTarget", {{"url", "about:blank"}}, "", deadline);
  std::string targetId = target.value("targetId", "");
  auto attached = cdp_->call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "", deadline);
  return attached.value("sessionId", "");
}

}  // namespace vandu::browser
