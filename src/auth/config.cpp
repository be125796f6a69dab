/*
 * Reads and writes the YAML file of profiles and settles which profile is in force. decodeConfig
 * and encodeConfig convert between text and Config; keys the decoder does not know are skipped, so
 * they are gone after the next save. LoadConfig and SaveConfig tie these to the file, and
 * UpdateConfig puts load, change and save under one file lock. SaveConfig takes no lock itself, so
 * a change based on the stored content belongs in UpdateConfig. A process-wide override name,
 * guarded by a mutex, takes precedence over the name in the file.
 */
#include "auth/config.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <mutex>

#include "auth/paths.hpp"
#include "base/fs.hpp"

namespace vandu::auth {

namespace {

// Kept on the heap and never destroyed: background threads may still read it while the process
// exits.
std::mutex& overrideMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Hold overrideMu for as long as the returned reference is in use; nothing here locks it.
std::string& overrideName() {
  static std::string* s = new std::string;
  return *s;
}

// --- decoding ---------------------------------------------------------------------------------

std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "a value";
  }
}

[[noreturn]] void badType(const YAML::Node& n, const std::string& what) {
  std::string where;
  if (n.Mark().line >= 0) where = fmt::format("line {}: ", n.Mark().line + 1);
  throw Error(fmt::format("invalid config: {}cannot use {} as {}", where, kindName(n), what));
}

// A missing or null value reads as "", so "api-key:" with nothing after it is accepted. Scalars
// keep their written text without conversion: 007 stays "007". Lists and mappings throw.
std::string scalarText(const YAML::Node& n, const std::string& what) {
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) badType(n, what);
  return n.Scalar();
}

Profile decodeProfile(const YAML::Node& n) {
  Profile p;
  if (!n || n.IsNull()) return p;
  if (!n.IsMap()) badType(n, "a profile");
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    if (key == "api-url") p.APIURL = scalarText(kv.second, "api-url text");
    else if (key == "api-key") p.APIKey = scalarText(kv.second, "api-key text");
    else if (key == "telegram-token") p.TelegramToken = scalarText(kv.second, "telegram-token text");
  }
  return p;
}

// --- encoding ---------------------------------------------------------------------------------

// True when a plain scalar with this text would be read back as something other than a string
// (null, boolean, number, including the YAML 1.1 forms).
bool resolvesToNonString(const std::string& s) {
  static const RE2* special = new RE2(
      "^(?:~|null|Null|NULL|true|True|TRUE|false|False|FALSE|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|"
      "ON|off|Off|OFF|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$");
  // Covers forms such as 1_000, 0x1F, 1e5 and the base-60 12:30. Matching too much does no harm,
  // since a quoted string reads back the same. Matching too little could let another YAML reader
  // turn a digits-only key into a number.
  static const RE2* number = new RE2(
      "^(?:[-+]?[0-9][0-9_]*|[-+]?0b[01_]+|[-+]?0o?[0-7_]+|[-+]?0x[0-9a-fA-F_]+|"
      "[-+]?(?:\\.[0-9_]+|[0-9][0-9_]*(?:\\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\\.[0-9_]*)?)$");
  return RE2::FullMatch(s, *special) || RE2::FullMatch(s, *number);
}

// Errs towards quoting. Empty text would read back as null, ": " or a final colon would start a
// mapping, " #" would start a comment, and outer spaces would be trimmed. A colon inside a word,
// as in "ab:cd", is fine.
bool canBePlain(const std::string& s) {
  if (s.empty() || resolvesToNonString(s)) return false;
  const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // be taken for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string doubleQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        // Control bytes without a short form become two hex digits, so byte 27 is written \x1B.
        // Bytes from 0x80 up are copied unchanged, which leaves UTF-8 text intact.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string scalar(const std::string& s) { return canBePlain(s) ? s : doubleQuoted(s); }

}  // namespace

// An empty name removes the override, because ResolvedProfileName treats empty as not set.
void SetOverrideProfile(const std::string& name) {
  std::lock_guard<std::mutex> lock(overrideMu());
  overrideName() = name;
}

std::string OverrideProfile() {
  std::lock_guard<std::mutex> lock(overrideMu());
  // The copy is made before the lock is released, so the caller's string is independent of later
  // changes.
  return overrideName();
}

// The override comes first, then the file's current profile, then "default". The name is not
// checked against Profiles, so it may name a profile that does not exist.
std::string Config::ResolvedProfileName() const {
  std::string forced = OverrideProfile();
  if (!forced.empty()) return forced;
  if (!CurrentProfileName.empty()) return CurrentProfileName;
  return "default";
}

