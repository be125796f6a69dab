// The text of a PDF held in memory, page by page, through poppler-cpp in reading order (the
// layout pdftotext uses by default).
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "docs/extract_internal.hpp"

namespace vandu::docs::detail {

namespace {

// Poppler reports syntax problems of damaged files on standard error; the extraction has its own
// errors, so those messages are dropped.
void quietPoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

void extractPDF(std::string_view data, CappedText& out) {
  quietPoppler();
  if (data.size() > static_cast<std::size_t>(INT_MAX)) throw Error("not a valid pdf: document too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) throw Error("not a valid pdf: cannot open the document");
  if (doc->is_locked()) throw Error("not a valid pdf: the document is encrypted");
  const int pages = doc->pages();
  // Pages past the cut are not read.
  for (int i = 0; i < pages && !out.full(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    try {
      poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      out.append(std::string_view(utf8.data(), utf8.size()));
      out.append("\n");
    } catch (const std::exception&) {
      // A page whose text cannot be read is left out; the others still count.
    }
  }
}

}  // namespace vandu::docs::detail
