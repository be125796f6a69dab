// The stale routing-rule scan of the agent's instruction files: any file content gives findings
// with excerpts cut at their bound.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "openclaw/stale_routing.hpp"

namespace {

// A folder of its own for the scanned file, made once in the working folder (run.sh starts the
// target in a folder of its own and removes it afterwards, this one with it).
const std::string& workspace() {
  static const std::string dir = [] {
    std::string t = std::filesystem::current_path().string() + "/workspace-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = workspace() + "/AGENTS.md";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vandu::openclaw::scanFileForStaleRouting(path, workspace());
  return 0;
}
