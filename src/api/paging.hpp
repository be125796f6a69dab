// "Fetch all pages" for the paged listings of the API: ask for page 1, 2, … until a page comes
// back shorter than the page size, joining the items in the order received. A service that keeps
// answering with full pages (one that ignores the page number, say) would keep the loop going
// for ever, so the loop also stops at a page cap and then fails with a text that says so.
//
//   std::vector<Instance> all = fetchAllPages(
//       [&](int page) { return parseAnswer<std::vector<Instance>>(c.Get(pathOf(page)), …); },
//       100, "list instances");
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace vandu::api {

// Pages fetched at most by one listing: 1000 pages of 100 items is far beyond any real fleet.
inline constexpr int kMaxPages = 1000;

// Calls fetchPage(1), fetchPage(2), … (each returns the page's items as a std::vector) and
// returns all items joined. A page with fewer than `perPage` items ends the listing; a page of
// exactly `perPage` costs one more request. An error of any page ends the listing with that
// error, dropping the pages read so far. After `maxPages` full pages it throws
// "<what>: stopped after <maxPages> pages of <perPage> items: the service kept sending full pages".
template <class Fetch>
auto fetchAllPages(Fetch&& fetchPage, std::size_t perPage, std::string_view what,
                   int maxPages = kMaxPages) -> std::decay_t<decltype(fetchPage(1))> {
  std::decay_t<decltype(fetchPage(1))> all;
  for (int page = 1;; ++page) {
    auto items = fetchPage(page);
    const std::size_t n = items.size();
    all.insert(all.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
    if (n < perPage) return all;
    if (page >= maxPages) {
      throw Error(fmt::format(
          "{}: stopped after {} pages of {} items: the service kept sending full pages", what,
          maxPages, perPage));
    }
  }
}

// fetchAllPages with the requests on a thread of their own, for listings large enough that
// decoding a page takes about as long as fetching the next one. fetchBody(page) runs on that
// thread, one page after another; decodePage(page, body) runs on the caller's thread for each
// page in order while later pages are still being fetched, and returns how many items the page
// held. The fetching thread asks for the next page only when the body it has is a JSON list of
// `perPage` items or more (counted without decoding), so the requests made are those of
// fetchAllPages; should decodePage still read a full page out of a body the count did not
// take, the caller's thread fetches the pages after it itself. It runs at most a few pages ahead
// of the page being decoded, so a page that arrives but fails to decode costs at most those few
// requests more. The errors are those of fetchAllPages: the first page that fails to arrive or to
// decode ends the listing with its error.
void fetchAllPagesAhead(const std::function<std::string(int page)>& fetchBody,
                        const std::function<std::size_t(int page, std::string_view body)>& decodePage,
                        std::size_t perPage, std::string_view what, int maxPages = kMaxPages);

}  // namespace vandu::api
