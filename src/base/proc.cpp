// Child processes; see proc.hpp. The child is started with posix_spawn (or, to end with this
// process, by the same clone posix_spawn makes, with the parent-death signal set); one poll loop feeds its
// standard input, drains its output pipes and watches the time limit, so no thread is needed
// and a child that writes a lot to both streams can never block on a full pipe.
#include "base/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

extern char** environ;

namespace vandu::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long output is still read after the child itself has exited, for background processes
// that inherited its pipes.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

}  // namespace

// Empty and relative PATH entries are skipped, so nothing is ever picked up from the working
// folder by accident.
void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number comes back, which is `fd` as long as the lower ones are open.
    const int nul = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (nul < 0) continue;
    if (nul != fd) {
      ::dup2(nul, fd);
      ::close(nul);
    }
  }
}

std::string selfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throwSystemError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

bool onPath(const std::string& name) {
  try {
    lookPath(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv ? pathEnv : "";
  while (!name.empty()) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = std::string(entry) + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw Error("exec: \"" + name + "\": executable file not found in $PATH");
}

namespace {

std::vector<std::string> childEnvironment(const RunOptions& opts) {
  std::vector<std::string> env;
  if (!opts.clearEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto remove = [&env](std::string_view name) {
    std::erase_if(env, [name](const std::string& kv) {
      return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
             kv[name.size()] == '=';
    });
  };
  for (const auto& name : opts.unsetEnv) remove(name);
  for (const auto& [name, value] : opts.env) {
    remove(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  UniqueFd read, write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwSystemError("pipe", "", errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Keeps a SIGPIPE from a write to a child that closed its input from ending this process:
// the signal is blocked in this thread while the child runs and discarded afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        (void)sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_{}, old_{};
  bool wasPending_ = false;
};

// Kills and reaps a child that is left behind when run() ends early by an exception.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
  bool ownGroup_;
};

// Reads what is available on `fd` into `to`; closes `fd` at end of file or on an error.
void drain(UniqueFd& fd, std::string& to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      to.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

std::string signalWord(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

// The standard streams of a child started by spawnDyingWithParent: a descriptor of this process
// to place at 0, 1 and 2 (-1 leaves the inherited one); `errToOut` sends standard error where
// standard output went.
struct ChildStdio {
  int in = -1, out = -1, err = -1;
  bool errToOut = false;
};

// What the child of spawnDyingWithParent needs, and where it leaves the errno of a failed step.
struct DyingChild {
  const char* path;
  char* const* argv;
  char* const* envp;
  ChildStdio io;
  const char* dir;  // null: stay
  bool ownGroup;
  pid_t parent;
  int err;
};

// The child's side, on a stack of its own in this process's memory until it execs: only
// async-signal-safe calls, no allocation, and no sanitizer bookkeeping (its writes to shadow
// memory would land in the parent's).
__attribute__((no_sanitize("address", "undefined", "thread"))) int startDyingChild(void* arg) {
  auto* c = static_cast<DyingChild*>(arg);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto fail;
  if (::getppid() != c->parent) ::_exit(127);  // the parent ended before the signal was set
  if (c->ownGroup) ::setpgid(0, 0);
  {
    const int from[3] = {c->io.in, c->io.out, c->io.errToOut ? STDOUT_FILENO : c->io.err};
    for (int to = 0; to < 3; ++to) {
      if (from[to] < 0) continue;
      if (from[to] == to ? ::fcntl(to, F_SETFD, 0) != 0 : ::dup2(from[to], to) < 0) goto fail;
    }
  }
  if (c->dir != nullptr && ::chdir(c->dir) != 0) goto fail;
  {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  ::execve(c->path, c->argv, c->envp);
fail:
  c->err = errno;
  ::_exit(127);
}

// Start and exec for a child that must end with this process: posix_spawn cannot set the
// parent-death signal. The child is started the way posix_spawn starts one, sharing this
// process's memory (CLONE_VM) while this thread waits (CLONE_VFORK) until it has exec'd or
// failed: nothing of a large process is copied or marked copy-on-write, which fork would do
// (and then fault back page by page). A failed step leaves its errno in shared memory, so the
// error reads as posix_spawn's would.
pid_t spawnDyingWithParent(const std::string& path, char* const argv[], char* const envp[], const ChildStdio& io,
                           const std::string& dir, bool ownGroup) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw Error("fork/exec " + path + ": " + errnoText(errno));
  DyingChild child{path.c_str(), argv, envp, io, dir.empty() ? nullptr : dir.c_str(), ownGroup, ::getpid(), 0};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of this process runs in the child
  const pid_t pid = ::clone(startDyingChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) throw Error("fork/exec " + path + ": " + errnoText(cloneErr));
  if (ownGroup) (void)::setpgid(pid, pid);  // also here, so a kill of the group cannot come first
  if (child.err != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw Error("fork/exec " + path + ": " + errnoText(child.err));
  }
  return pid;
}

}  // namespace

std::string RunResult::statusText() const {
  if (signaled) return "signal: " + signalWord(signal);
  if (exitCode != 0) return "exit status " + std::to_string(exitCode);
  return "";
}

RunResult run(const std::vector<std::string>& argvIn, const RunOptions& opts) {
  if (argvIn.empty()) throw Error("exec: no command");
  const std::string path = lookPath(argvIn[0]);
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) throwSystemError("chdir", opts.dir, errno);
    if (!S_ISDIR(st.st_mode)) throwSystemError("chdir", opts.dir, ENOTDIR);
  }

  std::vector<std::string> argvStrings = argvIn;
  std::vector<char*> argv = cStrings(argvStrings);
  std::vector<std::string> envStrings = childEnvironment(opts);
  std::vector<char*> envp = cStrings(envStrings);

  SpawnActions actions;
  Pipe in, out, err;
  if (opts.input) {
    in = makePipe();
    posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  } else if (!opts.inheritStdin) {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (opts.out == Stdio::Capture) {
    out = makePipe();
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  } else if (opts.out == Stdio::Null) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (opts.combineOutput) {
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  } else if (opts.err == Stdio::Capture) {
    err = makePipe();
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  } else if (opts.err == Stdio::Null) {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), opts.dir.c_str());

  // The child starts with default signal handling and nothing blocked, whatever this process
  // ignores or blocks (SIGPIPE in particular).
  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  const bool ownGroup = opts.timeout.count() > 0;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  std::optional<SigpipeGuard> sigpipe;
  if (opts.input) sigpipe.emplace();

  pid_t pid = -1;
  if (opts.dieWithParent) {
    // The same streams as the file actions above give a spawned child.
    UniqueFd devNull;
    auto nullFd = [&devNull](int flags) {
      if (!devNull.valid()) devNull = UniqueFd(::open("/dev/null", flags | O_CLOEXEC));
      if (!devNull.valid()) throwSystemError("open", "/dev/null", errno);
      return devNull.get();
    };
    ChildStdio io;
    io.in = opts.input ? in.read.get() : opts.inheritStdin ? -1 : nullFd(O_RDWR);
    io.out = opts.out == Stdio::Capture ? out.write.get() : opts.out == Stdio::Null ? nullFd(O_RDWR) : -1;
    io.errToOut = opts.combineOutput;
    io.err = opts.err == Stdio::Capture ? err.write.get() : opts.err == Stdio::Null ? nullFd(O_RDWR) : -1;
    pid = spawnDyingWithParent(path, argv.data(), envp.data(), io, opts.dir, ownGroup);
  } else {
    int rc = posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) throw Error("fork/exec " + path + ": " + errnoText(rc));
  }
  ChildGuard guard(pid, ownGroup);

  // The child's ends belong to the child now.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  for (UniqueFd* fd : {&in.write, &out.read, &err.read}) {
    if (fd->valid()) setNonBlocking(fd->get());
  }

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string_view pendingInput = opts.input ? std::string_view(*opts.input) : std::string_view();
  if (in.write.valid() && pendingInput.empty()) in.write.reset();

  RunResult result;
  const auto start = SteadyClock::now();
  const auto deadline = start + opts.timeout;
  bool exited = false, killed = false;
  int status = 0;
  SteadyClock::time_point exitTime;

  for (;;) {
    auto now = SteadyClock::now();
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        exitTime = now;
        guard.reaped();
        in.write.reset();  // nobody reads the rest of the input any more
      }
    }
    if (!exited && ownGroup && !killed && now >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (exited && (!out.read.valid() && !err.read.valid())) break;
    if (exited && now >= exitTime + kDrainGrace) break;

    std::vector<pollfd> fds;
    UniqueFd* owners[4];
    auto add = [&](UniqueFd& fd, short events) {
      if (!fd.valid()) return;
      owners[fds.size()] = &fd;
      fds.push_back(pollfd{fd.get(), events, 0});
    };
    add(in.write, POLLOUT);
    add(out.read, POLLIN);
    add(err.read, POLLIN);
    if (!exited) add(pidfd, POLLIN);

    // Sleep until something happens, the time limit, the end of the drain grace, or (without a
    // pidfd to tell us that the child ended) a short tick.
    std::optional<SteadyClock::duration> wait;
    auto atMost = [&wait](SteadyClock::duration d) { wait = wait ? std::min(*wait, d) : d; };
    if (exited) atMost(exitTime + kDrainGrace - now);
    if (!exited && ownGroup && !killed) atMost(deadline - now);
    if (!exited && !pidfd.valid()) atMost(std::chrono::milliseconds(20));
    int waitMs = -1;
    if (wait) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
      waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }
    int n = ::poll(fds.data(), fds.size(), waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError("poll", path, errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd* fd = owners[i];
      if (fd == &out.read || fd == &err.read) {
        const bool fromErr = fd == &err.read;
        std::string& to = fromErr ? result.err : result.out;
        const std::size_t before = to.size();
        drain(*fd, to);
        if (opts.onOutput && to.size() > before) opts.onOutput(fromErr, std::string_view(to).substr(before));
      } else if (fd == &in.write) {
        ssize_t w = ::write(in.write.get(), pendingInput.data(), pendingInput.size());
        if (w > 0) {
          pendingInput.remove_prefix(static_cast<std::size_t>(w));
          if (pendingInput.empty()) in.write.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          in.write.reset();  // the child closed its input (EPIPE): it gets no more
        }
      }
      // The pidfd only wakes the loop; waitpid at the top collects the status.
    }
  }

  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  result.timedOut = killed;
  return result;
}

RunResult runBash(const std::string& script, const std::vector<std::string>& args,
                  const RunOptions& opts) {
  std::vector<std::string> argv{"bash", "-c", script, "bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, opts);
}

std::string lastLines(std::string_view text, std::size_t n) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (n == 0) return "";
  std::size_t breaks = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '\n' && ++breaks == n) return std::string(text.substr(i + 1));
  }
  return std::string(text);
}

