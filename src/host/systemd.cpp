#include "host/systemd.hpp"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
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

// ---- A service's environment, read as systemd 252 gives it ----------------------------------------
//
// Where a manager answers, it is asked (`systemctl show`, `show-environment`, the main process's
// /proc/<pid>/environ); what it does not say (the environment files' contents) and the units of a
// manager that does not answer are read here with systemd's own rules: config_parse's joining of
// lines, extract_first_word's words and escapes, the specifiers, path checks and globs of
// EnvironmentFile=, and the environment-file parser of env-file.c.

namespace {

constexpr std::string_view kWhitespace = " \t\n\r";

// The pieces of `s` between the separators.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One C escape after a backslash (cunescape_one): how many characters it takes, with its value
// appended to `out`; 0 for an escape systemd refuses (unknown, a NUL, a code point out of range).
std::size_t cunescapeOne(std::string_view p, std::string& out) {
  if (p.empty()) return 0;
  switch (p[0]) {
    case 'a': out += '\a'; return 1;
    case 'b': out += '\b'; return 1;
    case 'f': out += '\f'; return 1;
    case 'n': out += '\n'; return 1;
    case 'r': out += '\r'; return 1;
    case 't': out += '\t'; return 1;
    case 'v': out += '\v'; return 1;
    case '\\': out += '\\'; return 1;
    case '"': out += '"'; return 1;
    case '\'': out += '\''; return 1;
    case 's': out += ' '; return 1;
    case 'x': {
      if (p.size() < 3 || hexDigit(p[1]) < 0 || hexDigit(p[2]) < 0) return 0;
      const int v = hexDigit(p[1]) * 16 + hexDigit(p[2]);
      if (v == 0) return 0;
      out += static_cast<char>(v);
      return 3;
    }
    case 'u':
    case 'U': {
      const std::size_t digits = p[0] == 'u' ? 4 : 8;
      if (p.size() < digits + 1) return 0;
      std::uint32_t cp = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        const int d = hexDigit(p[k]);
        if (d < 0) return 0;
        cp = cp * 16 + static_cast<std::uint32_t>(d);
      }
      if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return 0;
      base::appendRune(out, static_cast<char32_t>(cp));
      return digits + 1;
    }
    default:
      break;
  }
  if (p[0] >= '0' && p[0] <= '7') {
    if (p.size() < 3 || p[1] < '0' || p[1] > '7' || p[2] < '0' || p[2] > '7') return 0;
    const int v = (p[0] - '0') * 64 + (p[1] - '0') * 8 + (p[2] - '0');
    if (v == 0 || v > 255) return 0;
    out += static_cast<char>(v);
    return 3;
  }
  return 0;
}

