// Reading the answer to a y/N question from standard input of the current IO, and typing that
// is not echoed (secrets asked on a terminal).
#pragma once

#include <string>
#include <string_view>

namespace vandu::base {
class IO;
}

namespace vandu::output {

// Reads one line from standard input of `io`, up to and including the line break. At the end of the input whatever was read counts (possibly nothing);
// a read error is not reported.
std::string readLine(const base::IO& io);

// True when the answer, lower-cased and trimmed of white space, is "y" or "yes".
bool isYes(std::string_view answer);

// readLine(io) judged by isYes(): the answer to "Continue? [y/N] ".
bool readYes(const base::IO& io);

// Turns the echo of the terminal `fd` off for as long as it lives (nothing happens when `fd` is
// not a terminal). The terminal is put back as it was when the object goes, and also when a
// signal ends the process meanwhile (Ctrl-C, Ctrl-\\, a hang-up, a kill): many shells do not
// repair a terminal left without echo. One at a time per process.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool active_ = false;
};

}  // namespace vandu::output
