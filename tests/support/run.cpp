// runProgram and its friends: a child with a controlled environment, stdout and stderr read
// together with poll, stdin fed in the same loop, and a time limit that kills the process group.
#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_api.hpp"
#include "support/sandbox.hpp"
#include "support/slowdown.hpp"
#include "support/spawn.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> buildEnv(const RunOptions& o) {
  std::map<std::string, std::string> env;
  std::string path;
  for (const auto& dir : o.pathFirst) path += dir + ":";
  path += o.systemPath;
  env["PATH"] = path;
  if (!o.home.empty()) {
    env["HOME"] = o.home;
    env["XDG_CONFIG_HOME"] = o.home + "/.config";
    env["XDG_CACHE_HOME"] = o.home + "/.cache";
  }
  env["TZ"] = o.tz;
  env["LANG"] = "C.UTF-8";
  if (o.apiUrl) env["VANDU_API_URL"] = *o.apiUrl;
  if (o.apiKey) env["VANDU_API_KEY"] = *o.apiKey;
  for (const auto& [k, v] : o.env) env[k] = v;
  for (const auto& k : o.unset) env.erase(k);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there now; returns false at end of file (or a hard error).
bool drain(detail::Fd& fd, std::string& into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd.reset();
    return false;
  }
}

void setStatus(RunResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.signal = WTERMSIG(status);
  }
}

RunResult collect(detail::Spawned& child, const std::optional<std::string>& input,
                  std::chrono::milliseconds timeout) {
  RunResult r;
  const auto deadline = Clock::now() + timeout;
  // After the program itself has ended, children it left behind may still hold the pipes open;
  // they get this long to finish writing before the group is killed.
  const auto kGrace = scaled(std::chrono::milliseconds(1000));
  std::optional<Clock::time_point> exitedAt;
  size_t written = 0;

  setNonBlocking(child.out.get());
  setNonBlocking(child.err.get());
  if (child.in) {
    setNonBlocking(child.in.get());
    if (!input || input->empty()) child.in.reset();
  }

  while (true) {
    if (!exitedAt) {
      int status = 0;
      pid_t w = ::waitpid(child.pid, &status, WNOHANG);
      if (w == child.pid) {
        setStatus(r, status);
        exitedAt = Clock::now();
        child.in.reset();
      }
    }
    if (!child.out && !child.err && exitedAt) break;
    auto now = Clock::now();
    if (now >= deadline || (exitedAt && now >= *exitedAt + kGrace)) {
      ::kill(-child.pid, SIGKILL);
      if (!exitedAt) {
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        setStatus(r, status);
        r.timedOut = true;
      }
      if (child.out) drain(child.out, r.out);
      if (child.err) drain(child.err, r.err);
      break;
    }

    std::vector<pollfd> fds;
    if (child.out) fds.push_back({child.out.get(), POLLIN, 0});
    if (child.err) fds.push_back({child.err.get(), POLLIN, 0});
    if (child.in) fds.push_back({child.in.get(), POLLOUT, 0});
    // A short wait, so the exit of the child (which has no descriptor here) is seen promptly.
    ::poll(fds.data(), fds.size(), 10);
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (child.out && p.fd == child.out.get()) drain(child.out, r.out);
      else if (child.err && p.fd == child.err.get()) drain(child.err, r.err);
      else if (child.in && p.fd == child.in.get()) {
        ssize_t n = ::write(child.in.get(), input->data() + written, input->size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) child.in.reset();
      }
    }
  }
  return r;
}

// An empty folder to be seen as /etc/caddy: owned by the test's account and open to every account
// for reading, as the Caddy package's own is.
TempDir makeEtcCaddy() {
  TempDir dir("etc-caddy");
  ::chmod(dir.path().c_str(), 0755);
  return dir;
}

}  // namespace

nlohmann::json RunResult::json() const {
  try {
    return nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(fmt::format("stdout is not JSON ({}):\n{}", e.what(), out));
  }
}

std::string RunResult::describe() const {
  std::string head = timedOut ? "timed out" : signal != 0 ? fmt::format("killed by signal {}", signal)
                                                            : fmt::format("exit code {}", exitCode);
  return fmt::format("{}\n--- stdout ---\n{}\n--- stderr ---\n{}\n--------------", head, out, err);
}

