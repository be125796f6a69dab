// RE2 behind Go's regexp operations: the iteration over successive matches and the replacement
// loop follow Go's rules for empty matches, which RE2's own GlobalReplace does not share exactly.
#include "base/re.hpp"

#include <re2/re2.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace vandu::base {

namespace {

using Offsets = std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>;

// ASCII only, so any byte of a multi-byte UTF-8 character ends a group name in a replacement
// template.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Width of the character at s[pos] for stepping past an empty match (0 at the end).
std::size_t stepWidth(std::string_view s, std::size_t pos) { return pos < s.size() ? decodeRune(s, pos).size : 0; }

// A negative start marks a group that took no part, which becomes an empty string; callers cannot
// tell it from a group that matched empty text.
std::string slice(std::string_view s, const std::pair<std::ptrdiff_t, std::ptrdiff_t>& r) {
  if (r.first < 0) return {};
  return std::string(s.substr(static_cast<std::size_t>(r.first), static_cast<std::size_t>(r.second - r.first)));
}

}  // namespace

// RE2 reports a bad pattern through ok() instead of throwing, so the check turns it into an
// exception; its own logging is off because the message travels in the Error.
Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  re_ = std::make_unique<RE2>(re2::StringPiece(pattern_.data(), pattern_.size()), options);
  if (!re_->ok()) throw Error("error parsing regexp: " + re_->error());
}

// Defined here because the header only forward-declares RE2, and destroying or moving the
// unique_ptr needs the complete type.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

int Regex::groups() const { return re_->NumberOfCapturingGroups(); }

// One slot more than `groups` is needed, as slot 0 holds the whole match. The full text is passed
// together with `pos`, not a cut-off suffix, so "^" and "\b" still judge by what stands before
// `pos`.
Offsets Regex::match(std::string_view s, std::size_t pos, int groups) const {
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
  if (!re_->Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, pieces.data(),
                  static_cast<int>(pieces.size()))) {
    return {};
  }
  Offsets out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) {
    if (p.data() == nullptr) {
      out.emplace_back(-1, -1);
    } else {
      // The pieces point into `s` itself, so the pointer difference is a byte offset.
      const std::ptrdiff_t start = p.data() - s.data();
      out.emplace_back(start, start + static_cast<std::ptrdiff_t>(p.size()));
    }
  }
  return out;
}

bool Regex::matches(std::string_view s) const {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

// Byte offsets, the end exclusive. Asking for 0 groups spares RE2 the work of locating captures.
std::optional<std::pair<std::size_t, std::size_t>> Regex::findIndex(std::string_view s) const {
  const Offsets m = match(s, 0, 0);
  if (m.empty()) return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(m[0].first), static_cast<std::size_t>(m[0].second));
}

std::optional<std::string> Regex::find(std::string_view s) const {
  const auto idx = findIndex(s);
  if (!idx) return std::nullopt;
  return std::string(s.substr(idx->first, idx->second - idx->first));
}

std::vector<std::string> Regex::findSubmatch(std::string_view s) const {
  const Offsets m = match(s, 0, groups());
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& r : m) out.push_back(slice(s, r));
  return out;
}

// Hands accepted matches to `deliver` from left to right. With "a*" on "baaac" it delivers (0,0),
// then (1,4); the empty match at 4 is dropped because it touches the previous end, and (5,5) is
// delivered last.
template <class Deliver>
void Regex::eachMatch(std::string_view s, int n, int groups, Deliver deliver) const {
  const std::size_t end = s.size();
  std::ptrdiff_t prevMatchEnd = -1;
  std::size_t pos = 0;
  // `i` counts delivered matches only, so a dropped empty match does not use up `n`. `pos` may
  // equal `end`, which allows an empty match at the end of the text.
  for (int i = 0; (n < 0 || i < n) && pos <= end;) {
    const Offsets m = match(s, pos, groups);
    if (m.empty()) break;
    bool accept = true;
    if (m[0].second == static_cast<std::ptrdiff_t>(pos)) {
      // An empty match: never right after the previous match; step one character on.
      if (m[0].first == prevMatchEnd) accept = false;
      const std::size_t width = stepWidth(s, pos);
      // At the end of the text the width is 0; `end + 1` then stops the loop, which would
      // otherwise repeat the same match.
      pos = width > 0 ? pos + width : end + 1;
    } else {
      // This also covers an empty match found further on than `pos`: the next round meets it again
      // at the new `pos` and drops it through `prevMatchEnd`.
      pos = static_cast<std::size_t>(m[0].second);
    }
    prevMatchEnd = m[0].second;
    if (accept) {
      deliver(m);
      ++i;
    }
  }
}

std::vector<std::string> Regex::findAll(std::string_view s, int n) const {
  std::vector<std::string> out;
  eachMatch(s, n, 0, [&](const Offsets& m) { out.push_back(slice(s, m[0])); });
  return out;
}

