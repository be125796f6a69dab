#include "output/json.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace vandu::output {

void PrintRawJSON(std::string_view data) {
  if (auto tree = base::tryParseJSON(data)) {
    PrintJSON(*tree);
    return;
  }
  IO& current = io();
  current.out() << (current.outIsTerminal() ? base::sanitizeTerminal(data) : std::string(data)) << '\n';
  current.out().flush();
}

}  // namespace vandu::output
