#include "output/prompt.hpp"

#include <signal.h>
#include <termios.h>

#include <iterator>

#include <istream>
#include <ostream>

#include "base/text.hpp"
#include "output/io.hpp"

namespace vandu::output {


std::string readLine(const IO& current) {
  // What was printed so far (the question) must be visible before waiting for the answer.
  current.out().flush();
  current.err().flush();
  std::string line;
  std::istream& in = current.in();
  char c;
  while (in.get(c)) {
    line += c;
    if (c == '\n') break;
  }
  in.clear();
  return line;
}

bool isYes(std::string_view answer) {
  const std::string lowered = base::toLower(answer);
  const std::string_view trimmed = base::trimSpace(lowered);
  return trimmed == "y" || trimmed == "yes";
}

bool readYes(const IO& io) { return isYes(readLine(io)); }


namespace {

// The terminal to repair from a signal handler, and the handlers that were there before.
constexpr int kRepairSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
int gRepairFd = -1;
termios gRepairState{};
struct sigaction gPreviousActions[std::size(kRepairSignals)];

extern "C" void repairTerminalAndDie(int sig) {
  // Only async-signal-safe calls: put the terminal back, restore the earlier handling of this
  // signal and raise it again, so the process ends as it would have without us.
  if (gRepairFd >= 0) tcsetattr(gRepairFd, TCSANOW, &gRepairState);
  for (std::size_t i = 0; i < std::size(kRepairSignals); ++i) {
    if (kRepairSignals[i] == sig) sigaction(sig, &gPreviousActions[i], nullptr);
  }
  raise(sig);
}

}  // namespace

EchoOff::EchoOff(int fd) : fd_(fd) {
  termios saved{};
  if (tcgetattr(fd_, &saved) != 0) return;
  gRepairState = saved;
  gRepairFd = fd_;
  struct sigaction repair {};
  repair.sa_handler = repairTerminalAndDie;
  sigemptyset(&repair.sa_mask);
  for (std::size_t i = 0; i < std::size(kRepairSignals); ++i) {
    sigaction(kRepairSignals[i], &repair, &gPreviousActions[i]);
  }
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
  if (!active_) {
    for (std::size_t i = 0; i < std::size(kRepairSignals); ++i) {
      sigaction(kRepairSignals[i], &gPreviousActions[i], nullptr);
    }
    gRepairFd = -1;
  }
}

EchoOff::~EchoOff() {
  if (!active_) return;
  tcsetattr(fd_, TCSANOW, &gRepairState);
  for (std::size_t i = 0; i < std::size(kRepairSignals); ++i) {
    sigaction(kRepairSignals[i], &gPreviousActions[i], nullptr);
  }
  gRepairFd = -1;
}

}  // namespace vandu::output
