// Fake programs as bash scripts. Each call appends one record to a shared log under an flock:
//   name NUL argc NUL arg1 NUL … argN NUL
// so arguments keep every byte but NUL (which argv cannot hold anyway). Answers are kept in
// side files and copied out with cat, so their text never passes through shell quoting.
#include "support/fake_bin.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vandu::bench {

// Each fake is kept in memory as a Spec and rendered into a complete bash script. A FakeProgram
// handle looks its Spec up by name, changes it and renders it again, so the next call of the
// program sees the change. A running script logs its call, runs the prelude, tries the rules in
// order and ends with the body or the fallback answer. The test reads calls back by parsing the
// shared log, which replacing a fake leaves as it is.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

namespace {

void checkName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw std::invalid_argument(fmt::format("fake program name {:?} is not a plain file name", name));
  }
}

}  // namespace

FakeBin::FakeBin() : root_("fakebin") {
  makeDirs(dir(), 0755);
  makeDirs(root_.path("answers"), 0755);
  writeFile(logPath(), "", 0666);
}

// The reference points into specs_, so it holds only until the next add(); handles therefore keep
// the name and look it up each time.
FakeBin::Spec& FakeBin::spec(const std::string& name) {
  for (auto& s : specs_) {
    if (s.name == name) return s;
  }
  throw std::invalid_argument(fmt::format("no fake program {:?}", name));
}

FakeProgram FakeBin::add(const std::string& name, FakeAnswer answer) {
  checkName(name);
  // Replacing drops the old rules, body and prelude; handles made earlier for this name now script
  // the new fake.
  std::erase_if(specs_, [&](const Spec& s) { return s.name == name; });
  specs_.push_back(Spec{name, {}, std::move(answer), {}, {}});
  render(specs_.back());
  return FakeProgram(this, name);
}

FakeProgram FakeBin::addScript(const std::string& name, const std::string& bashBody) {
  return add(name).script(bashBody);
}

FakeProgram FakeBin::program(const std::string& name) {
  spec(name);
  return FakeProgram(this, name);
}

void FakeBin::render(const Spec& s) {
  const std::string answers = root_.path("answers");
  int n = 0;
  auto answerCode = [&](const FakeAnswer& a) {
    std::string base = fmt::format("{}/{}.{}", answers, s.name, n++);
    writeFile(base + ".out", a.out, 0644);
    writeFile(base + ".err", a.err, 0644);
    return fmt::format("cat {} ; cat {} >&2 ; exit {}", shellQuote(base + ".out"), shellQuote(base + ".err"),
                       a.exitCode);
  };

  std::string sh = "#!/bin/bash\n# Fake program written by the test bench: logs its arguments and answers from a script.\n";
  // The argument printf is skipped when there are none, since it would still print one NUL and
  // shift every later field. Descriptor 9 closes with the group, freeing the lock before the body
  // runs, so a body may call another fake.
  sh += fmt::format("{{ flock 9; {{ printf '%s\\0%d\\0' {} \"$#\"; if (( $# )); then printf '%s\\0' \"$@\"; fi; }} >&9; }} 9>>{}\n",
                    shellQuote(s.name), shellQuote(logPath()));
  if (!s.prelude.empty()) {
    sh += s.prelude;
    sh += "\n";
  }
  sh += "__fake_args=\"$*\"\n";
  for (const auto& rule : s.rules) {
    // The unquoted variable makes the pattern a glob. Arguments are joined first, so "a b" as one
    // argument matches like a and b as two. A match exits, so later rules and the body are not
    // reached.
    sh += fmt::format("__fake_pattern={}\nif [[ $__fake_args == $__fake_pattern ]]; then {} ; fi\n",
                      shellQuote(rule.pattern), answerCode(rule.answer));
  }
  sh += "unset __fake_args __fake_pattern\n";
  if (!s.body.empty()) {
    sh += s.body;
    sh += "\n";
  } else {
    sh += answerCode(s.fallback) + "\n";
  }
  writeFile(fmt::format("{}/{}", dir(), s.name), sh, 0755);
}

std::vector<FakeCall> FakeBin::allCalls() const {
  const std::string log = readFile(logPath());
  std::vector<FakeCall> calls;
  size_t pos = 0;
  auto field = [&]() -> std::string {
    size_t end = log.find('\0', pos);
    if (end == std::string::npos) throw std::runtime_error("fake program log is cut short");
    std::string f = log.substr(pos, end - pos);
    pos = end + 1;
    return f;
  };
  while (pos < log.size()) {
    FakeCall c;
    c.program = field();
    // The count tells where a record ends: npm, 2, install, -g reads two arguments, and the next
    // field is a new program name.
    int argc = std::stoi(field());
    for (int i = 0; i < argc; ++i) c.args.push_back(field());
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<std::vector<std::string>> FakeBin::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : allCalls()) {
    if (c.program == name) out.push_back(std::move(c.args));
  }
  return out;
}

void FakeBin::clearCalls() const { writeFile(logPath(), "", 0666); }

FakeProgram& FakeProgram::on(const std::string& pattern, FakeAnswer answer) {
  auto& s = bin_->spec(name_);
  s.rules.push_back(FakeBin::Rule{pattern, std::move(answer)});
  bin_->render(s);
  return *this;
}

FakeProgram& FakeProgram::otherwise(FakeAnswer answer) {
  auto& s = bin_->spec(name_);
  s.fallback = std::move(answer);
  // render() prefers a body over the fallback, so a body left here would hide this answer.
  s.body.clear();
  bin_->render(s);
  return *this;
}

FakeProgram& FakeProgram::script(const std::string& bashBody) {
  auto& s = bin_->spec(name_);
  s.body = bashBody;
  bin_->render(s);
  return *this;
}

FakeProgram& FakeProgram::prelude(const std::string& bashCode) {
  auto& s = bin_->spec(name_);
  s.prelude = bashCode;
  bin_->render(s);
  return *this;
}

std::string FakeProgram::path() const { return fmt::format("{}/{}", bin_->dir(), name_); }

}  // namespace vandu::bench
