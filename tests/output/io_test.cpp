/*
 * Checks how colour is decided and which bytes then reach a real terminal or pipe. A table feeds
 * the decision function with made-up environments; the stream tests fork a child that builds its
 * IO from its own descriptors and variables, and the parent reads back what it printed. The child
 * leaves through _exit and never returns to the test framework, so results are judged in the
 * parent alone.
 */
#include "output/io.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <thread>

#include "output/print.hpp"
#include "output/spinner.hpp"
#include "output/style.hpp"
#include "output/table.hpp"
#include "support/poll.hpp"
#include "support/slowdown.hpp"

namespace vandu::output {
namespace {

using Env = std::map<std::string, std::string>;

TEST(ColorDecision, TerminalAndEnvironment) {
  struct Case {
    bool terminal;
    Env env;
    bool want;
  };
  // A non-empty NO_COLOR wins over CLICOLOR_FORCE=1, which in turn wins over CLICOLOR=0 and over a
  // pipe. Without forcing, a terminal is needed: TERM "dumb" alone gives false, but true once
  // COLORTERM is "truecolor".
  const Case cases[] = {
      {true, {{"TERM", "xterm-256color"}}, true},
      {true, {{"TERM", "xterm"}}, true},
      {true, {{"TERM", "linux"}}, true},
      {true, {{"TERM", "dumb"}}, false},
      {true, {}, false},
      {true, {{"TERM", "vt100"}}, false},
      {true, {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, true},
      {false, {{"TERM", "xterm-256color"}}, false},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, true},  // empty does not count
      {true, {{"TERM", "xterm-256color"}, {"CLICOLOR", "0"}}, false},
      {true, {{"TERM", "xterm-256color"}, {"CLICOLOR", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}}, false},
      {false, {{"CLICOLOR_FORCE", ""}}, false},
      {false, {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, true},
      {false, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false},
  };
  for (const auto& c : cases) {
    // Answers like getenv, with null for an unset name, so that empty and unset stay different.
    // The pointer belongs to the case's map, which outlives the call.
    const auto lookup = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string label = c.terminal ? "tty" : "pipe";
    for (const auto& [k, v] : c.env) label += " " + k + "=" + v;
    EXPECT_EQ(decideColor(c.terminal, lookup), c.want) << label;
  }
}

// Runs `body` in a child whose standard output and error are a pseudo-terminal (or one pipe),
// with the given variables set and the colour variables otherwise removed, and returns what the
// child printed. The child builds its IO from the real process state, as the program does.
std::string runChild(bool pty, const Env& env, const std::function<void()>& body) {
  int fd = -1;
  pid_t pid;
  int pipeFds[2];
  if (pty) {
    // forkpty makes the terminal the child's standard input, output and error and gives the parent
    // the other end in fd.
    pid = forkpty(&fd, nullptr, nullptr, nullptr);
  } else {
    if (pipe(pipeFds) != 0) return "pipe failed";
    pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      dup2(pipeFds[1], STDERR_FILENO);
      close(pipeFds[0]);
      close(pipeFds[1]);
    } else {
      // The parent must drop its own write end, or read would never report the end of the pipe
      // after the child exits.
      close(pipeFds[1]);
      fd = pipeFds[0];
    }
  }
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    for (const char* name : {"TERM", "COLORTERM", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "GOOGLE_CLOUD_SHELL"}) {
      unsetenv(name);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Built after the descriptors and variables are in place, since the colour decision depends on
    // them.
    IO process = processIO();
    ScopedIO use(process);
    body();
    // _exit doesn't flush the C++ streams, so text still buffered would be lost.
    std::cout.flush();
    std::cerr.flush();
    _exit(0);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of pipe, or EIO once the terminal's last writer is gone
    }
  }
  close(fd);
  int status = 0;
  // Waiting comes after reading to the end; the other way round, a child that fills the pipe would
  // block on writing while the parent waits for it.
  waitpid(pid, &status, 0);
  return out;
}

void printSome() {
  Success(io(), "hi");
  Error(io(), "bad");
  KeyValue(io(), "Name", "x");
  Table t({"a"});
  t.append({StatusIcon("running", output::io().color())});
  t.render();
}

TEST(ColorThroughRealStreams, PseudoTerminalGetsColour) {
  // Pieces are searched for instead of comparing the whole text, as a terminal normally turns a
  // newline into "\r\n".
  const std::string out = runChild(true, {{"TERM", "xterm-256color"}}, printSome);
  EXPECT_NE(out.find("\x1b[92m\xe2\x9c\x93\x1b[0m hi"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[91m\xe2\x9c\x97\x1b[0m bad"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1mName:\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[92m\xe2\x97\x8f Running\x1b[0m  "), std::string::npos) << out;
}

TEST(ColorThroughRealStreams, PipeAndNoColorArePlain) {
  // "Name:" is filled to 20 characters, then a space follows. The icon, a space and "Running" take
  // 9 columns plus 2 of gap, so "A" gets 10 spaces.
  const std::string expected = "\xe2\x9c\x93 hi\n\xe2\x9c\x97 bad\nName:" + std::string(15, ' ') +
                               " x\nA          \n\xe2\x97\x8f Running  \n";
  EXPECT_EQ(runChild(false, {{"TERM", "xterm-256color"}}, printSome), expected);
  const std::string ttyPlain = runChild(true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, printSome);
  EXPECT_EQ(ttyPlain.find('\x1b'), std::string::npos) << ttyPlain;
  EXPECT_NE(ttyPlain.find("\xe2\x9c\x93 hi"), std::string::npos);
  // CLICOLOR_FORCE colours a pipe.
  EXPECT_NE(runChild(false, {{"CLICOLOR_FORCE", "1"}}, printSome).find("\x1b[92m\xe2\x9c\x93\x1b[0m hi"),
            std::string::npos);
}

// Passes everything written on to the stream it wraps and notes when `needle` has gone through,
// so work can wait for the spinner's first frame on a real terminal.
class NeedleWatchBuf : public std::streambuf {
 public:
  NeedleWatchBuf(std::streambuf* next, std::string needle) : next_(next), needle_(std::move(needle)) {}
  bool seen() const { return seen_.load(); }

 protected:
  // No put area is set, so a character written singly comes here. An eof argument carries no
  // character, and not_eof reports success for it.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    note(&c, 1);
    return next_->sputc(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    note(s, n);
    return next_->sputn(s, n);
  }
  int sync() override { return next_->pubsync(); }

 private:
  void note(const char* s, std::streamsize n) {
    window_.append(s, static_cast<std::size_t>(n));
    // The search comes before the trimming, so a long write is looked at in full. Keeping the last
    // needle-length bytes finds text split between writes, such as " Wai" followed by "ting".
    if (window_.find(needle_) != std::string::npos) seen_ = true;
    if (window_.size() > needle_.size()) window_.erase(0, window_.size() - needle_.size());
  }
  std::streambuf* next_;
  std::string needle_;
  std::string window_;
  std::atomic<bool> seen_{false};
};

TEST(ColorThroughRealStreams, SpinnerOnlyOnATerminal) {
  bench::slowdown();  // measured here, not in the forked children
  const auto spin = [] {
    // The work lasts until a frame has been drawn (or, where none is, a while).
    NeedleWatchBuf watch(std::cout.rdbuf(), " Waiting");
    // Must be undone before watch is destroyed, or std::cout would keep a pointer to a dead
    // buffer.
    std::streambuf* real = std::cout.rdbuf(&watch);
    const bool terminal = io().outIsTerminal();
    SpinWhile(io(), "Waiting", [&] {
      if (terminal) {
        bench::pollUntil([&] { return watch.seen(); }, std::chrono::seconds(5));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    });
    std::cout.rdbuf(real);
    std::cout << "done\n";
  };
  const std::string tty = runChild(true, {{"TERM", "xterm-256color"}}, spin);
  EXPECT_NE(tty.find("\x1b[?25l"), std::string::npos) << tty;
  EXPECT_NE(tty.find(" Waiting"), std::string::npos) << tty;
  // The line is erased and the cursor shown again directly before the next text, so no frame is
  // left behind.
  EXPECT_NE(tty.find("\x1b[2K\x1b[?25hdone"), std::string::npos) << tty;
  EXPECT_EQ(runChild(false, {{"TERM", "xterm-256color"}}, spin), "done\n");
}

}  // namespace
}  // namespace vandu::output
