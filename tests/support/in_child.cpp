/*
 * Forks a child that runs the two functions and sends their text back through a pipe. The parent
 * reads until the pipe closes, then reaps the child.
 */
#include "support/in_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace vandu::bench {

std::string inChild(const std::function<std::string()>& enter, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = enter();
      if (out.empty()) out = fn();
    } catch (const std::exception& e) {
      out = std::string("(threw) ") + e.what();
    }
    // A pipe may take only part of a long text at once, so the rest is sent from where the last
    // write stopped.
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading comes before waitpid: a child with more text than the pipe holds would block in write
  // while the parent waited for it.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

}  // namespace vandu::bench