// The words of a setting's value as extract_first_word gives them with quotes taken away and C
// escapes read (EXTRACT_UNQUOTE | EXTRACT_CUNESCAPE): blanks between words, a quoted stretch
// anywhere in a word, escapes inside quotes too. `ok` is false where systemd stops with an error
// (an unknown escape, a backslash or quote left open); the words before it stand.
std::vector<std::string> extractWords(std::string_view v, bool* ok) {
  std::vector<std::string> words;
  *ok = true;
  std::size_t i = 0;
  while (true) {
    while (i < v.size() && kWhitespace.find(v[i]) != std::string_view::npos) ++i;
    if (i >= v.size()) return words;
    std::string word;
    char quote = 0;
    while (true) {
      if (i >= v.size()) {
        if (quote) {
          *ok = false;
          return words;
        }
        break;
      }
      const char c = v[i];
      if (c == '\\') {
        const std::size_t n = cunescapeOne(v.substr(i + 1), word);
        if (n == 0) {
          *ok = false;
          return words;
        }
        i += 1 + n;
        continue;
      }
      if (quote) {
        if (c == quote) quote = 0;
        else word += c;
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        ++i;
        continue;
      }
      if (kWhitespace.find(c) != std::string_view::npos) break;
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
}

bool envNameValid(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "NAME=value" with a valid name and a value in UTF-8 (env_assignment_is_valid).
bool envAssignmentValid(std::string_view a) {
  const std::size_t eq = a.find('=');
  return eq != std::string_view::npos && envNameValid(a.substr(0, eq)) && base::validUTF8(a.substr(eq + 1));
}

// The lines of a file as read_line cuts them: at "\n", "\r\n", "\r" or a NUL.
std::vector<std::string> physicalLines(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '\0') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(std::move(line));
      line.clear();
      continue;
    }
    line += c;
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// The logical lines of a unit file as config_parse joins them: a line whose first non-blank is
// "#" or ";" is dropped, also inside a continued line; a line that ends in an unescaped
// backslash goes on with the next line, the backslash made a blank and nothing trimmed.
std::vector<std::string> unitFileLines(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> continuation;
  bool bomSeen = false;
  for (std::string buf : physicalLines(text)) {
    const std::size_t first = buf.find_first_not_of(kWhitespace);
    if (first != std::string::npos && (buf[first] == '#' || buf[first] == ';')) continue;
    if (!bomSeen && buf.starts_with("\xEF\xBB\xBF")) {
      buf.erase(0, 3);
      bomSeen = true;
    }
    std::string p = continuation ? *continuation + buf : buf;
    bool escaped = false;
    for (char c : p) escaped = !escaped && c == '\\';
    if (escaped) {
      p.back() = ' ';
      continuation = std::move(p);
      continue;
    }
    out.push_back(std::move(p));
    continuation.reset();
  }
  if (continuation) out.push_back(std::move(*continuation));
  return out;
}

// What the specifiers of a unit resolve to (those read here; another makes the value unknown).
struct Specifiers {
  std::string unit;  // "caddy.service"
  bool system = false;
  std::string home;
};

std::optional<std::string> resolveSpecifiers(std::string_view v, const Specifiers& s) {
  const uid_t uid = s.system ? 0 : ::getuid();
  std::string user = "root";
  if (!s.system) {
    const passwd* pw = ::getpwuid(uid);
    user = pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
  }
  const std::string prefix = s.unit.substr(0, s.unit.rfind('.'));
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 1 >= v.size()) {
      out += '%';  // a last "%" stays as written
      break;
    }
    switch (v[++i]) {
      case '%': out += '%'; break;
      case 'h': out += s.system ? "/root" : s.home; break;
      case 'n': out += s.unit; break;
      case 'N':
      case 'p': out += prefix.substr(0, v[i] == 'p' ? prefix.find('@') : std::string::npos); break;
      case 'u':
        if (user.empty()) return std::nullopt;
        out += user;
        break;
      case 'U': out += std::to_string(uid); break;
      case 't': out += s.system ? std::string("/run") : fmt::format("/run/user/{}", uid); break;
      case 'E': out += s.system ? "/etc" : s.home + "/.config"; break;
      case 'S': out += s.system ? "/var/lib" : s.home + "/.local/state"; break;
      case 'C': out += s.system ? "/var/cache" : s.home + "/.cache"; break;
      case 'L': out += s.system ? "/var/log" : s.home + "/.local/state/log"; break;
      case 'T': out += "/tmp"; break;
      case 'V': out += "/var/tmp"; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The settings of a service's unit file and drop-ins that make its environment, in the order
// systemd applies them.
struct UnitSettings {
  bool complete = true;
  std::vector<std::string> environment;          // "NAME=value"
  std::vector<std::string> environmentFiles;     // paths, "-" before one whose failure is ignored
  std::vector<std::string> unsetEnvironment;     // names or "NAME=value"
  std::vector<std::string> execStart;            // the words of each ExecStart= line
};

void readUnitText(std::string_view text, const Specifiers& spec, UnitSettings& u) {
  bool service = false;
  for (const std::string& raw : unitFileLines(text)) {
    const std::string_view l = base::trimSpace(raw);
    if (l.empty()) continue;
    if (!base::validUTF8(l)) {
      u.complete = false;  // systemd refuses the whole file
      return;
    }
    if (l.front() == '[') {
      if (l.back() != ']') {
        u.complete = false;
        return;
      }
      service = l == "[Service]";
      continue;
    }
    if (!service) continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string key(base::trimSpace(l.substr(0, eq)));
    const std::string_view value = base::trimSpace(l.substr(eq + 1));
    if (key == "Environment" || key == "UnsetEnvironment" || key == "ExecStart") {
      std::vector<std::string>& list = key == "Environment" ? u.environment : key == "UnsetEnvironment" ? u.unsetEnvironment : u.execStart;
      if (value.empty()) {
        list.clear();
        continue;
      }
      bool ok = true;
      std::vector<std::string> words = extractWords(value, &ok);
      if (key == "ExecStart") {
        // Only the words matter here: which file the program is given.
        std::string joined;
        for (const std::string& w : words) {
          const std::optional<std::string> r = resolveSpecifiers(w, spec);
          joined += (joined.empty() ? "" : "\n") + r.value_or(w);
        }
        list.push_back(joined);
        continue;
      }
      for (const std::string& w : words) {
        const std::optional<std::string> r = resolveSpecifiers(w, spec);
        if (!r) {
          u.complete = false;
          continue;
        }
        if (key == "Environment" ? !envAssignmentValid(*r) : !(envNameValid(*r) || envAssignmentValid(*r))) continue;
        if (key == "Environment") {
          const std::string name = r->substr(0, r->find('='));
          std::erase_if(list, [&](const std::string& a) { return a.substr(0, a.find('=')) == name; });
        }
        list.push_back(*r);
      }
    } else if (key == "EnvironmentFile") {
      if (value.empty()) {
        u.environmentFiles.clear();
        continue;
      }
      const std::optional<std::string> r = resolveSpecifiers(value, spec);
      if (!r) {
        u.complete = false;
        continue;
      }
      // An absolute, normalized path (no "." or ".." in it) or systemd ignores the line.
      const bool ignore = r->starts_with("-");
      std::string path = ignore ? r->substr(1) : *r;
      if (!path.starts_with("/") || !base::validUTF8(path)) continue;
      std::string simple;
      bool normalized = true;
      for (const std::string& part : splitAt(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") normalized = false;
        simple += "/" + part;
      }
      if (!normalized) continue;
      u.environmentFiles.push_back((ignore ? "-" : "") + (simple.empty() ? std::string("/") : simple));
    }
  }
}

// The assignments of an environment file as systemd's env-file parser reads them (252): "#" or
// ";" at a line's start makes a comment, and a comment that ends in a backslash goes on over the
// next line; blanks around names and bare values are dropped; single quotes keep everything,
// double quotes take a backslash before \ " ` $ and a line break, and quoted and bare stretches
// join ("a" "b" is ab); a bare backslash keeps the next character and drops a line break. Nothing
// when a name or value is not UTF-8 (systemd refuses the file).
std::optional<std::vector<std::pair<std::string, std::string>>> environmentFileAssignments(std::string_view text) {
  enum State { PreKey, Key, PreValue, Value, ValueEscape, Single, Double, DoubleEscape, Comment, CommentEscape };
  std::vector<std::pair<std::string, std::string>> out;
  State state = PreKey;
  std::string key, value;
  std::size_t keyBlank = std::string::npos, valueBlank = std::string::npos;
  const auto isBlank = [](char c) { return kWhitespace.find(c) != std::string_view::npos; };
  const auto push = [&](bool chompValue) -> bool {
    if (chompValue && valueBlank != std::string::npos) value.resize(valueBlank);
    if (keyBlank != std::string::npos) key.resize(keyBlank);
    if (!base::validUTF8(key) || !base::validUTF8(value)) return false;
    out.emplace_back(key, value);
    key.clear();
    value.clear();
    return true;
  };
  for (char c : text) {
    if (c == '\0') break;
    const bool newline = c == '\n' || c == '\r';
    switch (state) {
      case PreKey:
        if (c == '#' || c == ';') state = Comment;
        else if (!isBlank(c)) {
          state = Key;
          keyBlank = std::string::npos;
          key += c;
        }
        break;
      case Key:
        if (newline) {
          state = PreKey;
          key.clear();
        } else if (c == '=') {
          state = PreValue;
          valueBlank = std::string::npos;
        } else {
          if (!isBlank(c)) keyBlank = std::string::npos;
          else if (keyBlank == std::string::npos) keyBlank = key.size();
          key += c;
        }
        break;
      case PreValue:
        if (newline) {
          state = PreKey;
          if (!push(false)) return std::nullopt;
        } else if (c == '\'') state = Single;
        else if (c == '"') state = Double;
        else if (c == '\\') state = ValueEscape;
        else if (!isBlank(c)) {
          state = Value;
          value += c;
        }
        break;
      case Value:
        if (newline) {
          state = PreKey;
          if (!push(true)) return std::nullopt;
        } else if (c == '\\') {
          state = ValueEscape;
          valueBlank = std::string::npos;
        } else {
          if (!isBlank(c)) valueBlank = std::string::npos;
          else if (valueBlank == std::string::npos) valueBlank = value.size();
          value += c;
        }
        break;
      case ValueEscape:
        state = Value;
        if (!newline) value += c;
        break;
      case Single:
        if (c == '\'') state = PreValue;
        else value += c;
        break;
      case Double:
        if (c == '"') state = PreValue;
        else if (c == '\\') state = DoubleEscape;
        else value += c;
        break;
      case DoubleEscape:
        state = Double;
        if (std::string_view("\"\\`$").find(c) != std::string_view::npos) {
          value += c;
        } else if (c != '\n') {
          value += '\\';
          value += c;
        }
        break;
      case Comment:
        if (c == '\\') state = CommentEscape;
        else if (newline) state = PreKey;
        break;
      case CommentEscape:
        state = Comment;
        break;
    }
  }
  if (state == PreValue || state == Value || state == ValueEscape || state == Single || state == Double ||
      state == DoubleEscape) {
    if (!push(state == Value)) return std::nullopt;
  }
  return out;
}

// Sets "NAME=value" in `env` (the last assignment of a name wins).
void assign(std::map<std::string, std::string>& env, const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
}

// The environment files' assignments, as the service's start reads them: each path a glob
// (matches in sorted order); a "-" path whose glob matches nothing or whose file fails is
// skipped. `complete` turns false where a file cannot be read here, or where the service would
// not start at all (a file it needs is missing or refused).
void readEnvironmentFiles(const std::vector<std::string>& files, bool system, std::map<std::string, std::string>& env,
                          bool& complete) {
  for (const std::string& entry : files) {
    const bool ignore = entry.starts_with("-");
    const std::string pattern = ignore ? entry.substr(1) : entry;
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> paths;
    if (rc == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    if (paths.empty()) {
      // A folder this process may not list is no answer for the system manager, which can.
      if (!ignore || (system && rc != GLOB_NOMATCH)) complete = false;
      continue;
    }
    for (const std::string& path : paths) {
      int err = 0;
      std::optional<std::string> text;
      try {
        text = base::readFile(path, &err);
      } catch (const std::exception&) {
      }
      const auto values = text ? environmentFileAssignments(*text) : std::nullopt;
      if (!values) {
        // The system manager reads as root: a file this process cannot read is unknown.
        if (!ignore || (system && !text && err != ENOENT)) complete = false;
        continue;
      }
      for (const auto& [k, v] : *values) {
        if (envNameValid(k)) env[k] = v;
      }
    }
  }
}

// The environment a service gets from its settings on top of the manager's: Environment=, then
// the environment files, then UnsetEnvironment=.
std::map<std::string, std::string> serviceEnvironment(std::map<std::string, std::string> env, const UnitSettings& u,
                                                      bool system, bool& complete) {
  for (const std::string& a : u.environment) assign(env, a);
  readEnvironmentFiles(u.environmentFiles, system, env, complete);
  for (const std::string& name : u.unsetEnvironment) {
    const std::size_t eq = name.find('=');
    const auto it = env.find(name.substr(0, eq));
    if (it == env.end()) continue;
    if (eq == std::string::npos || it->second == name.substr(eq + 1)) env.erase(it);
  }
  return env;
}

// The unit file of `unit` in `dirs` (the first folder that holds it), then its drop-ins: every
// "*.conf" of "<unit>.d" and "service.d" in those folders, a name in a folder of higher
// precedence hiding the same name further down, in the order of their names. Empty when no
// folder holds the unit or it is masked (a link to /dev/null).
std::vector<std::string> unitFiles(const std::vector<std::string>& dirs, const std::string& unit) {
  std::vector<std::string> files;
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + unit;
    if (!base::entryExists(path)) continue;
    std::error_code ec;
    if (std::filesystem::canonical(path, ec) == "/dev/null") return {};
    files.push_back(path);
    break;
  }
  if (files.empty()) return files;
  std::map<std::string, std::string> dropIns;
  const std::string type = "service.d";
  for (const std::string& folder : {unit + ".d", type}) {
    for (const std::string& dir : dirs) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir + "/" + folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".conf")) dropIns.emplace(name, e.path().string());
      }
    }
  }
  for (const auto& [name, path] : dropIns) {
    std::error_code ec;
    if (std::filesystem::canonical(path, ec) != "/dev/null") files.push_back(path);
  }
  return files;
}

