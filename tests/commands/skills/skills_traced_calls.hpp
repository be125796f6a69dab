// The file system calls a clean `vandu` run makes, counted by strace: the kill sweeps of the
// skills tests pick their kill points from these counts.
#pragma once

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bench.hpp"

namespace vandu::bench::skills_calls {

// The calls that create, write, rename or remove files and folders: where a kill can cut a write.
inline const std::vector<std::string> kFileCalls = {"openat", "write", "mkdir", "rename", "renameat2", "unlinkat", "rmdir"};

// How often a clean run of `args` makes each of the calls in kFileCalls (strace's log of them).
inline std::map<std::string, int> countFileCalls(CliRunner& cli, const std::vector<std::string>& args, const TempDir& work) {
  std::string trace;
  for (const auto& c : kFileCalls) trace += (trace.empty() ? "" : ",") + c;
  std::vector<std::string> full = {"-qq", "-o", work.path("calls.log"), "-e", "trace=" + trace, VANDU_BIN};
  full.insert(full.end(), args.begin(), args.end());
  cli.setProgram("strace");
  RunResult r = cli.run(full);
  cli.setProgram(VANDU_BIN);
  if (r.exitCode != 0) throw std::runtime_error("counting run failed: " + r.describe());
  std::map<std::string, int> n;
  std::istringstream lines(readFile(work.path("calls.log")));
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (paren != std::string::npos) ++n[line.substr(0, paren)];
  }
  return n;
}

}  // namespace vandu::bench::skills_calls
