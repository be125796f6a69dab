// Version comparison of the tool's "major.minor.patch" version texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandu::version {

struct Semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// Reads "%d.%d.%d" in the manner of formatted scanning: blanks before each number are skipped,
// a number may carry a sign, the dots follow the numbers directly, and anything after the third
// number is ignored. Returns false when the three numbers cannot be read.
bool parseSemver(std::string_view v, Semver& out);

// True only when both texts parse and `remote` is strictly higher than `local`.
bool IsNewer(std::string_view remote, std::string_view local);

// An OpenClaw version text reduced to the bare version: white space trimmed, the prefixes
// "OpenClaw ", "openclaw " and "openclaw/" removed (each at most once, in that order), then one
// leading "v", and the first whitespace-separated field of the rest: "openclaw/v1.2.3 (abc)"
// gives "1.2.3". Never fails; an empty text stays empty.
std::string normalizeVersion(std::string_view v);

}  // namespace vandu::version
