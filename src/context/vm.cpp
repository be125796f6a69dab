/*
 * Looks up the domain file under HOME afresh on each call, and reports every failure as an empty
 * optional instead of throwing an error of its own.
 */
#include "context/vm.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vandu::context {

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the + 1: " ab\n" has b = 1 and e = 2, giving "ab".
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<VMContext> DetectVM() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::ifstream in(std::string(home) + "/.vandu/domain", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string domain = trimSpace(content.str());
  if (domain.empty()) return std::nullopt;
  return VMContext{domain};
}

}  // namespace vandu::context
