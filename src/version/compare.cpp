/*
 * Reads version texts into three numbers, compares them, and strips product names from version
 * texts. IsNewer builds on parseSemver, which reads each number through readInt with a shared
 * position. normalizeVersion stands apart: parseSemver refuses a leading "v", so a text carrying
 * one has to be reduced before it is compared.
 */
#include "version/compare.hpp"

#include <limits>

namespace vandu::version {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Moves i past what it reads, even on failure; out is written on success alone.
bool readInt(std::string_view s, size_t& i, int64_t& out) {
  while (i < s.size() && isBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t start = i;
  uint64_t v = 0;
  // A negative number may be one larger in magnitude, as int64_t reaches -9223372036854775808.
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
  // Filled apart from out, so a failed parse such as "1.2" leaves the caller's value untouched.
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
  // The first differing number decides: 1.10.0 beats 1.9.5 because 10 > 9. "1.2.3-beta" and
  // "1.2.3" count as equal, so neither is newer.
  if (r.major != l.major) return r.major > l.major;
  if (r.minor != l.minor) return r.minor > l.minor;
  return r.patch > l.patch;
}

std::string normalizeVersion(std::string_view v) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
  for (std::string_view prefix : {"OpenClaw ", "openclaw ", "openclaw/"}) {
    if (v.starts_with(prefix)) v.remove_prefix(prefix.size());
  }
  if (v.starts_with("v")) v.remove_prefix(1);
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  std::size_t end = 0;
  while (end < v.size() && !isSpace(v[end])) ++end;
  return std::string(v.substr(0, end));
}

}  // namespace vandu::version
