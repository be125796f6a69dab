#include "host/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string_view>

#include <fmt/format.h>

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

}  // namespace vandu::host