std::vector<std::vector<std::string>> Regex::findAllSubmatch(std::string_view s, int n) const {
  std::vector<std::vector<std::string>> out;
  eachMatch(s, n, groups(), [&](const Offsets& m) {
    std::vector<std::string> one;
    one.reserve(m.size());
    for (const auto& r : m) one.push_back(slice(s, r));
    out.push_back(std::move(one));
  });
  return out;
}

// Copies the text between matches and lets `append` write each replacement. Putting "x" for "a*"
// in "baaac" gives "xbxcx": the empty match at 4, right after "aaa", adds nothing.
std::string Regex::replace(std::string_view s,
                           const std::function<void(std::string&, const Offsets&)>& append) const {
  std::string out;
  std::size_t lastMatchEnd = 0;
  std::size_t searchPos = 0;
  const int nGroups = groups();
  while (searchPos <= s.size()) {
    const Offsets m = match(s, searchPos, nGroups);
    if (m.empty()) break;
    const auto start = static_cast<std::size_t>(m[0].first);
    const auto stop = static_cast<std::size_t>(m[0].second);
    out.append(s.substr(lastMatchEnd, start - lastMatchEnd));
    // No replacement for an empty match right after another match.
    if (stop > lastMatchEnd || start == 0) append(out, m);
    lastMatchEnd = stop;
    const std::size_t width = stepWidth(s, searchPos);
    // Moves to the end of the match, but by at least one whole character, so an empty match cannot
    // stall the loop or split a UTF-8 sequence. At the end of the text the width is 0 and the next
    // branch steps past it.
    if (searchPos + width > stop) {
      searchPos += width;
    } else if (searchPos + 1 > stop) {
      ++searchPos;
    } else {
      searchPos = stop;
    }
  }
  out.append(s.substr(lastMatchEnd));
  return out;
}

std::string Regex::replaceAll(std::string_view s, std::string_view repl) const {
  const auto& names = re_->NamedCapturingGroups();
  return replace(s, [&](std::string& out, const Offsets& m) {
    std::string_view t = repl;
    while (!t.empty()) {
      const std::size_t dollar = t.find('$');
      if (dollar == std::string_view::npos) break;
      out.append(t.substr(0, dollar));
      t.remove_prefix(dollar + 1);
      if (!t.empty() && t[0] == '$') {
        out += '$';
        t.remove_prefix(1);
        continue;
      }
      // $name or ${name}; a malformed reference leaves the "$" as text.
      std::string_view rest = t;
      const bool brace = !rest.empty() && rest[0] == '{';
      if (brace) rest.remove_prefix(1);
      // The name takes as many name bytes as it can: "$1x" refers to a group called "1x", while
      // "${1}x" is group 1 followed by "x".
      std::size_t len = 0;
      while (len < rest.size() && isNameByte(rest[len])) ++len;
      // `t` still starts right after the "$", so whatever follows it is copied as ordinary text by
      // later rounds.
      if (len == 0 || (brace && (len >= rest.size() || rest[len] != '}'))) {
        out += '$';
        continue;
      }
      const std::string_view name = rest.substr(0, len);
      t = rest.substr(len + (brace ? 1 : 0));
      long num = 0;
      for (const char c : name) {
        // A name with a non-digit is no index, and the limit stops `num` before another digit
        // could overflow it; both cases fall back to the lookup by name.
        if (c < '0' || c > '9' || num >= 100'000'000) {
          num = -1;
          break;
        }
        num = num * 10 + (c - '0');
      }
      // "0" is the whole match, but "01" is not taken as a number.
      if (name.size() > 1 && name[0] == '0') num = -1;
      if (num < 0) {
        const auto it = names.find(std::string(name));
        if (it != names.end()) num = it->second;
      }
      // An index beyond the last group, or a name that was not found (`num` still -1), inserts
      // nothing.
      if (num >= 0 && static_cast<std::size_t>(num) < m.size()) out += slice(s, m[static_cast<std::size_t>(num)]);
    }
    out.append(t);
  });
}

// `repl` bypasses the template expansion, so a "$" in it has no special meaning.
std::string Regex::replaceAllLiteral(std::string_view s, std::string_view repl) const {
  return replace(s, [&](std::string& out, const Offsets&) { out.append(repl); });
}

// `fn` receives a view into `s`, not a copy, and sees the whole match without its groups.
std::string Regex::replaceAllFunc(std::string_view s, const std::function<std::string(std::string_view)>& fn) const {
  return replace(s, [&](std::string& out, const Offsets& m) {
    out += fn(s.substr(static_cast<std::size_t>(m[0].first), static_cast<std::size_t>(m[0].second - m[0].first)));
  });
}

}  // namespace vandu::base
