#include "apps/scaffold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "apps/app_name.hpp"
#include "apps/registry.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "caddy/caddy.hpp"
#include "host/service_port.hpp"
#include "openclaw/gateway_unit.hpp"

namespace vandu::apps {

namespace {

// The ports the automatic choice takes from.
constexpr int kFirstPort = 3082;
constexpr int kLastPort = 3099;
// The ports --port may name: none that only root may bind, none past the last.
constexpr int kLowestPort = 1024;
constexpr int kHighestPort = 65535;
// The instance's own services on fixed ports (the gateway's is read from its configuration).
constexpr int kFrontPort = 3080;
constexpr int kDashboardPort = 3081;
constexpr int kCaddyAdminPort = 2019;
constexpr int kDatabasePort = 5432;
constexpr int kBrowserPort = 9222;
// An app's tests run its server on the app's port plus this (the template's TestPort).
constexpr int kTestPortOffset = 100;

const std::vector<std::string>& tileEmoji() {
  static const std::vector<std::string> emoji = {
      "\U0001F9ED",        // compass
      "\U0001F5FA\uFE0F",  // world map
      "\U0001FAB4",        // potted plant
      "\U0001F3AF",        // direct hit
      "\U0001F4D3",        // notebook
      "\U0001F9E9",        // puzzle piece
      "\u2728",            // sparkles
      "\U0001FA84",        // magic wand
      "\U0001F9EA",        // test tube
      "\U0001F52D",        // telescope
      "\U0001F3A8",        // palette
      "\U0001FA90",        // ringed planet
  };
  return emoji;
}

}  // namespace

namespace {

// Removes the temporary files of earlier writes of `path` (".<name>.tmp-XXXXXX" beside it, regular
// files of this user), whatever their age: the caller knows that no write of it is under way.
void removeWriteLeftovers(const std::string& path) {
  const std::string folder = base::dirName(path);
  const std::string name = std::filesystem::path(path).filename().string();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view entry = e->d_name;
    const auto stem = base::temporaryStem(entry);
    if (!stem || *stem != "." + name) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    (void)::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

std::string unitFolder(const std::string& home) { return home + "/.config/systemd/user"; }

std::string claimMarkerPath(const std::string& home, const std::string& name) {
  return unitFolder(home) + "/." + name + ".service.claim";
}

}  // namespace

void writeScaffoldFiles(const std::string& appDir, const std::map<std::string, std::string>& files, bool adopting) {
  for (const auto& [rel, content] : files) {
    std::string target = appDir + "/" + rel;
    removeWriteLeftovers(target);
    if (adopting && base::entryExists(target)) continue;
    try {
      base::ensureDir(base::dirName(target), 0755);
    } catch (...) {
      wrapError("mkdir for " + rel, std::current_exception());
    }
    // The app's .env holds the database password: readable by its owner only.
    mode_t mode = rel == ".env" ? 0600 : 0644;
    try {
      base::atomicWrite(target, content, mode, {.fsync = false});
    } catch (...) {
      wrapError("write " + rel, std::current_exception());
    }
  }
}

bool alignEnvPort(const std::string& appDir, int port) {
  const std::string path = appDir + "/.env";
  const std::optional<std::string> text = base::tryReadFile(path);
  if (!text) return false;
  const std::string want = fmt::format("PORT={}", port);
  std::string out;
  bool changed = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    const std::string_view trimmed = base::trimSpace(line);
    if (trimmed.starts_with("PORT=") && trimmed != want) {
      out += want;
      changed = true;
    } else {
      out += line;
    }
    if (end < text->size()) out += '\n';
    pos = end + 1;
  }
  if (!changed) return false;
  try {
    base::atomicWrite(path, out, 0600, {.keepExistingMode = true, .fsync = false});
  } catch (...) {
    wrapError("write .env", std::current_exception());
  }
  return true;
}

std::map<int, std::string> instanceServicePorts(const std::string& home) {
  return {
      {kCaddyAdminPort, "the Caddy front's admin endpoint"},
      {openclaw::readGatewayPort(home), "the OpenClaw gateway"},
      {kFrontPort, "the Caddy front"},
      {kDashboardPort, "the dashboard server"},
      {caddy::kWebChatPort, "the web-chat plugin"},
      {kDatabasePort, "the dashboard's PostgreSQL"},
      {kBrowserPort, "the managed browser"},
  };
}

namespace {

// The ports other apps' units record (all but `name`'s own), and their test ports, each with the
// unit's name and whether it is the test port.
struct RecordedPort {
  std::string unit;
  bool test = false;
};
std::map<int, RecordedPort> otherAppsPorts(const std::string& home, const std::string& name) {
  std::map<int, RecordedPort> out;
  for (const auto& [port, unit] : host::recordedServicePortUnits(home)) {
    if (unit == name) continue;
    out.emplace(port, RecordedPort{unit, false});
    out.emplace(port + kTestPortOffset, RecordedPort{unit, true});
  }
  return out;
}

}  // namespace

int findFreePort(const std::string& home, const std::function<bool(int port)>& portBusy, const std::string& name) {
  // A stopped app's port is recorded in its unit only, and a stopped service's port nowhere but
  // here: neither may be handed out while idle. The app's test port is judged as its port is.
  const auto recorded = otherAppsPorts(home, name);
  const auto services = instanceServicePorts(home);
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    bool free = true;
    for (int p : {port, port + kTestPortOffset}) {
      if (recorded.count(p) || services.count(p) || portBusy(p)) free = false;
      if (!free) break;
    }
    if (free) return port;
  }
  return 0;
}