ShellResult runShell(const std::string& text) {
  ShellResult r;
  try {
    RunOptions opts;
    opts.combineOutput = true;
    auto res = run({"bash", "-c", text}, opts);
    r.output = res.out;
    r.ok = res.ok();
    if (!r.ok) r.error = res.statusText();
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

std::optional<RunResult> runIgnoringFailure(const std::vector<std::string>& argv, const RunOptions& opts) {
  try {
    return run(argv, opts);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool runSucceeds(const std::vector<std::string>& argv, const RunOptions& opts) {
  auto r = runIgnoringFailure(argv, opts);
  return r && r->ok();
}

RunOutcome runOutcome(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunOutcome o;
  try {
    RunResult r = run(argv, opts);
    o.started = true;
    o.ok = r.ok();
    o.failure = r.statusText();
    o.output = std::move(r.out);
  } catch (const std::exception& e) {
    o.failure = e.what();
  }
  return o;
}

RunReport runReport(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunOutcome o = runOutcome(argv, opts);
  if (!o.started) return {false, std::move(o.failure)};
  return {o.ok, std::string(trimSpace(o.output))};
}

RunResult runChecked(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult r = run(argv, opts);
  if (!r.ok()) {
    std::string detail(trimSpace(r.out));
    throw Error(r.statusText() + (detail.empty() ? "" : ": " + detail));
  }
  return r;
}

RunOptions discardingOutput(RunOptions opts) {
  if (!opts.combineOutput && opts.out == Stdio::Capture) opts.out = Stdio::Null;
  if (!opts.combineOutput && opts.err == Stdio::Capture) opts.err = Stdio::Null;
  return opts;
}

pid_t spawnProcess(const SpawnSpec& spec) {
  SpawnActions actions;
  SpawnAttr attr;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
  else if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Sources are moved above every target number first, so that placing one never overwrites
  // another that is still to be placed.
  std::vector<UniqueFd> moved;
  auto lift = [&](int fd) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
    if (high < 0) throwSystemError("fork/exec", spec.argv.at(0), errno);
    moved.emplace_back(high);
    return high;
  };
  if (spec.outFd >= 0) {
    int out = lift(spec.outFd);
    posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), out, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  }
  for (const auto& [src, dst] : spec.fds) posix_spawn_file_actions_adddup2(actions.get(), lift(src), dst);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& v : spec.setEnv) {
      auto eq = v.find('=');
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(v).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& v : spec.setEnv) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = spec.searchPath ? posix_spawnp(&pid, argv.at(0), actions.get(), attr.get(), argv.data(), envp.data())
                           : posix_spawn(&pid, argv.at(0), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) throw Error("fork/exec " + spec.argv[0] + ": " + errnoText(rc));
  return pid;
}

void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace vandu::base
