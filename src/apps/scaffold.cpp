#include "apps/scaffold.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "apps/registry.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "host/service_port.hpp"

namespace vandu::apps {

namespace {

constexpr int kFirstPort = 3082;
constexpr int kLastPort = 3099;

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

void writeScaffoldFiles(const std::string& appDir, const std::map<std::string, std::string>& files, bool adopting) {
  for (const auto& [rel, content] : files) {
    std::string target = appDir + "/" + rel;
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

bool portHeldByProcess(int port) {
  try {
    return base::runBash(fmt::format("fuser {}/tcp 2>/dev/null", port)).ok();
  } catch (const std::exception&) {
    return false;
  }
}

int findFreePort(const std::string& home, const std::function<bool(int port)>& portBusy) {
  // A stopped app's port is recorded in its unit only; it must not be handed out twice.
  auto recorded = host::recordedServicePorts(home);
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    if (recorded.count(port)) continue;
    if (!portBusy(port)) return port;
  }
  return 0;
}

int claimAppPort(const std::string& home, const std::string& name, const std::string& appDir, int port,
                 const std::function<bool(int port)>& portBusy) {
  const std::string unitDir = home + "/.config/systemd/user";
  std::optional<base::FileLock> lock;
  try {
    base::ensureDir(unitDir, 0755);
    lock.emplace(unitDir + "/.app-ports.lock");
  } catch (const std::exception&) {
    // Without the folder no unit can be written either; the unit step reports that.
  }
  if (port == 0) port = findFreePort(home, portBusy);
  if (port == 0) return 0;
  if (host::existingServicePort(home, name) != port) {
    try {
      base::atomicWrite(unitDir + "/" + name + ".service", appUnitText(name, appDir, port), 0644, {.fsync = false});
    } catch (const std::exception&) {
    }
  }
  return port;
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