// Returns null when the resolved name has no entry. Otherwise the pointer leads into this Config
// and must not outlive it.
const Profile* Config::CurrentProfile() const {
  auto it = Profiles.find(ResolvedProfileName());
  return it == Profiles.end() ? nullptr : &it->second;
}

std::string configPath() {
  auto dir = configDir();
  return dir ? *dir + "/config.yaml" : "";
}

Config decodeConfig(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw Error(std::string("invalid config: ") + e.what());
  }
  Config cfg;
  // Empty text is a valid, empty configuration, not an error.
  if (!root || root.IsNull()) return cfg;
  if (!root.IsMap()) badType(root, "the configuration (a mapping)");
  try {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      if (key == "current-profile") {
        cfg.CurrentProfileName = scalarText(kv.second, "current-profile text");
      } else if (key == "profiles") {
        const YAML::Node& ps = kv.second;
        // A bare "profiles:" is null in YAML and counts as no profiles.
        if (!ps || ps.IsNull()) continue;
        if (!ps.IsMap()) badType(ps, "the profiles (a mapping)");
        for (const auto& p : ps) {
          // A profile without a body becomes an empty Profile, and a null name is stored under "".
          cfg.Profiles[scalarText(p.first, "a profile name")] = decodeProfile(p.second);
        }
      }
    }
  } catch (const YAML::Exception& e) {
    throw Error(std::string("invalid config: ") + e.what());
  }
  return cfg;
}

std::string encodeConfig(const Config& cfg) {
  std::string out = "current-profile: " + scalar(cfg.CurrentProfileName) + "\n";
  // The explicit {} keeps the value a mapping; a bare "profiles:" would be null.
  if (cfg.Profiles.empty()) return out + "profiles: {}\n";
  out += "profiles:\n";
  for (const auto& [name, p] : cfg.Profiles) {
    out += "    " + scalar(name) + ":\n";
    out += "        api-url: " + scalar(p.APIURL) + "\n";
    out += "        api-key: " + scalar(p.APIKey) + "\n";
    // The token line is left out when empty, while an empty api-url or api-key is written as "".
    // Both forms decode to empty text.
    if (!p.TelegramToken.empty()) out += "        telegram-token: " + scalar(p.TelegramToken) + "\n";
  }
  return out;
}

Config LoadConfig() {
  const std::string path = configPath();
  if (path.empty()) throw Error("cannot determine config path");
  std::string text;
  int err = 0;
  try {
    text = base::readFile(path, &err);
  } catch (const Error& e) {
    // Just a missing file becomes ConfigNotFound, which UpdateConfig answers with a fresh Config.
    // Other failures, such as denied access, pass on unchanged so that an existing file is not
    // mistaken for an absent one.
    if (err == ENOENT) throw ConfigNotFound(e.what());
    throw;
  }
  return decodeConfig(text);
}

void SaveConfig(const Config& cfg) {
  const std::string path = configPath();
  if (path.empty()) throw Error("cannot determine config path");
  base::makeDirs(base::dirName(path), 0700);
  // The file holds keys: 0600, or an existing stricter mode; never anything looser.
  mode_t mode = 0600;
  struct stat st {};
  // An existing 0644 becomes 0600 and 0400 stays 0400. If stat fails, as for a new file, 0600
  // stands.
  if (::stat(path.c_str(), &st) == 0) mode = (st.st_mode & 07777) & 0600;
  base::atomicWrite(path, encodeConfig(cfg), mode);
}

void UpdateConfig(const std::function<void(Config&)>& change, const std::string& defaultCurrent) {
  const std::string path = configPath();
  if (path.empty()) throw Error("cannot determine config path");
  base::makeDirs(base::dirName(path), 0700);
  // Taken before the load and held until the function returns, so two UpdateConfig calls cannot
  // both start from the same old content and lose one change.
  base::FileLock lock = base::FileLock::forFile(path);
  Config cfg;
  try {
    cfg = LoadConfig();
  } catch (const ConfigNotFound&) {
    cfg = Config{};
    // defaultCurrent applies just when the file is missing; an existing file that is empty or
    // names no current profile keeps its empty name.
    cfg.CurrentProfileName = defaultCurrent;
  } catch (const Error& e) {
    // Throwing before the save keeps a damaged file from being replaced by an empty configuration.
    // The original exception travels along as the cause.
    throw Error(fmt::format("{} was left unchanged because it cannot be read: {}", path, e.what()),
                std::current_exception());
  }
  // If the callback throws, nothing is saved. It should not call UpdateConfig itself, since the
  // lock is still held.
  change(cfg);
  SaveConfig(cfg);
}

}  // namespace vandu::auth