std::optional<base::FileLock> lockAppCreates(const std::string& home) {
  try {
    base::ensureDir(unitFolder(home), 0755);
    return base::FileLock(unitFolder(home) + "/.app-ports.lock");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void PortClaim::finish() {
  if (!marker_.valid()) return;
  // Removed while still locked: a sweep that opened it before sees it held, or finds it gone.
  (void)::unlink(markerPath_.c_str());
  marker_.reset();
}

void removeUnfinishedClaims(const std::string& home) {
  const std::string folder = unitFolder(home);
  constexpr std::string_view kSuffix = ".service.claim";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = e.path().filename().string();
    if (file.size() <= 1 + kSuffix.size() || file[0] != '.' || !file.ends_with(kSuffix)) continue;
    const std::string name = file.substr(1, file.size() - 1 - kSuffix.size());
    if (!appNameCharsOK(name)) continue;
    base::UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its create is running
    if (!base::entryExists(home + "/apps/" + name)) (void)::unlink((folder + "/" + name + ".service").c_str());
    (void)::unlink(e.path().c_str());
  }
}

namespace {

// Why `port` (and its test port) cannot be the app's, or "": `what` names the port for people,
// `advice` says what to do instead. The one allowance: a listener that is app `name` itself (a
// process of this account in the app's own service, ~/.config/systemd/user/<name>.service), which
// holds its port while it runs.
std::string portRefusal(const std::string& home, const std::string& name, int port, const std::string& what,
                        const std::string& advice,
                        const std::function<std::optional<host::TcpPortUse>(int port)>& portUse) {
  if (port < kLowestPort || port > kHighestPort) {
    return fmt::format("{} is outside {}-{}; {}", what, kLowestPort, kHighestPort, advice);
  }
  if (port + kTestPortOffset > kHighestPort) {
    return fmt::format("{}'s test port {} is outside {}-{}; {}", what, port + kTestPortOffset, kLowestPort,
                       kHighestPort, advice);
  }
  const auto services = instanceServicePorts(home);
  const auto units = otherAppsPorts(home, name);
  for (const int p : {port, port + kTestPortOffset}) {
    const std::string which = p == port ? what : fmt::format("{}'s test port {}", what, p);
    if (auto at = services.find(p); at != services.end()) {
      return fmt::format("{} is taken by {} (one of the instance's own services); {}", which, at->second, advice);
    }
    if (auto at = units.find(p); at != units.end()) {
      return fmt::format("{} is taken by app {}{} (its unit ~/.config/systemd/user/{}.service records it); {}", which,
                         base::quote(at->second.unit), at->second.test ? " for its tests" : "", at->second.unit, advice);
    }
    if (auto use = portUse(p)) {
      const bool theApp = use->listenerUid && *use->listenerUid == ::geteuid() && use->listenerService == name + ".service";
      if (theApp) continue;
      return fmt::format("{} is {}; {}", which, use->what, advice);
    }
  }
  return "";
}

}  // namespace

PortClaim claimAppPort(const std::string& home, const std::string& name, const std::string& appDir, int port,
                       const std::function<std::optional<host::TcpPortUse>(int port)>& portUse) {
  // The app's own unit names its port only while the app's folder is there; a unit whose folder
  // is gone is a leftover, and the app is made as a new one (its unit written anew). The unit's
  // port passes the checks a given one does; a port held by the app itself is the app's in
  // either case.
  if (int own = host::existingServicePort(home, name); own > 0 && base::entryExists(appDir)) {
    const std::string refusal = portRefusal(
        home, name, own, fmt::format("port {}", own),
        fmt::format("it is the port of the app's unit ~/.config/systemd/user/{}.service: set another in its "
                    "Environment=PORT= line, or remove the unit to have a free port chosen, and run `vandu app create {}` "
                    "again",
                    name, name),
        portUse);
    if (!refusal.empty()) throw Error(refusal);
    return PortClaim(own, "", base::UniqueFd(), true);
  }
  if (port != 0) {
    const std::string refusal = portRefusal(home, name, port, fmt::format("port {}", port),
                                            "choose another --port or leave it out", portUse);
    if (!refusal.empty()) throw Error(refusal);
  } else {
    port = findFreePort(home, [&portUse](int p) { return portUse(p).has_value(); }, name);
    if (port == 0) return PortClaim();
  }
  // The marker first: a create killed between the two leaves a marker without a unit, never a
  // unit no sweep can tell from a finished one.
  const std::string markerPath = claimMarkerPath(home, name);
  base::UniqueFd marker(::open(markerPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (marker.valid() && ::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) marker.reset();
  try {
    base::atomicWrite(unitFolder(home) + "/" + name + ".service", appUnitText(name, appDir, port), 0644,
                      {.fsync = false});
  } catch (const std::exception&) {
  }
  return PortClaim(port, markerPath, std::move(marker));
}

std::string appUnitText(const std::string& name, const std::string& appDir, int port) {
  return fmt::format(
      "[Unit]\nDescription={}\n\n[Service]\nWorkingDirectory={}\nExecStart=/usr/bin/node server.js\nRestart=always\n"
      "Environment=PORT={}\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n",
      name, appDir, port);
}

bool addStaticRoute(const std::string& home, const std::string& name) {
  std::string path = home + "/api-server.js";
  auto lock = base::FileLock::forFile(path);
  std::string content;
  try {
    content = base::readFile(path);
  } catch (...) {
    wrapError("cannot read api-server.js", std::current_exception());
  }
  if (content.find("'/apps/" + name + "'") != std::string::npos) return false;
  size_t at = content.rfind("app.listen");
  if (at == std::string::npos) throw Error("cannot find app.listen in api-server.js");
  std::string line = fmt::format("\napp.use('/apps/{}', express.static('/home/openclaw/apps/{}/public'));\n", name, name);
  content.insert(at, line);
  try {
    base::atomicWrite(path, content, 0644, {.keepExistingMode = true});
  } catch (...) {
    wrapError("cannot write api-server.js", std::current_exception());
  }
  return true;
}

std::string appTitle(const std::string& name) {
  std::string spaced = name;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::string out;
  size_t pos = 0;
  while (pos < spaced.size()) {
    while (pos < spaced.size() && std::isspace(static_cast<unsigned char>(spaced[pos]))) ++pos;
    size_t end = pos;
    while (end < spaced.size() && !std::isspace(static_cast<unsigned char>(spaced[end]))) ++end;
    if (end > pos) {
      std::string word = spaced.substr(pos, end - pos);
      if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      if (!out.empty()) out += ' ';
      out += word;
    }
    pos = end;
  }
  return out;
}

TileLook resolveTileCustomization(const std::string& name, const std::string& emoji, const std::string& description,
                                  const std::string& color) {
  std::uint64_t hash = 0;
  for (size_t i = 0; i < name.size();) {
    auto r = base::decodeRune(name, i);
    hash += static_cast<std::uint64_t>(r.value);
    i += r.size > 0 ? r.size : 1;
  }
  const auto& colors = AppTileColors();
  TileLook look;
  look.color = std::find(colors.begin(), colors.end(), color) != colors.end() ? color : colors[hash % colors.size()];
  look.emoji = !emoji.empty() ? emoji : tileEmoji()[hash % tileEmoji().size()];
  look.description = !description.empty() ? description : "Custom app";
  return look;
}

}  // namespace vandu::apps
