// The streams a run prints to and reads from, bundled in one IO object: standard output,
// standard error, standard input, whether the two output streams are terminals, and whether styled
// text carries colour. The command framework, the output helpers and child processes all use this
// one type; output/ decides terminals and colour for the real process (output::processIO).
#pragma once

#include <iosfwd>

namespace vandu::base {

struct Terminals {
  bool out = false;  // standard output is a terminal
  bool err = false;  // standard error is a terminal
};

class IO {
 public:
  // Streams that are not terminals and carry no colour unless said otherwise.
  IO(std::ostream& out, std::ostream& err, std::istream& in, Terminals terminals = {}, bool color = false)
      : out_(&out), err_(&err), in_(&in), terminals_(terminals), color_(color) {}

  // std::cout, std::cerr and std::cin, taken as plain streams (no terminal, no colour).
  static IO standard();

  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }
  std::istream& in() const { return *in_; }
  bool outIsTerminal() const { return terminals_.out; }
  bool errIsTerminal() const { return terminals_.err; }
  // Whether styles emit escape sequences.
  bool color() const { return color_; }

 private:
  std::ostream* out_;
  std::ostream* err_;
  std::istream* in_;
  Terminals terminals_;
  bool color_;
};

}  // namespace vandu::base
