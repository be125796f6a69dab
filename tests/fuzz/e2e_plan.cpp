// End-to-end plans: any text is read as a plan or refused with an error, in bounded time and
// memory (the YAML reader, aliases, nesting, the decoding into the plan's records).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "browser/e2e_plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    vandu::browser::e2ePlan plan = vandu::browser::parsePlan(text, "plan.yaml");
    for (const auto& sc : plan.scenarios) {
      for (const auto& step : sc.steps) vandu::browser::describe(step);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
