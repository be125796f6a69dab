#include "output/json.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "output/print.hpp"

namespace vandu::output {

void PrintRawJSON(const IO& io, std::string_view data) {
  if (auto tree = base::tryParseJSON(data)) {
    PrintJSON(io, *tree);
    return;
  }
  io.out() << OutsideText(io, data) << '\n';
  io.out().flush();
}


}  // namespace vandu::output
