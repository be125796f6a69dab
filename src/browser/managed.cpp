// The shared browser: started once with a DevTools port, recorded in managed.json so that later
// processes can report on it and stop it, and ended by a watchdog shell after its time-to-live
// even when the tool that started it is long gone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "browser/internal.hpp"

namespace vandu::browser {

// These strings are the keys of managed.json, used for writing and reading alike, so renaming one
// cuts off records already on disk.
VANDU_JSON_RECORD(ManagedState, field(&ManagedState::PID, "pid"), field(&ManagedState::WatchdogPID, "watchdog_pid"),
                  field(&ManagedState::Port, "port"), field(&ManagedState::WSEndpoint, "ws_endpoint"),
                  field(&ManagedState::BrowserBin, "browser_bin"),
                  field(&ManagedState::UserDataDir, "user_data_dir"),
                  field(&ManagedState::StartedAt, "started_at_unix"),
                  field(&ManagedState::TTLSeconds, "ttl_seconds"))
VANDU_JSON_CODEC(ManagedState)

namespace {

// Wall-clock time, because StartedAt is read back by other processes, possibly after a reboot,
// where a steady clock's value would mean nothing.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Signal 0 only tests whether the process can be signalled. The check for a positive pid matters
// because kill takes 0 and negative numbers as process groups.
bool pidAlive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The profile scan covers a browser whose recorded process is gone while others on the same
// profile still run.
bool alive(const ManagedState& st) { return pidAlive(st.PID) || !pidsForUserDataDir(st.UserDataDir).empty(); }

// The browser keeps its singleton socket in a folder of its own under the temporary folder
// ("org.chromium.Chromium.XXXXXX"), linked from the profile as SingletonSocket, and leaves it
// behind when it is killed. Removes that folder once no browser of the profile runs any more.
void removeSingletonSocketDir(const std::string& profile) {
  std::error_code ec;
  std::filesystem::path socket = std::filesystem::read_symlink(profile + "/SingletonSocket", ec);
  if (ec) return;
  std::filesystem::path dir = socket.parent_path();
  struct stat st {};
  // The path comes from a link in the profile, so before anything is deleted it must have the
  // expected name, be a real folder (lstat does not follow a link) and belong to this user. A link
  // to /tmp/org.chromium.Chromium.Ab12Cd/SingletonSocket leads to removing
  // /tmp/org.chromium.Chromium.Ab12Cd.
  if (dir.filename().string().rfind("org.chromium.Chromium.", 0) != 0 || ::lstat(dir.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// Zero stands both for no time limit and for one that has run out. Started at 1000 with a limit of
// 600, it gives 150 at time 1450 and 0 at 1700.
std::chrono::seconds ManagedState::RemainingTTL() const {
  if (TTLSeconds <= 0) return std::chrono::seconds(0);
  std::int64_t left = StartedAt + TTLSeconds - unixNow();
  return std::chrono::seconds(left < 0 ? 0 : left);
}

std::string statePath() { return CacheDir() + "/managed.json"; }

std::string encodeState(const ManagedState& st) { return base::toJSONText(st, base::JsonStyle{.indent = true}); }

// A missing, unparsable or non-object file counts as no record, so Start launches a browser, and
// Status and Stop find nothing to act on.
std::optional<ManagedState> readState() {
  auto text = base::tryReadFile(statePath());
  if (!text) return std::nullopt;
  try {
    auto doc = base::parseJSON(*text);
    if (!doc.is_object()) return std::nullopt;
    return base::decodeJSON<ManagedState>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeState(const ManagedState& st) {
  base::ensureDir(CacheDir(), 0755);
  base::atomicWrite(statePath(), encodeState(st), 0600);
}

bool commandLineNamesProfile(std::string_view cmdline, std::string_view dir) {
  if (dir.empty()) return false;
  const std::string word = "--user-data-dir=" + std::string(dir);
  std::size_t from = 0;
  while (from < cmdline.size()) {
    std::size_t end = cmdline.find('\0', from);
    if (end == std::string_view::npos) end = cmdline.size();
    const std::string_view arg = cmdline.substr(from, end - from);
    from = end + 1;
    if (arg == word) return true;
    // A helper's rewritten title: the word between blanks, or at the title's end.
    for (std::size_t at = arg.find(" " + word); at != std::string_view::npos; at = arg.find(" " + word, at + 1)) {
      // Looks at the character behind the match, so that the profile /a/p is not found in a title
      // naming /a/p2; the search then resumes one character further on.
      const std::size_t after = at + 1 + word.size();
      if (after == arg.size() || arg[after] == ' ') return true;
    }
  }
  return false;
}

// The folder /home/u/.cache/p gives (^| )--user-data-dir=/home/u/\.cache/p( |$). Blanks serve as
// borders because pkill -f sees the arguments joined by blanks.
std::string profileProcessPattern(std::string_view dir) {
  std::string escaped;
  for (char c : dir) {
    if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return "(^| )--user-data-dir=" + escaped + "( |$)";
}

std::vector<int> pidsForUserDataDir(const std::string& dir) {
  if (dir.empty()) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return {};
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  std::vector<int> pids;
  while (const dirent* e = ::readdir(proc.get())) {
    const std::string_view name = e->d_name;
    // /proc also holds entries such as "self" and "meminfo"; the folders of processes have names
    // made of digits.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    int pid = 0;
    try {
      pid = std::stoi(std::string(name));
    } catch (const std::exception&) {
      continue;
    }
    if (pid <= 0 || pid == self) continue;
    // Only this user's processes: the browsers of its own runs.
    struct stat st {};
    const std::string base = "/proc/" + std::string(name);
    // A process may end at any point of the scan; a failed stat or read just skips it.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    auto cmdline = base::tryReadFile(base + "/cmdline");
    if (cmdline && commandLineNamesProfile(*cmdline, dir)) pids.push_back(pid);
  }
  return pids;
}

// Signals what one scan finds; a process started after it is missed, so Stop scans anew for its
// second signal.
void killByUserDataDir(const std::string& dir, int sig) {
  for (int pid : pidsForUserDataDir(dir)) ::kill(pid, sig);
}

// Polls about every 150 ms, each request taking up to a second, so the wait can overrun `limit` a
// little. On expiry the last exception is rethrown; "timeout" is thrown when the requests raised
// none.
std::string waitForWSEndpoint(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string url = fmt::format("http://127.0.0.1:{}/json/version", port);
  std::exception_ptr lastErr;
  while (std::chrono::steady_clock::now() < end) {
    try {
      auto resp = base::httpGet(url, {.timeout = std::chrono::seconds(1)});
      if (auto doc = base::tryParseJSON(resp.body); doc && doc->is_object()) {
        auto ws = doc->value("webSocketDebuggerUrl", nlohmann::json());
        if (ws.is_string() && !ws.get<std::string>().empty()) return ws.get<std::string>();
      }
    } catch (...) {
      lastErr = std::current_exception();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (lastErr) std::rethrow_exception(lastErr);
  throw Error("timeout");
}

// A browser that is already running is returned as it is, and the port and time-to-live asked for
// are then ignored. Otherwise the record is written last, once the endpoint answers and the
// watchdog has been tried.
ManagedState Start(const Context& ctx, int port, int ttlSeconds, const Logger& log) {
  auto say = [&](const std::string& m) {
    if (log) log(m);
  };
  if (auto st = readState(); st && alive(*st)) {
    say(fmt::format("managed browser already running (pid {}, port {})", st->PID, st->Port));
    return *st;
  }
  std::string bin = Ensure(ctx, log);
  std::string profile = CacheDir() + "/managed-profile";
  try {
    base::ensureDir(profile, 0755);
  } catch (...) {
    wrapError("create managed profile dir", std::current_exception());
  }
  removeSingletonSocketDir(profile);  // of a browser that its time-to-live ended
  // Each start empties the log. If it cannot be opened, the browser is launched without it.
  base::UniqueFd logFd(::open((CacheDir() + "/managed.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  pid_t pid = 0;
  try {
    pid = base::spawnProcess({.argv = {bin, "--headless=new", "--no-sandbox", "--disable-gpu",
                                       "--disable-dev-shm-usage", "--hide-scrollbars",
                                       fmt::format("--remote-debugging-port={}", port),
                                       "--remote-debugging-address=127.0.0.1", "--user-data-dir=" + profile},
                              .newSession = true,
                              .outFd = logFd.valid() ? logFd.get() : -1});
  } catch (...) {
    wrapError("launch managed chromium", std::current_exception());
  }
  logFd.reset();
  // An unreaped child would still answer signal 0 after its end, and pidAlive would take it for
  // running.
  base::reapInBackground(pid);

  ManagedState st;
  try {
    st.WSEndpoint = waitForWSEndpoint(port, std::chrono::seconds(10));
  } catch (...) {
    // No record exists yet through which Stop could find this browser, so it is ended here.
    killByUserDataDir(profile, SIGKILL);
    ::kill(-pid, SIGKILL);
    wrapError("managed chromium did not expose a debugging endpoint", std::current_exception());
  }

  if (ttlSeconds > 0) {
    // The processes that name this profile exactly, as pidsForUserDataDir finds them: a folder
    // whose path holds "|" or "." never reaches an unrelated process.
    std::string q = base::shellQuote(profileProcessPattern(profile));
    const unsigned uid = ::geteuid();
    // For a limit of 600 the shell sleeps 600 seconds, sends TERM, and sends KILL two seconds
    // later. It does not match its own pattern, since in its command line the switch follows a ")"
    // and not a blank. It leaves managed.json in place; a later Status removes it.
    std::string script = fmt::format("sleep {}; pkill -TERM -u {} -f -- {} 2>/dev/null; sleep 2; pkill -KILL -u {} -f -- {} 2>/dev/null",
                                     ttlSeconds, uid, q, uid, q);
    try {
      st.WatchdogPID = base::spawnProcess({.argv = {"/bin/sh", "-c", script}, .newSession = true});
      base::reapInBackground(st.WatchdogPID);
    } catch (const std::exception&) {
      // The browser stays up without a watchdog; Stop sends nothing to pid 0.
      st.WatchdogPID = 0;
    }
  }
  st.PID = pid;
  st.Port = port;
  st.BrowserBin = bin;
  st.UserDataDir = profile;
  st.StartedAt = unixNow();
  st.TTLSeconds = ttlSeconds;
  try {
    writeState(st);
  } catch (...) {
    wrapError("persist managed state", std::current_exception());
  }
  say(fmt::format("started managed chromium (pid {}, port {}, ttl {}s)", pid, port, ttlSeconds));
  return st;
}

// A record whose browser has ended is returned once more with false while its file is removed, so
// the next call finds none.
StatusResult Status() {
  auto st = readState();
  if (!st) return {};
  if (alive(*st)) return {st, true};
  removeSingletonSocketDir(st->UserDataDir);
  ::unlink(statePath().c_str());
  return {st, false};
}

bool Stop(const Logger& log) {
  auto st = readState();
  if (!st) return false;
  bool wasAlive = alive(*st);
  if (wasAlive) {
    // The negative pid addresses the process group that the browser leads through newSession; the
    // profile scan then reaches processes outside that group.
    if (st->PID > 0) ::kill(-st->PID, SIGTERM);
    killByUserDataDir(st->UserDataDir, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (st->PID > 0) ::kill(-st->PID, SIGKILL);
    killByUserDataDir(st->UserDataDir, SIGKILL);
    // The socket folder is left alone while a process on the profile is still listed.
    if (pidsForUserDataDir(st->UserDataDir).empty()) removeSingletonSocketDir(st->UserDataDir);
    if (log) log(fmt::format("stopped managed chromium (pid {})", st->PID));
  }
  // Done even if the browser was already gone: a watchdog left running would end a later browser
  // on the same profile. The group kill takes its `sleep` along.
  if (pidAlive(st->WatchdogPID)) ::kill(-st->WatchdogPID, SIGKILL);
  ::unlink(statePath().c_str());
  return wasAlive;
}

}  // namespace vandu::browser