UnitSettings readUnitSettings(const std::vector<std::string>& files, const Specifiers& spec) {
  UnitSettings u;
  for (const std::string& file : files) {
    const std::optional<std::string> text = base::tryReadFile(file);
    if (!text) {
      u.complete = false;
      continue;
    }
    readUnitText(*text, spec, u);
  }
  return u;
}

// Whether a command line (its words, one a line, or the argv[] text systemctl shows) gives the
// program `file`: a word that is the path, or ends in "=<path>", by its name or its real path.
bool namesFile(std::string_view words, const std::vector<std::string>& names) {
  for (const std::string& w : splitAt(words, '\n')) {
    for (const std::string& n : names) {
      if (w == n || (w.size() > n.size() && w.ends_with(n) && w[w.size() - n.size() - 1] == '=')) return true;
    }
  }
  return false;
}

std::vector<std::string> namesOf(const std::string& file) {
  std::vector<std::string> names = {file};
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
  if (!ec && real.string() != file) names.push_back(real.string());
  return names;
}

// ---- Asking the managers ----

struct Manager {
  bool system = false;
  base::RunOptions options() const { return system ? base::RunOptions{} : userManagerOptions(); }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    return system ? systemctlSystemArgv(args) : systemctlUserArgv(args);
  }
  std::optional<std::string> ask(const std::vector<std::string>& args) const {
    try {
      base::RunResult r = base::run(argv(args), options());
      if (r.exitCode != 0) return std::nullopt;
      return r.out;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// The service units a manager knows (loaded ones and unit files, templates aside), or nothing
// when it does not answer.
std::optional<std::vector<std::string>> managerServices(const Manager& m) {
  const auto loaded = m.ask({"list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager"});
  const auto files = m.ask({"list-unit-files", "--type=service", "--no-legend", "--no-pager"});
  if (!loaded && !files) return std::nullopt;
  std::set<std::string> names;
  for (const std::optional<std::string>* text : {&loaded, &files}) {
    if (!*text) continue;
    for (const std::string& line : base::splitLines(**text)) {
      const std::string_view t = base::trimSpace(line);
      const std::string name(t.substr(0, t.find_first_of(" \t")));
      if (name.ends_with(".service") && !name.ends_with("@.service")) names.insert(name);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// A value systemctl prints as the shell reads it back: bare, or $'…' with C escapes.
std::optional<std::string> shellValue(std::string_view v) {
  if (!(v.starts_with("$'") && v.ends_with("'") && v.size() >= 3)) return std::string(v);
  v = v.substr(2, v.size() - 3);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    const std::size_t n = cunescapeOne(v.substr(i + 1), out);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return out;
}

// The manager's own environment (`systemctl show-environment`: environment.d, set-environment
// and what the manager was started with), or nothing when it does not answer in full.
std::optional<std::map<std::string, std::string>> managerEnvironment(const Manager& m) {
  const auto text = m.ask({"show-environment"});
  if (!text) return std::nullopt;
  std::map<std::string, std::string> env;
  for (const std::string& line : base::splitLines(*text)) {
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const auto v = shellValue(std::string_view(line).substr(eq + 1));
    if (!v) return std::nullopt;
    env[line.substr(0, eq)] = *v;
  }
  return env;
}

// The properties of units as `systemctl show` gives them, one map per unit.
std::vector<std::multimap<std::string, std::string>> showUnits(const Manager& m, const std::vector<std::string>& units) {
  std::vector<std::string> args = {"show", "-p", "Id", "-p", "LoadState", "-p", "MainPID", "-p", "ExecStart", "-p",
                                   "Environment", "-p", "EnvironmentFiles", "-p", "UnsetEnvironment", "-p",
                                   "FragmentPath", "-p", "DropInPaths"};
  args.insert(args.end(), units.begin(), units.end());
  std::vector<std::multimap<std::string, std::string>> out;
  const auto text = m.ask(args);
  if (!text) return out;
  out.emplace_back();
  for (const std::string& line : base::splitLines(*text)) {
    if (line.empty()) {
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out.back().emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

std::string property(const std::multimap<std::string, std::string>& p, const std::string& key) {
  const auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

// The argv[] of each ExecStart= entry systemctl shows ("{ path=… ; argv[]=/usr/bin/caddy run … ; …}"),
// its words one a line.
std::string execStartWords(const std::multimap<std::string, std::string>& p) {
  std::string words;
  const auto [from, to] = p.equal_range("ExecStart");
  for (auto it = from; it != to; ++it) {
    const std::string& v = it->second;
    const std::size_t at = v.find("argv[]=");
    if (at == std::string::npos) continue;
    const std::size_t end = v.find(" ; ", at);
    for (const std::string& w : splitAt(v.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7), ' ')) {
      words += w + "\n";
    }
  }
  return words;
}

// The main process's environment, where this process may read it.
std::optional<std::map<std::string, std::string>> processEnvironment(const std::string& pid) {
  if (pid.empty() || pid == "0") return std::nullopt;
  const std::optional<std::string> text = base::tryReadFile("/proc/" + pid + "/environ");
  if (!text) return std::nullopt;
  std::map<std::string, std::string> env;
  for (const std::string& a : splitAt(*text, '\0')) {
    if (a.find('=') != std::string::npos) assign(env, a);
  }
  return env;
}

// What a start of the unit would give its main process now, as far as a reading tells: the
// manager's environment (`show-environment`) with the unit's Environment=, EnvironmentFiles= and
// UnsetEnvironment= as `systemctl show` gives them (what the last daemon-reload loaded), the
// environment files read here as a start reads them. `complete` is set false where part of it
// cannot be read.
std::map<std::string, std::string> startEnvironment(const Manager& m, const std::multimap<std::string, std::string>& unit,
                                                    bool& complete) {
  const auto base = managerEnvironment(m);
  if (!base) complete = false;
  UnitSettings u;
  bool ok = true;
  u.environment = extractWords(property(unit, "Environment"), &ok);
  if (!ok) complete = false;
  u.unsetEnvironment = extractWords(property(unit, "UnsetEnvironment"), &ok);
  if (!ok) complete = false;
  const auto [from, to] = unit.equal_range("EnvironmentFiles");
  for (auto it = from; it != to; ++it) {
    const std::string& v = it->second;
    const std::size_t paren = v.rfind(" (ignore_errors=");
    if (paren == std::string::npos) {
      if (!v.empty()) complete = false;
      continue;
    }
    u.environmentFiles.push_back((v.find("ignore_errors=yes", paren) != std::string::npos ? "-" : "") + v.substr(0, paren));
  }
  return serviceEnvironment(base.value_or(std::map<std::string, std::string>{}), u, m.system, complete);
}

// The variables systemd gives a service's process itself when it starts it, from the unit's
// other settings (User=, the directories, sockets, Type=notify) or that start alone, which no
// reading of its environment settings shows.
bool setAtEachStart(const std::string& name) {
  static const std::set<std::string> names = {
      "HOME", "USER", "LOGNAME", "SHELL", "PATH", "TERM", "INVOCATION_ID", "JOURNAL_STREAM", "MANAGERPID",
      "SYSTEMD_EXEC_PID", "NOTIFY_SOCKET", "MAINPID", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "WATCHDOG_PID",
      "WATCHDOG_USEC", "RUNTIME_DIRECTORY", "STATE_DIRECTORY", "CACHE_DIRECTORY", "LOGS_DIRECTORY",
      "CONFIGURATION_DIRECTORY", "CREDENTIALS_DIRECTORY", "LOG_NAMESPACE", "PIDFILE", "SERVICE_RESULT", "EXIT_CODE",
      "EXIT_STATUS", "MONITOR_SERVICE_RESULT", "MONITOR_EXIT_CODE", "MONITOR_EXIT_STATUS", "MONITOR_INVOCATION_ID",
      "MONITOR_UNIT"};
  return names.contains(name);
}

// The unit of a manager that answers and whose command line names the file, read with the
// manager's help; nothing when the manager does not answer; found false when it names none.
std::optional<ServiceEnvironment> askManager(const Manager& m, const std::vector<std::string>& names) {
  const auto services = managerServices(m);
  if (!services) return std::nullopt;
  ServiceEnvironment env;
  env.system = m.system;
  if (services->empty()) return env;
  const std::vector<std::multimap<std::string, std::string>> shown = showUnits(m, *services);
  if (shown.empty()) return std::nullopt;
  const std::multimap<std::string, std::string>* pick = nullptr;
  for (const auto& p : shown) {
    if (property(p, "LoadState") != "loaded" || !namesFile(execStartWords(p), names)) continue;
    // A running one serves the file now.
    if (pick == nullptr || (property(*pick, "MainPID") == "0" && property(p, "MainPID") != "0")) pick = &p;
  }
  if (pick == nullptr) return env;
  env.found = true;
  env.unit = property(*pick, "Id");
  if (auto running = processEnvironment(property(*pick, "MainPID"))) {
    env.values = std::move(*running);
    env.source = "the running process";
    // A restart gives it what the unit and the manager hold now; what systemd sets for each
    // start alone is the running process's where the reading does not tell it.
    ServiceEnvironment::Start start;
    start.values = startEnvironment(m, *pick, start.complete);
    for (const auto& [name, value] : env.values) {
      if (setAtEachStart(name)) start.values.emplace(name, value);
    }
    env.atStart = std::move(start);
    return env;
  }
  env.values = startEnvironment(m, *pick, env.complete);
  env.source = "the unit";
  return env;
}

// What a user manager that does not run yet would start with: the assignments of environment.d
// as systemd's own generators make them; nothing when they cannot be run.
std::optional<std::map<std::string, std::string>> environmentGenerators() {
  std::map<std::string, std::string> env;
  std::vector<std::string> programs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/systemd/user-environment-generators", ec)) {
    programs.push_back(e.path().string());
  }
  std::sort(programs.begin(), programs.end());
  for (const std::string& program : programs) {
    base::RunOptions o;
    for (const auto& [k, v] : env) o.env.emplace_back(k, v);
    try {
      const base::RunResult r = base::run({program}, o);
      if (r.exitCode != 0) return std::nullopt;
      for (const std::string& line : base::splitLines(r.out)) {
        if (envAssignmentValid(line)) assign(env, line);
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return env;
}

// The unit in `dirs` whose command line names the file, read from its files; found false when
// none does.
ServiceEnvironment readUnits(const std::vector<std::string>& dirs, bool system, const std::string& home,
                             const std::vector<std::string>& names) {
  ServiceEnvironment env;
  env.system = system;
  std::set<std::string> seen;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    std::vector<std::string> units;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".service") && !name.ends_with("@.service") && seen.insert(name).second) units.push_back(name);
    }
    std::sort(units.begin(), units.end());
    for (const std::string& unit : units) {
      const Specifiers spec{unit, system, home};
      const std::vector<std::string> files = unitFiles(dirs, unit);
      if (files.empty()) continue;
      const UnitSettings u = readUnitSettings(files, spec);
      std::string words;
      for (const std::string& line : u.execStart) words += line + "\n";
      if (!namesFile(words, names)) continue;
      env.found = true;
      env.unit = unit;
      env.complete = u.complete;
      std::map<std::string, std::string> base;
      if (!system) {
        // The manager gives its services the user's home and name, and environment.d.
        for (const char* n : {"HOME", "USER", "LOGNAME", "SHELL"}) {
          if (const char* v = std::getenv(n)) base[n] = v;
        }
        base["HOME"] = home;
        if (auto generated = environmentGenerators()) {
          for (const auto& [k, v] : *generated) base[k] = v;
        } else {
          env.complete = false;
        }
      }
      env.values = serviceEnvironment(std::move(base), u, system, env.complete);
      env.source = "the unit";
      return env;
    }
  }
  return env;
}

}  // namespace

std::vector<std::string> systemUnitDirs() {
  return {"/etc/systemd/system.control", "/run/systemd/system.control", "/run/systemd/transient",
          "/run/systemd/generator.early", "/etc/systemd/system", "/etc/systemd/system.attached",
          "/run/systemd/system", "/run/systemd/system.attached", "/run/systemd/generator",
          "/usr/local/lib/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system",
          "/run/systemd/generator.late"};
}

std::vector<std::string> userUnitDirs(const std::string& home) {
  return {home + "/.config/systemd/user.control", home + "/.config/systemd/user", "/etc/xdg/systemd/user",
          "/etc/systemd/user", "/run/systemd/user", home + "/.local/share/systemd/user",
          "/usr/local/share/systemd/user", "/usr/share/systemd/user", "/usr/local/lib/systemd/user",
          "/usr/lib/systemd/user"};
}

UnitEnvironment unitFileEnvironment(const std::vector<std::string>& unitDirs, const std::string& unit,
                                    const std::string& home) {
  UnitEnvironment env;
  const std::vector<std::string> files = unitFiles(unitDirs, unit);
  if (files.empty()) return env;
  env.found = true;
  const UnitSettings u = readUnitSettings(files, Specifiers{unit, false, home});
  env.complete = u.complete;
  env.values = serviceEnvironment({}, u, false, env.complete);
  return env;
}

UnitSearch unitSearchFor(const std::string& home) {
  return UnitSearch{home, userUnitDirs(home), systemUnitDirs(), true};
}

ServiceEnvironment environmentOfServiceFor(const std::string& file, const UnitSearch& search) {
  const std::vector<std::string> names = namesOf(file);
  for (const bool system : {false, true}) {
    std::optional<ServiceEnvironment> env;
    if (search.askManagers) env = askManager(Manager{system}, names);
    if (!env) env = readUnits(system ? search.systemDirs : search.userDirs, system, search.home, names);
    if (env->found) return *env;
  }
  return ServiceEnvironment{};
}
}  // namespace vandu::host
