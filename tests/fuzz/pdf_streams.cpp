// The stream budget of PDFs: any bytes are scanned for streams, each decoded through the filters
// its dictionary names, within a budget of a few megabytes the first byte sets; the scan ends or
// refuses, never reads outside the bytes, has its decoders read at most three times the bytes and counts no
// more than the budget. The same bytes read from a file, through windows as small as the second
// byte sets, give the same scan: the same counts, or the same refusal.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "docs/extract_internal.hpp"

namespace {

struct Outcome {
  vandu::docs::detail::StreamScan scan;
  std::string error;
};

template <class Scan>
Outcome outcome(Scan scan) {
  Outcome o;
  try {
    o.scan = scan();
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t budget = (static_cast<std::int64_t>(data[0]) + 1) << 14;
  const std::size_t window = 16 + data[1];
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const Outcome inMemory = outcome([&] { return vandu::docs::detail::checkPDFStreams(bytes, budget); });
  if (inMemory.error.empty() && (inMemory.scan.inputBytes > 3 * static_cast<std::int64_t>(bytes.size()) ||
                                 inMemory.scan.decodedBytes > budget)) {
    __builtin_trap();
  }
  const int fd = ::memfd_create("pdf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == bytes.size()) {
    const Outcome fromFile =
        outcome([&] { return vandu::docs::detail::checkPDFStreams(fd, bytes.size(), budget, window); });
    if (fromFile.error != inMemory.error || fromFile.scan.inputBytes != inMemory.scan.inputBytes ||
        fromFile.scan.decodedBytes != inMemory.scan.decodedBytes) {
      __builtin_trap();
    }
  }
  ::close(fd);
  return 0;
}