std::ostream& operator<<(std::ostream& os, const RunResult& r) { return os << "\n" << r.describe(); }

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& given) {
  // What the run needs of its own when the test gave none: a home, and an /etc/caddy.
  RunOptions options = given;
  std::optional<TempHome> runHome;
  const bool homeChosen = !options.home.empty() || options.env.count("HOME") != 0 ||
                          std::find(options.unset.begin(), options.unset.end(), "HOME") != options.unset.end();
  if (!homeChosen) {
    runHome.emplace();
    options.home = runHome->path();
  }
  std::optional<TempDir> runEtcCaddy;
  if (options.etcCaddy.empty()) {
    runEtcCaddy.emplace(makeEtcCaddy());
    options.etcCaddy = runEtcCaddy->path();
  }

  std::unique_ptr<Sandbox> own;
  const Sandbox* sandbox = options.inSandbox;
  if (sandbox == nullptr && options.sandbox) {
    own = std::make_unique<Sandbox>();
    sandbox = own.get();
  }

  detail::SpawnSpec spec;
  spec.env = buildEnv(options);
  std::string path;
  for (const auto& e : spec.env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  spec.program = detail::findExecutable(program, path);
  if (spec.program.empty()) throw std::runtime_error(fmt::format("run {}: not found on PATH {}", program, path));
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = options.cwd.empty() ? std::filesystem::current_path().string() : options.cwd;
  if (sandbox != nullptr) {
    spec.netns = sandbox->netnsPath();
    spec.mntns = sandbox->mntnsPath();
  }
  // LeakSanitizer stops the threads of the process it checks with ptrace, which cannot work in a
  // process that strace already traces: a run under strace has leak detection off.
  spec.leakDetection = options.leakDetection && std::filesystem::path(program).filename() != "strace";
  // A sandbox has its own /etc/caddy and hides the machine's ufw for all its runs, which share its
  // mounts (a test may mount something there for the later runs).
  if (sandbox == nullptr) spec.view = detail::prepareView(options.etcCaddy);
  spec.stdinMode = options.closeStdin ? detail::StdinMode::Closed
                   : options.input    ? detail::StdinMode::Pipe
                                      : detail::StdinMode::DevNull;

  detail::Spawned child = detail::spawn(spec);
  RunResult r = collect(child, options.input, scaled(options.timeout));
  // A sanitizer report fails the test even where the exit code it causes is the one expected.
  if (std::string report = detail::sanitizerReport(r.err); !report.empty()) {
    ADD_FAILURE() << "sanitizer report from " << program << ":\n" << report;
  }
  return r;
}

RunResult runVandu(const std::vector<std::string>& args, RunOptions options) {
  return runProgram(VANDU_BIN, args, options);
}

std::vector<std::string> withBenchEnvironment(std::vector<std::string> env, bool leakDetection) {
  return detail::withBenchEnvironment(std::move(env), leakDetection);
}

std::string straceUnavailable() {
  try {
    RunResult probe = runProgram("strace", {"-qq", "-o", "/dev/null", "-e", "trace=none", "true"});
    if (probe.exitCode == 0) return "";
    return "strace cannot trace here: " + probe.err;
  } catch (const std::exception& e) {
    return std::string("strace is not installed: ") + e.what();
  }
}

TerminalRun runOnTerminal(const std::vector<std::string>& argStore, const std::vector<std::string>& env,
                          std::chrono::seconds limit, const std::string& dir) {
  // Everything the child needs is built before fork: only chdir and exec run in the child.
  const std::vector<std::string> envStore = withBenchEnvironment(env);
  std::vector<char*> argv, envp;
  for (const auto& a : argStore) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const TempDir etcCaddy = makeEtcCaddy();
  const detail::PreparedView view = detail::prepareView(etcCaddy.path());

  TerminalRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    run.screen = "forkpty failed";
    return run;
  }
  if (pid == 0) {
    if (detail::enterView(view) != 0) _exit(127);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program and its terminal are gone
    run.screen.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

CliRunner::CliRunner() : etcCaddy_(makeEtcCaddy()), program_(VANDU_BIN) {
  options_.home = home_.path();
  options_.pathFirst = {bin_.dir()};
  options_.etcCaddy = etcCaddy_.path();
}

CliRunner::CliRunner(const FakeAPI& api, std::string apiKey) : CliRunner() {
  options_.apiUrl = api.url();
  options_.apiKey = std::move(apiKey);
}

RunResult CliRunner::run(const std::vector<std::string>& args) const { return runProgram(program_, args, options_); }

RunResult CliRunner::run(const std::vector<std::string>& args, const std::function<void(RunOptions&)>& tweak) const {
  RunOptions o = options_;
  tweak(o);
  return runProgram(program_, args, o);
}

RunResult CliRunner::runWithInput(const std::vector<std::string>& args, std::string input) const {
  RunOptions o = options_;
  o.input = std::move(input);
  return runProgram(program_, args, o);
}

RunResult caddyValidateFile(const std::string& caddyfile) {
  TempDir home("caddy-home");
  RunOptions o;
  o.home = home.path();
  return runProgram("/usr/bin/caddy", {"validate", "--adapter", "caddyfile", "--config", caddyfile}, o);
}

bool anyProcessMentions(const std::string& text) { return runProgram("pgrep", {"-f", "--", text}).exitCode == 0; }

}  // namespace vandu::bench
