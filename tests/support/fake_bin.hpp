// Fake outside programs (systemctl, openclaw, npm, sudo …) for command tests: small bash scripts
// written into a temporary bin folder that goes first on the child's PATH. Each call is logged
// with its full argv (spaces, quotes and newlines intact) and answered from a script.
#pragma once

#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace vandu::bench {

// What a fake prints and how it exits.
struct FakeAnswer {
  std::string out{};   // written to stdout as is
  std::string err{};   // written to stderr as is
  int exitCode = 0;
};

// One logged call of a fake.
struct FakeCall {
  std::string program{};            // the fake's name
  std::vector<std::string> args{};  // argv[1..]
};

class FakeBin;

// Handle for scripting one fake; every change rewrites its script at once.
class FakeProgram {
 public:
  // Answer calls whose arguments, joined by single spaces, match the bash glob `pattern`
  // ("is-active *", "install -g *"). Rules are tried in the order they were added.
  FakeProgram& on(const std::string& pattern, FakeAnswer answer);
  // The answer when no rule matches (default: nothing printed, exit 0).
  FakeProgram& otherwise(FakeAnswer answer);
  // Bash code run after logging when no rule matches, in place of the default answer; "$@" holds
  // the arguments. Example: script("exec \"$@\"") makes a pass-through `sudo`.
  FakeProgram& script(const std::string& bashBody);
  // Bash code run on every call right after logging, before the rules: for fakes that record
  // more than their arguments (the environment they saw, say). "$@" holds the arguments.
  FakeProgram& prelude(const std::string& bashCode);
  // The script's path.
  std::string path() const;

 private:
  friend class FakeBin;
  FakeProgram(FakeBin* bin, std::string name) : bin_(bin), name_(std::move(name)) {}
  FakeBin* bin_;
  std::string name_{};
};

class FakeBin {
 public:
  // A fresh bin folder of its own.
  FakeBin();

  // The folder to put first on PATH.
  std::string dir() const { return root_.path("bin"); }

  // Adds (or replaces) a fake that always gives `answer`.
  FakeProgram add(const std::string& name, FakeAnswer answer = {});
  // Adds (or replaces) a fake whose body is the given bash code, run after logging.
  FakeProgram addScript(const std::string& name, const std::string& bashBody);
  // The handle of a fake added before.
  FakeProgram program(const std::string& name);

  // The argument lists of every call of `name`, oldest first.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // Every call of every fake, oldest first.
  std::vector<FakeCall> allCalls() const;
  // Forgets the calls logged so far.
  void clearCalls() const;

 private:
  friend class FakeProgram;
  struct Rule {
    std::string pattern{};
    FakeAnswer answer;
  };
  struct Spec {
    std::string name{};
    std::vector<Rule> rules{};
    FakeAnswer fallback;
    std::string body{};  // when set, replaces the fallback answer
    std::string prelude{};  // run before the rules
  };
  Spec& spec(const std::string& name);
  void render(const Spec& s);
  std::string logPath() const { return root_.path("calls.log"); }

  TempDir root_;
  std::vector<Spec> specs_{};
};

// Quotes text for bash as one single-quoted word (for the scripts of fake programs).
std::string shellQuote(const std::string& s);

}  // namespace vandu::bench
