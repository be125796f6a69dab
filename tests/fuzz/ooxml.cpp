// Office documents: any bytes given as a .docx, .xlsx or .pptx (the first byte chooses) are
// turned into text or refused with an error, within the output cap the second byte sets.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "docs/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const names[] = {"a.docx", "a.xlsx", "a.pptx"};
  std::string_view name = names[data[0] % 3];
  int maxChars = data[1] < 128 ? 0 : (data[1] - 127) * 64;  // 0: the fixed cap
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  try {
    vandu::docs::Extract(bytes, "", name, maxChars);
  } catch (const std::exception&) {
  }
  return 0;
}
