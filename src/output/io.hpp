// The IO of the run: the process has one default IO bound to std::cout, std::cerr and std::cin
// (terminals and colour decided from the environment); a run or a test installs its own IO with
// ScopedIO. Commands print through the IO of their run context; io() is for the command framework,
// the entry point and the approval gate.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>

#include "base/io.hpp"

namespace vandu::output {

// Reads an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Whether styled text carries escape sequences. Decided once per process from standard output:
// on when it is a terminal that supports colour (by TERM and COLORTERM), off when NO_COLOR is
// non-empty or CLICOLOR is "0"; a non-empty CLICOLOR_FORCE other than "0" switches colour on
// anyway (also when standard output is not a terminal, and over CLICOLOR=0), except under NO_COLOR.
bool decideColor(bool stdoutIsTerminal, const EnvLookup& env);

using base::IO;
using base::Terminals;

// An IO over std::cout, std::cerr and std::cin, with the terminal tests of fds 1 and 2 and the
// colour decision made from the process environment now.
IO processIO();

// The IO in use: the innermost ScopedIO's, else the process default (created on first use).
IO& io();

// Makes `io` the current IO until the ScopedIO is destroyed. For tests and in-process runs; not
// meant to be switched while another thread prints.
class ScopedIO {
 public:
  explicit ScopedIO(IO& io);
  ~ScopedIO();
  ScopedIO(const ScopedIO&) = delete;
  ScopedIO& operator=(const ScopedIO&) = delete;

 private:
  IO* previous_;
};

// An IO over string streams: what was printed is read back with out() and err(); `input` is what
// standard input holds. Not installed anywhere: a test puts io() into the run context it passes.
//   StringIO cap("y\n");  output::Success(cap.io(), "done");  EXPECT_EQ(cap.out(), "✓ done\n");
class StringIO {
 public:
  explicit StringIO(std::string input = "", Terminals terminals = {}, bool color = false);
  StringIO(const StringIO&) = delete;
  StringIO& operator=(const StringIO&) = delete;
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  IO& io() { return io_; }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  IO io_;
};

// A StringIO installed as the process-wide IO for its lifetime, for tests of the framework and
// the approval gate, which print through output::io().
class CapturedIO : public StringIO {
 public:
  explicit CapturedIO(std::string input = "", Terminals terminals = {}, bool color = false)
      : StringIO(std::move(input), terminals, color), scope_(io()) {}

 private:
  ScopedIO scope_;
};

}  // namespace vandu::output
