/*
 * Runs a throw-away PostgreSQL server in a sandbox's network and gives tests SQL access to it. The
 * constructor's steps build on each other: folder, initdb, server start, wait until ready, role. A
 * step whose check fails leaves its reason in failure_ and ends the sequence. SQL goes through
 * psql on a Unix socket in the same folder, which is reachable from outside the sandbox because a
 * socket file is not bound to a network namespace. appDatabaseServer() hands out one shared
 * instance, even when its start failed.
 */
#include "support/app_database.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "buildinfo.hpp"
#include "support/slowdown.hpp"
#include "support/spawn.hpp"

namespace vandu::bench {

namespace {

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

}  // namespace

NetProcess::NetProcess(const Sandbox& box, std::vector<std::string> argv, const std::string& home) {
  // Output goes to /dev/null: a closed pipe would end the program at its first log line.
  std::vector<std::string> full = {"/usr/bin/nsenter", "--net=" + box.netnsPath(), "--", "/bin/sh", "-c",
                                   "exec \"$@\" >/dev/null 2>&1", "sh"};
  // The last "sh" fills $0, so argv[0] becomes $1 and "$@" passes each word on unsplit. nsenter
  // and the shell both exec, so pid_ ends up as the program's own pid.
  full.insert(full.end(), argv.begin(), argv.end());
  auto s = detail::spawn({.program = full[0],
                          .argv = full,
                          .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home},
                          .cwd = "/",
                          .netns = "",
                          .mntns = "",
                          .stdinMode = detail::StdinMode::DevNull});
  pid_ = s.pid;
}

NetProcess::~NetProcess() {
  // The negative pid signals a process group, so the child must lead one of its own. waitpid then
  // reaps it, or a zombie would stay.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string appDatabaseUnavailableReason() {
  if (auto reason = Sandbox::unavailableReason()) return "sandbox (unshare --mount --net) not available here: " + *reason;
  for (std::string need : {std::string(kPgBin) + "/initdb", std::string(kPgBin) + "/postgres",
                           std::string("/usr/bin/nsenter"), std::string("/usr/sbin/runuser"), std::string("/usr/bin/psql")}) {
    if (::access(need.c_str(), X_OK) != 0) return need + " is not installed (scripts/install-deps.sh installs it)";
  }
  return "";
}

AppDatabaseServer::AppDatabaseServer() : box_(std::make_unique<Sandbox>()) {
  char tmpl[] = "/var/tmp/vandu-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // mkdtemp makes the folder with mode 0700 for the calling user, so postgres could not enter it
  // before this.
  runProgram("/bin/chown", {"postgres:postgres", dir_});
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  o.cwd = dir_;
  // Local trust lets psql in over the socket without a password, while TCP clients must give the
  // role's password.
  auto init = runProgram("/usr/sbin/runuser", {"-u", "postgres", "--", std::string(kPgBin) + "/initdb", "-D",
                                               dir_ + "/data", "-U", "postgres", "--auth-local=trust",
                                               "--auth-host=scram-sha-256"}, o);
  if (init.exitCode != 0) {
    failure_ = "initdb: " + init.describe();
    return;
  }
  server_ = std::make_unique<NetProcess>(
      *box_, std::vector<std::string>{"/usr/sbin/runuser", "-u", "postgres", "--", std::string(kPgBin) + "/postgres",
                                      "-D", dir_ + "/data", "-k", dir_, "-h", "127.0.0.1", "-p", "5432"});
  bool ready = false;
  for (const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
       !ready && std::chrono::steady_clock::now() < end;) {
    auto r = runProgram("/usr/sbin/runuser",
                        {"-u", "postgres", "--", std::string(kPgBin) + "/pg_isready", "-h", dir_, "-p", "5432"}, o);
    ready = r.exitCode == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    failure_ = "postgres did not become ready";
    return;
  }
  auto role = psqlAsPostgres(std::string("CREATE ROLE vandu LOGIN CREATEDB PASSWORD '") +
                             buildinfo::DashboardDBPassword + "'");
  if (role.exitCode != 0) failure_ = "create role: " + role.describe();
}

AppDatabaseServer::~AppDatabaseServer() {
  // The server goes before the sandbox it runs in and the folder it writes to. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  server_.reset();
  box_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

RunResult AppDatabaseServer::psqlAsPostgres(const std::string& sql, const std::string& database) const {
  RunOptions o;
  o.cwd = dir_;
  o.timeout = std::chrono::seconds(60);
  return runProgram("/usr/sbin/runuser", {"-u", "postgres", "--", "/usr/bin/psql", "-h", dir_, "-p", "5432", "-U",
                                          "postgres", "-d", database, "-v", "ON_ERROR_STOP=1", "-tAc", sql}, o);
}

// Returns once psql is started, not once the SQL has run, so a caller that needs a lock must wait
// until it is held.
std::unique_ptr<NetProcess> AppDatabaseServer::backgroundAsPostgres(const std::string& sql, const std::string& database) const {
  return std::make_unique<NetProcess>(*box_, std::vector<std::string>{"/usr/sbin/runuser", "-u", "postgres", "--", "/usr/bin/psql",
                                                                      "-h", dir_, "-p", "5432", "-U", "postgres", "-d",
                                                                      database, "-X", "-c", sql});
}

bool AppDatabaseServer::createAppDatabase(const std::string& name) const {
  // Two psql calls, because several statements in one -c run as one transaction and DROP DATABASE
  // is refused there. The double quotes keep names such as my-shop valid; the drop fails while a
  // session is still connected to the database.
  for (const std::string& sql : {"DROP DATABASE IF EXISTS \"" + name + "\"", "CREATE DATABASE \"" + name + "\" OWNER vandu"}) {
    auto r = psqlAsPostgres(sql);
    if (r.exitCode != 0) {
      ADD_FAILURE() << sql << ": " << r;
      return false;
    }
  }
  return true;
}

const AppDatabaseServer& appDatabaseServer() {
  static std::once_flag once;
  static std::unique_ptr<AppDatabaseServer> server;
  std::call_once(once, [] { server = std::make_unique<AppDatabaseServer>(); });
  return *server;
}

}  // namespace vandu::bench
