#include "host/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace vandu::host {

std::optional<std::string> userRuntimeDirFor(const char* current, uid_t uid,
                                             const std::function<bool(const std::string&)>& isDir) {
  if ((current != nullptr && *current != '\0') || uid == 0) return std::nullopt;
  std::string dir = fmt::format("/run/user/{}", uid);
  if (!isDir(dir)) return std::nullopt;
  return dir;
}

base::RunOptions userManagerOptions() {
  base::RunOptions opts;
  auto runtimeDir = userRuntimeDirFor(std::getenv("XDG_RUNTIME_DIR"), ::getuid(), [](const std::string& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  if (runtimeDir) opts.env.emplace_back("XDG_RUNTIME_DIR", *runtimeDir);
  return opts;
}

namespace {

std::vector<std::string> prefixed(std::vector<std::string> argv, const std::vector<std::string>& args) {
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

std::vector<std::string> systemctlUserArgv(const std::vector<std::string>& args) {
  return prefixed({"systemctl", "--user"}, args);
}
std::vector<std::string> systemctlSystemArgv(const std::vector<std::string>& args) {
  return prefixed({"systemctl"}, args);
}
std::vector<std::string> sudoSystemctlArgv(const std::vector<std::string>& args) {
  return prefixed({"sudo", "systemctl"}, args);
}
std::vector<std::string> journalctlUserArgv(const std::vector<std::string>& args) {
  return prefixed({"journalctl", "--user"}, args);
}

namespace {

// A word as the shell reads it back unchanged: bare when it holds only characters the shell
// takes literally, single-quoted otherwise.
std::string shellWord(const std::string& word) {
  if (word.empty()) return base::shellQuote(word);
  for (char c : word) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
    if (!plain) return base::shellQuote(word);
  }
  return word;
}

std::string shellText(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& word : argv) {
    if (!text.empty()) text += ' ';
    text += shellWord(word);
  }
  return text;
}

}  // namespace

std::string systemctlUserShell(const std::vector<std::string>& args) { return shellText(systemctlUserArgv(args)); }
std::string systemctlSystemShell(const std::vector<std::string>& args) { return shellText(systemctlSystemArgv(args)); }
std::string sudoSystemctlShell(const std::vector<std::string>& args) { return shellText(sudoSystemctlArgv(args)); }
std::string journalctlUserShell(const std::vector<std::string>& args) { return shellText(journalctlUserArgv(args)); }
std::string journalctlSystemShell(const std::vector<std::string>& args) {
  return shellText(prefixed({"journalctl"}, args));
}

base::RunResult systemctlUser(const std::vector<std::string>& args, const base::RunOptions& opts) {
  return base::run(systemctlUserArgv(args), opts);
}
base::RunResult systemctlSystem(const std::vector<std::string>& args, const base::RunOptions& opts) {
  return base::run(systemctlSystemArgv(args), opts);
}
base::RunResult sudoSystemctl(const std::vector<std::string>& args, const base::RunOptions& opts) {
  return base::run(sudoSystemctlArgv(args), opts);
}
base::RunResult journalctlUser(const std::vector<std::string>& args, const base::RunOptions& opts) {
  return base::run(journalctlUserArgv(args), opts);
}

void systemctlUserCmd(const std::vector<std::string>& args, const WarnFunc& warnFn) {
  base::RunOptions opts = userManagerOptions();
  opts.combineOutput = true;

  base::RunOutcome r = base::runOutcome(systemctlUserArgv(args), opts);
  if (r.ok) return;
  const std::string& failure = r.failure;
  const std::string& output = r.output;

  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  std::string message =
      fmt::format("systemctl --user {} failed: {} — {}", joined, failure, base::trimSpace(output));
  if (warnFn) warnFn(message);
  else warn(message);
}

std::string unitEnvironmentLine(const std::string& name, const std::string& value) {
  bool plain = true;
  for (unsigned char c : name + value) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '%') plain = false;
  }
  if (plain) return "Environment=" + name + "=" + value;
  std::string out = "Environment=\"";
  for (unsigned char c : name + "=" + value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < ' ' || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string systemctlActiveState(const std::string& unit) {
  auto r = base::runIgnoringFailure(systemctlUserArgv({"is-active", unit}), userManagerOptions());
  return r ? std::string(base::trimSpace(r->out)) : std::string();
}

JournalOutput journalLines(const std::string& unit, const std::string& since, int lines) {
  std::vector<std::string> argv = journalctlUserArgv({"-u", unit, "--no-pager", "-n", std::to_string(lines)});
  if (!since.empty()) {
    argv.push_back("--since");
    argv.push_back(since);
  }
  base::RunOptions opts = userManagerOptions();
  opts.combineOutput = true;
  base::RunOutcome r = base::runOutcome(argv, opts);
  return JournalOutput{std::move(r.output), std::move(r.failure)};
}

namespace {

// The logical lines of a unit or environment file: a backslash before the line break joins the
// next line to it (with a blank in a unit file, as systemd does).
std::vector<std::string> logicalLines(const std::string& text, bool unitFile) {
  std::vector<std::string> out;
  std::string line;
  bool joining = false;
  for (std::string raw : base::splitLines(text)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string_view t = base::trimSpace(raw);
    // A comment inside a continued line is dropped, as systemd does.
    if (joining && (t.starts_with("#") || t.starts_with(";"))) continue;
    if (!t.empty() && t.back() == '\\') {
      line += std::string(t.substr(0, t.size() - 1)) + (unitFile ? " " : "");
      joining = true;
      continue;
    }
    line += std::string(t);
    out.push_back(std::move(line));
    line.clear();
    joining = false;
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// The value with the unit file's specifiers replaced ("%%", "%h"); nothing for another one.
std::optional<std::string> unitSpecifiers(std::string_view v, const std::string& home) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 1 >= v.size()) return std::nullopt;
    const char c = v[++i];
    if (c == '%') out += '%';
    else if (c == 'h') out += home;
    else return std::nullopt;
  }
  return out;
}

// The words of an Environment= value: blanks between words, double or single quotes anywhere in
// a word, C escapes ("\n", "\t", "\\", "\"", "\x41" …).
std::optional<std::vector<std::string>> unitWords(std::string_view v) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!quote && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (!quote && (c == '"' || c == '\'')) {
      quote = c;
      continue;
    }
    if (quote && c == quote) {
      quote = 0;
      continue;
    }
    if (c == '\\') {
      if (++i >= v.size()) return std::nullopt;
      const char e = v[i];
      switch (e) {
        case 'n': word += '\n'; break;
        case 't': word += '\t'; break;
        case 'r': word += '\r'; break;
        case 'a': word += '\a'; break;
        case 'b': word += '\b'; break;
        case 'f': word += '\f'; break;
        case 'v': word += '\v'; break;
        case 's': word += ' '; break;
        case 'x': {
          if (i + 2 >= v.size()) return std::nullopt;
          const std::string hex(v.substr(i + 1, 2));
          if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
          word += static_cast<char>(std::stoi(hex, nullptr, 16));
          i += 2;
          break;
        }
        default:
          if (e == '\\' || e == '"' || e == '\'' || e == ' ') word += e;
          else return std::nullopt;  // an escape not read here
      }
      continue;
    }
    word += c;
  }
  if (quote) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The assignments of an environment file ("KEY=VALUE" lines; "#" and ";" comments; a value in
// double quotes with backslash escapes, in single quotes as written, or bare with a backslash
// escaping the next character and trailing blanks dropped). Nothing when a line is none of these.
std::optional<std::map<std::string, std::string>> environmentFileValues(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : logicalLines(text, false)) {
    const std::string_view t = base::trimSpace(line);
    if (t.empty() || t.starts_with("#") || t.starts_with(";")) continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key(base::trimSpace(t.substr(0, eq)));
    std::string_view v = base::trimSpace(t.substr(eq + 1));
    std::string value;
    if (v.starts_with("\"") && v.size() >= 2 && v.ends_with("\"")) {
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\`$").find(v[i + 1]) != std::string_view::npos) ++i;
        value += v[i];
      }
    } else if (v.starts_with("'") && v.size() >= 2 && v.ends_with("'")) {
      value = std::string(v.substr(1, v.size() - 2));
    } else {
      if (v.find_first_of("\"'") != std::string_view::npos) return std::nullopt;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
    }
    if (key.empty()) return std::nullopt;
    out[key] = value;
  }
  return out;
}

}  // namespace

std::vector<std::string> systemUnitDirs() {
  return {"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"};
}

std::vector<std::string> userUnitDirs(const std::string& home) {
  return {home + "/.config/systemd/user", "/etc/systemd/user", "/usr/lib/systemd/user", "/lib/systemd/user"};
}

UnitEnvironment unitFileEnvironment(const std::vector<std::string>& unitDirs, const std::string& unit,
                                    const std::string& home) {
  UnitEnvironment env;
  std::vector<std::string> files;
  for (const std::string& dir : unitDirs) {
    if (base::pathExists(dir + "/" + unit)) {
      files.push_back(dir + "/" + unit);
      break;
    }
  }
  if (files.empty()) return env;
  env.found = true;
  // Drop-ins by name; a name in a folder of higher precedence hides the same name further down.
  std::map<std::string, std::string> dropIns;
  for (auto dir = unitDirs.rbegin(); dir != unitDirs.rend(); ++dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(*dir + "/" + unit + ".d", ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".conf")) dropIns[name] = e.path().string();
    }
  }
  for (const auto& [name, path] : dropIns) files.push_back(path);

  std::map<std::string, std::string> assigned;
  std::vector<std::pair<std::string, bool>> envFiles;  // path, missing allowed
  for (const std::string& file : files) {
    const std::optional<std::string> text = base::tryReadFile(file);
    if (!text) {
      env.complete = false;
      continue;
    }
    bool service = false;
    for (const std::string& line : logicalLines(*text, true)) {
      if (line.empty() || line.starts_with("#") || line.starts_with(";")) continue;
      if (line.starts_with("[")) {
        service = line == "[Service]";
        continue;
      }
      if (!service) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key(base::trimSpace(std::string_view(line).substr(0, eq)));
      const std::string_view raw = base::trimSpace(std::string_view(line).substr(eq + 1));
      if (key == "Environment") {
        if (raw.empty()) {
          assigned.clear();
          continue;
        }
        const std::optional<std::string> value = unitSpecifiers(raw, home);
        const std::optional<std::vector<std::string>> words = value ? unitWords(*value) : std::nullopt;
        if (!words) {
          env.complete = false;
          continue;
        }
        for (const std::string& w : *words) {
          const std::size_t at = w.find('=');
          if (at == std::string::npos || at == 0) continue;
          assigned[w.substr(0, at)] = w.substr(at + 1);
        }
      } else if (key == "EnvironmentFile") {
        if (raw.empty()) {
          envFiles.clear();
          continue;
        }
        std::string_view path = raw;
        const bool optional = path.starts_with("-");
        if (optional) path.remove_prefix(1);
        const std::optional<std::string> expanded = unitSpecifiers(path, home);
        if (!expanded) {
          env.complete = false;
          continue;
        }
        envFiles.emplace_back(*expanded, optional);
      }
    }
  }
  env.values = std::move(assigned);
  for (const auto& [path, optional] : envFiles) {
    int err = 0;
    std::optional<std::string> text;
    try {
      text = base::readFile(path, &err);
    } catch (const std::exception&) {
    }
    if (!text) {
      // A missing file the unit allows is skipped; any other failure leaves the values unknown.
      if (!(optional && err == ENOENT)) env.complete = false;
      continue;
    }
    const auto values = environmentFileValues(*text);
    if (!values) {
      env.complete = false;
      continue;
    }
    for (const auto& [k, v] : *values) env.values[k] = v;
  }
  return env;
}

}  // namespace vandu::host
