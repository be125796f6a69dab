// URLs from pages and answers: parsing, reference resolution against a base (the text before
// the first line break), and the helpers that read or escape parts of one.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "base/url.hpp"
#include "base/web_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view base = in, ref = in;
  if (auto nl = in.find('\n'); nl != std::string_view::npos) {
    base = in.substr(0, nl);
    ref = in.substr(nl + 1);
  }
  if (auto u = vandu::base::parseWebURL(in)) u->text();
  // Each helper either answers or throws its error (an invalid escape, an unparsable reference).
  try {
    vandu::base::resolveURLReference(base, ref);
  } catch (const std::exception&) {
  }
  try {
    vandu::base::queryUnescape(in);
  } catch (const std::exception&) {
  }
  vandu::base::urlHostPort(in);
  vandu::base::urlScheme(in);
  vandu::base::redactURL(in);
  vandu::base::pathEscape(in);
  return 0;
}
