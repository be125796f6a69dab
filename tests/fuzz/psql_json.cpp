// The JSON that psql prints for `app db` (numbers kept exact), read and printed again as the
// command prints it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    nlohmann::json rows = vandu::base::parseJSON(text, vandu::base::JsonNumbers::Exact);
    vandu::base::toJSONText(rows, vandu::base::JsonStyle{.indent = true});
  } catch (const std::exception&) {
  }
  return 0;
}
