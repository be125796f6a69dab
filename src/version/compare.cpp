#include "version/compare.hpp"

#include <limits>

namespace vandu::version {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool readInt(std::string_view s, size_t& i, int64_t& out) {
  while (i < s.size() && isBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t start = i;
  uint64_t v = 0;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > limit) return false;
    ++i;
  }
  if (i == start) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

bool parseSemver(std::string_view v, Semver& out) {
  size_t i = 0;
  Semver r;
  if (!readInt(v, i, r.major)) return false;
  if (i >= v.size() || v[i] != '.') return false;
  ++i;
  if (!readInt(v, i, r.minor)) return false;
  if (i >= v.size() || v[i] != '.') return false;
  ++i;
  if (!readInt(v, i, r.patch)) return false;
  out = r;
  return true;
}

bool IsNewer(std::string_view remote, std::string_view local) {
  Semver r, l;
  if (!parseSemver(remote, r) || !parseSemver(local, l)) return false;
  if (r.major != l.major) return r.major > l.major;
  if (r.minor != l.minor) return r.minor > l.minor;
  return r.patch > l.patch;
}

}  // namespace vandu::version
