#include "host/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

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

namespace {

// Options of a child that talks to the user's manager: XDG_RUNTIME_DIR filled in when missing.
base::RunOptions userManagerOptions() {
  base::RunOptions opts;
  auto runtimeDir = userRuntimeDirFor(std::getenv("XDG_RUNTIME_DIR"), ::getuid(), [](const std::string& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  if (runtimeDir) opts.env.emplace_back("XDG_RUNTIME_DIR", *runtimeDir);
  return opts;
}

}  // namespace

void systemctlUserCmd(const std::vector<std::string>& args, const WarnFunc& warnFn) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());

  base::RunOptions opts = userManagerOptions();
  opts.combineOutput = true;

  std::string failure;
  std::string output;
  try {
    base::RunResult r = base::run(argv, opts);
    output = r.out;
    if (!r.ok()) failure = r.statusText();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return;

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
  try {
    return std::string(base::trimSpace(base::run({"systemctl", "--user", "is-active", unit}, userManagerOptions()).out));
  } catch (const std::exception&) {
    return "";
  }
}

JournalOutput journalLines(const std::string& unit, const std::string& since, int lines) {
  std::vector<std::string> argv = {"journalctl", "--user", "-u", unit, "--no-pager", "-n", std::to_string(lines)};
  if (!since.empty()) {
    argv.push_back("--since");
    argv.push_back(since);
  }
  base::RunOptions opts = userManagerOptions();
  opts.combineOutput = true;
  JournalOutput j;
  try {
    base::RunResult r = base::run(argv, opts);
    j.output = std::move(r.out);
    j.error = r.statusText();
  } catch (const std::exception& e) {
    j.error = e.what();
  }
  return j;
}

}  // namespace vandu::host
