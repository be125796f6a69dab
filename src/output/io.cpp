/*
 * Decides whether output is coloured and hands out the IO that printing code uses. decideColor
 * reads its variables through a lookup function, so it works on any environment given to it;
 * processIO passes std::getenv. ScopedIO saves and replaces one shared pointer that io() consults,
 * so nested scopes must end in reverse order of creation.
 */
#include "output/io.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace vandu::output {

namespace {

// Not owned: an installed IO must outlive its ScopedIO. Null selects the process default.
IO* current = nullptr;

bool nonEmpty(const char* v) { return v != nullptr && *v != '\0'; }

bool colorForced(const EnvLookup& env) {
  const char* v = env("CLICOLOR_FORCE");
  return nonEmpty(v) && std::string_view(v) != "0";
}

// A terminal that shows colour, judged by its TERM and COLORTERM.
bool terminalHasColor(const EnvLookup& env) {
  const char* cloud = env("GOOGLE_CLOUD_SHELL");
  if (cloud != nullptr && std::string_view(cloud) == "true") return true;
  std::string colorTerm = env("COLORTERM") ? env("COLORTERM") : "";
  // The cast to unsigned char is required, since std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : colorTerm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (colorTerm == "truecolor" || colorTerm == "24bit" || colorTerm == "yes" || colorTerm == "true") return true;
  const std::string_view term = env("TERM") ? env("TERM") : "";
  if (term == "xterm" || term == "linux" || term == "xterm-kitty" || term == "wezterm" || term == "xterm-ghostty") {
    return true;
  }
  return term.find("256color") != std::string_view::npos || term.find("color") != std::string_view::npos ||
         term.find("ansi") != std::string_view::npos;
}

}  // namespace

bool decideColor(bool stdoutIsTerminal, const EnvLookup& env) {
  if (nonEmpty(env("NO_COLOR"))) return false;
  const bool forced = colorForced(env);
  const char* cliColor = env("CLICOLOR");
  if (cliColor != nullptr && std::string_view(cliColor) == "0" && !forced) return false;
  // With CLICOLOR_FORCE=1 and output to a pipe, this test fails and the last return still gives
  // true.
  if (stdoutIsTerminal && terminalHasColor(env)) return true;
  return forced;
}

IO processIO() {
  const Terminals terminals{isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
  const bool color = decideColor(terminals.out, [](const char* name) { return std::getenv(name); });
  return IO(std::cout, std::cerr, std::cin, terminals, color);
}

IO& io() {
  if (current != nullptr) return *current;
  // Built once, so later changes to the environment have no effect on it.
  static IO process = processIO();
  return process;
}

ScopedIO::ScopedIO(IO& io) : previous_(current) { current = &io; }

ScopedIO::~ScopedIO() { current = previous_; }

StringIO::StringIO(std::string input, Terminals terminals, bool color)
    : in_(std::move(input)), io_(out_, err_, in_, terminals, color) {}

}  // namespace vandu::output
