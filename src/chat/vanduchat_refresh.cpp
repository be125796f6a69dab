/*
 * Compares each embedded plugin and hook file byte for byte with its installed copy and writes
 * only those that differ or cannot be read. The names written gather in two lists: one feeds the
 * log and the success line, the other holds the files the gateway loads and decides the return
 * value. A file that fails is skipped and the rest still get their turn. The openclaw link is
 * renewed last, even when no file changed, and its failure is only logged.
 */
#include "chat/vanduchat_refresh.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <cstdlib>
#include <vector>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "embedded/fileset.hpp"

namespace vandu::chat {

namespace {

// Names are relative to the embedded folder, so plugin and hook files share this test: the hook's
// "handler.ts" counts, but a bare "index.js" does not.
bool isRuntime(const std::string& name) {
  return name == "dist/index.js" || name == "client.ts" || name == "handler.ts";
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// Calling an empty std::function throws, so an output the caller left unset is skipped here.
void emit(const std::function<void(const std::string&)>& f, const std::string& s) {
  if (f) f(s);
}

// Searches the raw text instead of parsing JSON, so only these two spacings of the name entry are
// recognised.
bool pkgIsOpenclaw(const std::string& dir) {
  auto text = base::tryReadFile(dir + "/package.json");
  return text && (text->find("\"name\": \"openclaw\"") != std::string::npos ||
                  text->find("\"name\":\"openclaw\"") != std::string::npos);
}

// Writes `data` to `path` (0644) unless it holds those bytes already; true when written.
bool refreshFile(const std::string& path, std::string_view data) {
  if (auto cur = base::tryReadFile(path); cur && *cur == data) return false;
  base::atomicWrite(path, data, 0644, {.fsync = false});
  return true;
}

}  // namespace

std::string locateOpenclawInstall(const std::string& home) {
  for (const std::string& dir : {home + "/.npm-global/lib/node_modules/openclaw", std::string("/usr/local/lib/node_modules/openclaw")}) {
    if (pkgIsOpenclaw(dir)) return dir;
  }
  try {
    const std::string prog = base::lookPath("openclaw");
    char buf[PATH_MAX];
    // The command on the search path is often a link into the package. Resolving it first makes
    // the parent folder the real one, which still has to pass the package.json check.
    if (::realpath(prog.c_str(), buf)) {
      const std::string dir = base::dirName(buf);
      if (pkgIsOpenclaw(dir)) return dir;
    }
  } catch (const std::exception&) {
    // not on the search path
  }
  throw Error("no openclaw install found (checked ~/.npm-global, /usr/local, $PATH)");
}

void ensureOpenclawSymlink(const std::string& pluginDir, const std::string& home) {
  const std::string target = locateOpenclawInstall(home);
  const std::string modules = pluginDir + "/node_modules";
  try {
    base::ensureDir(modules, 0755);
  } catch (...) {
    wrapError("mkdir node_modules", std::current_exception());
  }
  const std::string link = modules + "/openclaw";
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. A result
  // of -1 means the link is missing or is not a symlink, and it is then made anew.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == target) return;
  std::error_code ec;
  // Clears a stale link or a real folder in its place, since symlink fails on an existing name.
  // For a symlink, remove_all deletes the link and not its target. An error here is ignored
  // because the symlink call then fails and reports it.
  std::filesystem::remove_all(link, ec);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    const int e = errno;
    throw Error(fmt::format("symlink {} -> {}: {}", link, target, base::errnoText(e)));
  }
}

bool updateVanduchatFiles(const std::string& home, bool autoMode, const ChatRefreshOutput& out) {
  if (home.empty()) return false;
  const std::string pluginDir = home + "/.openclaw/extensions/vanduchat";
  struct stat st {};
  // Without index.ts the plugin counts as not installed, and nothing is created.
  if (::stat((pluginDir + "/index.ts").c_str(), &st) != 0 && errno == ENOENT) return false;

  std::vector<std::string> changed, runtime;
  const std::string pluginPrefix = "files/vanduchat/";
  for (const auto& f : embedded::vanduchatPluginFS().files()) {
    const std::string name(f.path.substr(pluginPrefix.size()));
    const std::string path = pluginDir + "/" + name;
    // Checked before ensureDir, so a file that is already current causes no folder to be made.
    if (auto cur = base::tryReadFile(path); cur && *cur == f.data) continue;
    try {
      base::ensureDir(base::dirName(path), 0755);
    } catch (const std::exception& e) {
      if (!autoMode) emit(out.warn, fmt::format("Could not create dir for {}: {}", name, e.what()));
      continue;
    }
    try {
      refreshFile(path, f.data);
    } catch (const std::exception& e) {
      if (!autoMode) emit(out.warn, fmt::format("Could not update {}: {}", name, e.what()));
      continue;
    }
    changed.push_back(name);
    if (isRuntime(name)) runtime.push_back(name);
  }

  const std::string hookDir = home + "/.openclaw/hooks/chat-relay";
  // The hook is optional: its files are refreshed only where the folder already exists.
  if (::stat(hookDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string hookPrefix = "files/chat-relay-hook/";
    for (const auto& f : embedded::chatRelayHookFS().files()) {
      const std::string name(f.path.substr(hookPrefix.size()));
      try {
        if (!refreshFile(hookDir + "/" + name, f.data)) continue;
      } catch (const std::exception& e) {
        if (!autoMode) emit(out.warn, fmt::format("Could not update hook/{}: {}", name, e.what()));
        continue;
      }
      changed.push_back("hooks/chat-relay/" + name);
      if (isRuntime(name)) runtime.push_back(name);
    }
  }

  if (!changed.empty()) {
    emit(out.log, fmt::format("VanduChat files updated count={} files=[{}] runtime_changed=[{}]", changed.size(),
                              join(changed), join(runtime)));
    if (!autoMode) emit(out.success, fmt::format("Updated {} VanduChat file(s)", changed.size()));
  }
  // Runs after the file loops and catches its own errors, so a missing openclaw package does not
  // alter the returned restart answer.
  try {
    ensureOpenclawSymlink(pluginDir, home);
  } catch (const std::exception& e) {
    emit(out.log, fmt::format("openclaw symlink: {} — truncation detection disabled", e.what()));
  }
  return !runtime.empty();
}

}  // namespace vandu::chat
