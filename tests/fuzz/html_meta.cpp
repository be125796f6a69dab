// A page's title and description: any text gives two texts, in time linear in the page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docs/html_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  vandu::docs::extractMeta(html);
  vandu::docs::collapseWS(html);
  vandu::docs::htmlUnescapeBasic(html);
  return 0;
}
