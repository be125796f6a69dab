// The stream budget of PDFs: any bytes are scanned for streams, each decoded through the filters
// its dictionary names, within a budget of a few megabytes the first byte sets; the scan ends or
// refuses, never reads outside the bytes, has its decoders read at most three times the bytes and counts no
// more than the budget.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "docs/extract_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int64_t budget = (static_cast<std::int64_t>(data[0]) + 1) << 14;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  vandu::docs::detail::StreamScan scan;
  try {
    scan = vandu::docs::detail::checkPDFStreams(bytes, budget);
  } catch (const std::exception&) {
    return 0;
  }
  if (scan.inputBytes > 3 * static_cast<std::int64_t>(bytes.size()) || scan.decodedBytes > budget) __builtin_trap();
  return 0;
}
