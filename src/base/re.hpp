// Regular expressions with RE2 syntax and Go's regexp semantics (leftmost-first, UTF-8, inline
// flags (?i)(?s)(?m), ASCII \s \d \b). A Regex is compiled once, usually as a static constant,
// and is safe to use from several threads at once: matching keeps no state in the object.
//   static const base::Regex kAppName("^[a-z][a-z0-9-]*$");
//   if (kAppName.matches(name)) ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace vandu::base {

class Regex {
 public:
  // Compiles the pattern; throws vandu::Error("error parsing regexp: ...") when it is invalid.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  // Number of capturing groups.
  int groups() const;

  // True when the pattern matches anywhere in s (Go's MatchString).
  bool matches(std::string_view s) const;

  // The leftmost match, or nothing (Go's FindString / FindStringIndex).
  std::optional<std::string> find(std::string_view s) const;
  std::optional<std::pair<std::size_t, std::size_t>> findIndex(std::string_view s) const;

  // The leftmost match and its groups: element 0 is the whole match, element i group i (empty
  // when the group took no part). An empty vector when nothing matches (Go's FindStringSubmatch).
  std::vector<std::string> findSubmatch(std::string_view s) const;

  // Successive non-overlapping matches, at most n of them (all when n < 0); an empty match right
  // after a previous match is skipped (Go's FindAllString, FindAllStringSubmatch).
  std::vector<std::string> findAll(std::string_view s, int n = -1) const;
  std::vector<std::vector<std::string>> findAllSubmatch(std::string_view s, int n = -1) const;

  // Replaces every match. replaceAll expands $1, ${1}, $name, ${name} and $$ in the template as
  // Go's ReplaceAllString does (an unknown group gives nothing); replaceAllLiteral inserts the
  // text as it is; replaceAllFunc inserts what the function returns for each match.
  std::string replaceAll(std::string_view s, std::string_view repl) const;
  std::string replaceAllLiteral(std::string_view s, std::string_view repl) const;
  std::string replaceAllFunc(std::string_view s, const std::function<std::string(std::string_view)>& fn) const;

  const re2::RE2& re2() const { return *re_; }

 private:
  // Offsets of the match and its groups found at or after `pos` ({-1,-1} for a group that took
  // no part), or an empty vector when there is none.
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> match(std::string_view s, std::size_t pos,
                                                               int groups) const;
  std::string replace(std::string_view s,
                      const std::function<void(std::string&, const std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>&)>&
                          append) const;
  template <class Deliver>
  void eachMatch(std::string_view s, int n, int groups, Deliver deliver) const;

  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace vandu::base

// Defines `const base::Regex& name()`: the pattern compiled on first use and kept for the life of
// the process (the one-time construction of a function-local static is thread-safe). For the
// modules' shared pattern files:  VANDU_PATTERN(appNameRe, R"re(^[a-z][a-z0-9-]*$)re")
#define VANDU_PATTERN(name, text)                  \
  const ::vandu::base::Regex& name() {             \
    static const ::vandu::base::Regex compiled(text); \
    return compiled;                               \
  }
