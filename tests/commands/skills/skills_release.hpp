// A skills release served by the fake API: the skills tests that sync from a release build one
// per test.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "base/crypto.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"

namespace vandu::bench::skills_release {

// A release of one skill `name` holding `files` (relative path to bytes), served by the fake API
// as manifest and tarball; returns the skill's tree hash.
inline std::string serveRelease(FakeAPI& api, const TempDir& work, const std::string& tag, const std::string& name,
                                const std::map<std::string, std::string>& files) {
  const std::string root = work.path("release-" + tag);
  std::filesystem::remove_all(root);
  for (const auto& [rel, bytes] : files) writeFile(root + "/" + name + "/" + rel, bytes);
  RunResult tar = runProgram("tar", {"-czf", work.path(tag + ".tgz"), "-C", root, name});
  if (tar.exitCode != 0) throw std::runtime_error(tar.describe());
  const std::string tgz = readFile(work.path(tag + ".tgz"));
  const std::string hash = skills::hashOnDiskSkill(root + "/" + name);
  api.on("GET", "/skills/manifest.json", 200,
         nlohmann::json{{"schema", 1},
                        {"version", tag},
                        {"tarball", tag + ".tgz"},
                        {"tarball_sha256", base::sha256Hex(tgz)},
                        {"skills", {{{"name", name}, {"sha256", hash}}}}});
  api.on("GET", "/skills/" + tag + ".tgz", Reply{200, tgz, "application/gzip"});
  return hash;
}

}  // namespace vandu::bench::skills_release
