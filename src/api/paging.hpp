// "Fetch all pages" for the paged listings of the API: ask for page 1, 2, … until a page comes
// back shorter than the page size, joining the items in the order received. There is no cap on
// the number of pages (a fleet of any size is listed whole); a service that keeps answering with
// the same page (one that ignores the page number, say) would keep the loop going for ever, so
// a page whose body repeats an earlier page's ends the listing with a text that says so.
//
//   std::vector<User> all = fetchAllPages(
//       [&](int page) { return c.Get(pathOf(page)); },
//       [&](int page, std::string_view body) { return usersOf(body, …); }, 100, "list users");
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "api/transport.hpp"
#include "base/error.hpp"

namespace vandu::api {

// Remembers the bodies of the pages of one listing (by a 64-bit hash and the length) and fails
// when a page repeats an earlier one:
// "<what>: page <n> repeats page <m>: the service keeps sending the same page".
class PageRepeatGuard {
 public:
  explicit PageRepeatGuard(std::string_view what) : what_(what) {}
  void check(int page, std::string_view body) { checkKey(page, keyOf(body)); }
  // The same check split in two: the key of a body (which any thread may work out) and the
  // check of the pages' keys in order.
  static std::string keyOf(std::string_view body);
  void checkKey(int page, std::string key);

 private:
  std::string what_;
  std::unordered_map<std::string, int> seen_;  // hash and length → the first page with them
};

// Calls fetchBody(1), fetchBody(2), … (each returns the page's answer body) and decodePage(page,
// body) on each (it returns the page's items as a std::vector), and returns all items joined. A
// page with fewer than `perPage` items ends the listing; a page of exactly `perPage` costs one more
// request. The requests go through one HTTP handle (and its connection). An error of any page
// ends the listing with that error, dropping the pages read so far; so does a page whose body
// repeats an earlier one (PageRepeatGuard).
template <class FetchBody, class Decode>
auto fetchAllPages(FetchBody&& fetchBody, Decode&& decodePage, std::size_t perPage, std::string_view what)
    -> std::decay_t<decltype(decodePage(1, std::string_view()))> {
  std::decay_t<decltype(decodePage(1, std::string_view()))> all;
  PageRepeatGuard repeats(what);
  detail::ReusedHandleScope oneHandle;  // the pages go through one HTTP handle
  for (int page = 1;; ++page) {
    const std::string body = fetchBody(page);
    repeats.check(page, body);
    auto items = decodePage(page, std::string_view(body));
    const std::size_t n = items.size();
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    if (n < perPage) return all;
  }
}

// fetchAllPages with the requests on a thread of their own, for listings large enough that
// decoding a page takes about as long as fetching the next one. fetchBody(page) runs on that
// thread, one page after another, through one HTTP handle; decodePage(page, body) runs on the caller's thread for each
// page in order while later pages are still being fetched, and returns how many items the page
// held. The fetching thread asks for the next page only when the body it has is a JSON list of
// `perPage` items or more (counted without decoding), so the requests made are those of
// fetchAllPages; should decodePage still read a full page out of a body the count did not
// take, the caller's thread fetches the pages after it itself. It runs at most a few pages ahead
// of the page being decoded, so a page that arrives but fails to decode costs at most those few
// requests more. The errors are those of fetchAllPages: the first page that fails to arrive, to
// decode or that repeats an earlier page ends the listing with its error.
void fetchAllPagesAhead(const std::function<std::string(int page)>& fetchBody,
                        const std::function<std::size_t(int page, std::string_view body)>& decodePage,
                        std::size_t perPage, std::string_view what);

namespace detail {
// A page decoded on the fetching thread: how many items it held, and the items.
struct DecodedPage {
  std::size_t count = 0;
  std::shared_ptr<void> items;
};
// The loop under both forms of fetchAllPagesAhead. With decodeAhead, each body is decoded on
// the fetching thread and onPage gets what it made; without, the fetching thread counts the
// items and onPage (given null) decodes.
void fetchPagesAhead(const std::function<std::string(int page)>& fetchBody,
                     const std::function<DecodedPage(int page, std::string_view body)>* decodeAhead,
                     const std::function<std::size_t(int page, std::string_view body, DecodedPage* decoded)>& onPage,
                     std::size_t perPage, std::string_view what);
}  // namespace detail

// fetchAllPagesAhead with the decoding on the fetching thread too, for listings whose caller has
// work of its own for every item (encoding it, say): decodePage(page, body) runs there, page
// after page, and returns the page's items (a container with size()); usePage(page, items) runs
// on the caller's thread for each page in order. The pages asked for and the errors are those of
// fetchAllPages; a page that fails to decode ends the fetching there, and its error reaches the
// caller when it comes to that page.
template <class Items>
void fetchAllPagesAhead(const std::function<std::string(int page)>& fetchBody,
                        const std::function<Items(int page, std::string_view body)>& decodePage,
                        const std::function<void(int page, Items& items)>& usePage, std::size_t perPage,
                        std::string_view what) {
  const std::function<detail::DecodedPage(int, std::string_view)> ahead = [&](int page, std::string_view body) {
    auto items = std::make_shared<Items>(decodePage(page, body));
    const std::size_t n = items->size();
    return detail::DecodedPage{n, std::move(items)};
  };
  detail::fetchPagesAhead(
      fetchBody, &ahead,
      [&](int page, std::string_view, detail::DecodedPage* decoded) {
        usePage(page, *static_cast<Items*>(decoded->items.get()));
        return decoded->count;
      },
      perPage, what);
}

}  // namespace vandu::api
