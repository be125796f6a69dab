// Temporary folders and file helpers of the test bench.
#include "support/temp_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vandu::bench {

namespace {

// Gives the test process one temporary root folder and places its own home and the tests' folders
// under it. makeTemp creates the root for benchRoot() and a folder for each new TempDir, and
// removeTree deletes them again from the destructors. processHome() runs during static
// initialization and records the runner's variables before it overwrites them, since runnerEnv()
// hands those recorded values back later. The function-local statics build one another on demand,
// so the order is recorded values, root, then home.
std::string makeTemp(const std::string& parent, std::string_view prefix) {
  std::string tmpl = fmt::format("{}/{}.XXXXXX", parent, prefix);
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp writes the chosen name over the X characters in place, so it needs a writable,
  // null-terminated copy of the template.
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error(fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  }
  return std::string(buf.data());
}

// Removes a tree even where a test took away the owner's permissions.
void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  // The iterator hands out a folder before it descends into it, so the chmod below takes effect
  // before increment() opens that folder.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symlinks, so links are skipped; otherwise the mode of a folder outside the
    // tree could change.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
}

struct Root {
  std::string path;
  ~Root() {
    // The path stays empty when makeTemp threw, and then there is nothing to remove.
    if (!path.empty()) removeTree(path);
  }
};

}  // namespace

const std::string& benchRoot() {
  static Root root;
  static std::once_flag once;
  // If the lambda throws, call_once leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; used as it is, it would make the template start at the file
    // system root.
    std::string parent = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    root.path = makeTemp(parent, "vandu-bench");
  });
  return root.path;
}

namespace {

constexpr const char* kHomeVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};

// The runner's values, taken once, before the process's own home replaces them.
const std::vector<std::pair<std::string, std::optional<std::string>>>& runnerValues() {
  static const auto values = [] {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const char* name : kHomeVariables) {
      const char* v = std::getenv(name);
      out.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    return out;
  }();
  return values;
}

}  // namespace

std::string runnerEnv(const char* name) {
  const char* now = std::getenv(name);
  const std::string current = now != nullptr ? now : "";
  // Only the values the process's own home put there are replaced: a value a test sets itself
  // (ScopedEnv) stands.
  const std::string& own = processHome();
  // The slash keeps the prefix test to whole folder names: for a home /t/process-home,
  // /t/process-home/.cache is replaced but /t/process-home2 is returned unchanged.
  if (current != own && current.rfind(own + "/", 0) != 0) return current;
  for (const auto& [n, v] : runnerValues()) {
    if (n == name) return v.value_or("");
  }
  return current;
}

const std::string& processHome() {
  static const std::string home = [] {
    // This must come before the setenv calls, or the recorded values would be this home and not
    // the runner's.
    runnerValues();
    const std::string h = benchRoot() + "/process-home";
    for (const char* rel : {"", "/.config", "/.cache", "/.local/share", "/.local/state"}) {
      std::error_code ec;
      fs::create_directories(h + rel, ec);
    }
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (h + "/.local/state").c_str(), 1);
    return h;
  }();
  return home;
}

namespace {
// Before main: the test process's own home is in place before any test runs.
[[maybe_unused]] const bool kProcessHome = !processHome().empty();
}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(makeTemp(benchRoot(), prefix)) {}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

// A moved-from string has no guaranteed content, so it is cleared: an empty path tells the
// destructor that the folder now belongs to another object.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this test, self-assignment would delete the folder that the object still names.
  if (this != &other) {
    if (!path_.empty()) removeTree(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string TempDir::path(std::string_view rel) const { return fmt::format("{}/{}", path_, rel); }

TempHome::TempHome() : dir_("home") {
  makeDirs(configDir(), 0755);
  makeDirs(cacheDir(), 0755);
}

void TempHome::write(std::string_view rel, std::string_view content, mode_t mode) const {
  writeFile(path(rel), content, mode);
}

std::string TempHome::read(std::string_view rel) const { return readFile(path(rel)); }

bool TempHome::exists(std::string_view rel) const { return fileExists(path(rel)); }

void makeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw std::runtime_error(fmt::format("mkdir {}: {}", path, ec.message()));
  // create_directories is subject to the umask and leaves an existing folder's mode alone, so the
  // mode is set separately.
  if (::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  }
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // A bare file name has an empty parent, which means the current folder and needs no creation.
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::exists(parent)) makeDirs(parent.string(), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  // write may take fewer bytes than offered: after 4 of 10, the next round offers 6 from offset 4.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the reason is saved first.
      int err = errno;
      ::close(fd);
      throw std::runtime_error(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode of a new file, and an old file keeps its mode: set it.
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("read {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  // The mask drops the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace vandu::bench
