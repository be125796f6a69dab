// Temporary folders for tests: TempDir (a fresh folder that removes itself), TempHome (a fresh
// HOME with .config and .cache for XDG_CONFIG_HOME and XDG_CACHE_HOME), and small file helpers.
// Every folder lives under one per-process bench root (see benchRoot()), so the sandbox can keep
// all of them visible with a single bind mount.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vandu::bench {

// The folder under which every TempDir of this test process is made:
// "$TMPDIR/vandu-bench.XXXXXX" (TMPDIR defaults to /tmp). Made on first use, removed at exit.
const std::string& benchRoot();

// Every test process starts with a home of its own: before main, HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_DATA_HOME and XDG_STATE_HOME are pointed into benchRoot()/process-home, so
// code run in the test process (a browser, Caddy, npm started by the code under test) never writes
// into the runner's home. A test that needs a fresh one still makes its own (UserEnv).
const std::string& processHome();

// The value of `name` (HOME, XDG_CACHE_HOME …) now, except where that is the process's own home
// (or a folder in it): then the value it had when the test process started, before it got its own
// home ("" when it was not set). Only for what must reach the runner's own settings on purpose:
// where the shared test cache is, and npm's registry settings in the runner's ~/.npmrc.
std::string runnerEnv(const char* name);

// A fresh empty folder (mode 0700) under benchRoot(). Removes itself with everything inside.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tmp");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string path(std::string_view rel) const;

 private:
  std::string path_;
};

// A temporary home folder: path() is HOME, with the folders .config (XDG_CONFIG_HOME) and
// .cache (XDG_CACHE_HOME) already made.
class TempHome {
 public:
  TempHome();

  const std::string& path() const { return dir_.path(); }
  // A path inside the home: home.path(".vandu/api-key").
  std::string path(std::string_view rel) const { return dir_.path(rel); }
  std::string configDir() const { return dir_.path(".config"); }
  std::string cacheDir() const { return dir_.path(".cache"); }

  // Writes (or reads) a file relative to the home, making missing parent folders.
  void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;

 private:
  TempDir dir_;
};

// Writes `content` to `path` with exactly `mode` (parents made with 0755 when missing).
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// The whole file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// The permission bits (mode & 07777) of path, not following a final symlink; throws when missing.
mode_t fileMode(const std::string& path);
// Makes a folder and its missing parents; the last one gets `mode` exactly.
void makeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace vandu::bench
