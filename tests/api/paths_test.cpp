// Path building, queries and the fetch-all-pages loops shared by the typed operations.
#include "api/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "api/paging.hpp"
#include "sent_request.hpp"

namespace vandu::api {
namespace {

using sent::errorOf;

TEST(PathsTest, ArgumentsBecomeOneEscapedSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0b7f3c2e-1d4a-4e55-9a0b-6c1f2e3d4a5b", "/u/0b7f3c2e-1d4a-4e55-9a0b-6c1f2e3d4a5b/x"},
      {"bob/credit", "/u/bob%2Fcredit/x"},
      {"a?b", "/u/a%3Fb/x"},
      {"../x", "/u/..%2Fx/x"},
      {"..", "/u/%2E%2E/x"},
      {"ann@example.com", "/u/ann@example.com/x"},
      {"", "/u//x"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(apiPath("/u/{}/x", arg), want) << arg;
  EXPECT_EQ(apiPath("/a/{}/b/{}", std::string("1 2"), std::string_view("#")), "/a/1%202/b/%23");
}

TEST(PathsTest, FormQuerySortsKeysOrderedKeepsThem) {
  Query q;
  q.add("status", "a b&c").addIf(false, "skip", "x").add("page", 2).add("include", "apps,vm");
  EXPECT_EQ(q.form(), "include=apps%2Cvm&page=2&status=a+b%26c");
  EXPECT_EQ(q.ordered(), "status=a+b%26c&page=2&include=apps%2Cvm");
  EXPECT_EQ(withQuery("/p", q.form()), "/p?include=apps%2Cvm&page=2&status=a+b%26c");
  EXPECT_EQ(withQuery("/p", Query().form()), "/p");
  // Repeated keys keep their order inside the sorted form.
  EXPECT_EQ(Query().add("v", "2").add("a", "x").add("v", "1").form(), "a=x&v=2&v=1");
}

TEST(PathsTest, ParseAnswerAndWithContextKeepTheCause) {
  struct Rec {
    std::int64_t n = 0;
  };
  EXPECT_EQ(errorOf([] { parseAnswer<std::vector<int>>("{", "parse things"); }),
            "parse things: unexpected end of JSON input");
  try {
    withContext("post metrics", []() -> std::string { throw APIError(502, "bad gateway", "", ""); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "post metrics: HTTP 502: bad gateway");
    const APIError* inner = findError<APIError>(std::current_exception());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->StatusCode, 502);
  }
}

// One "service" for the paging tests: page p holds sizes[p-1] items (the last size repeats),
// numbered p*10000+i, or, when it ignores the page number, always page 1's items.
struct PagedService {
  std::vector<int> sizes;
  bool ignoresPage = false;
  std::string body(int page) const {
    const int p = ignoresPage ? 1 : page;
    const int n = sizes[std::min<std::size_t>(p - 1, sizes.size() - 1)];
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < n; ++i) items.push_back(p * 10000 + i);
    return items.dump();
  }
};

struct PagingRun {
  PagedService service;
  std::size_t wantItems;
  int wantRequests;  // with an error: at most this many (the fetching thread may run ahead)
  std::string wantError;
};

// A short page ends the listing; there is no cap on the number of full pages (1,200 of them
// here, beyond the 1,000 a cap once allowed); a service that sends the same page again ends the
// listing with an error naming both pages.
const std::vector<PagingRun>& pagingRuns() {
  static const std::vector<PagingRun> runs = [] {
    std::vector<int> many(1200, 3);
    many.push_back(1);
    return std::vector<PagingRun>{
        {{{3, 3, 1}}, 7, 3, ""},
        {{{3, 3, 0}}, 6, 3, ""},
        {{{2}}, 2, 1, ""},
        {{many}, 3601, 1201, ""},
        {{{3}, true}, 0, 6, "list things: page 2 repeats page 1: the service keeps sending the same page"},
        {{{3, 3, 3}, true}, 0, 6, "list things: page 2 repeats page 1: the service keeps sending the same page"},
    };
  }();
  return runs;
}

TEST(PagingTest, StopsAtAShortPageOrAtARepeatedPage) {
  for (const auto& run : pagingRuns()) {
    int requests = 0;
    auto fetch = [&](int page) {
      ++requests;
      return run.service.body(page);
    };
    auto decode = [](int, std::string_view body) { return nlohmann::json::parse(body).get<std::vector<int>>(); };
    if (run.wantError.empty()) {
      auto all = fetchAllPages(fetch, decode, 3, "list things");
      EXPECT_EQ(all.size(), run.wantItems);
      EXPECT_EQ(all.front(), 10000);
      EXPECT_EQ(requests, run.wantRequests);
    } else {
      EXPECT_EQ(errorOf([&] { fetchAllPages(fetch, decode, 3, "list things"); }), run.wantError);
      EXPECT_EQ(requests, 2);
    }
  }
  // An error of a page ends the listing with that error.
  auto failing = [](int page) -> std::string {
    if (page == 2) throw Error("HTTP 500: boom");
    return PagedService{{3}}.body(page);
  };
  auto decode = [](int, std::string_view body) { return nlohmann::json::parse(body).get<std::vector<int>>(); };
  EXPECT_EQ(errorOf([&] { fetchAllPages(failing, decode, 3, "list things"); }), "HTTP 500: boom");
}

// The same stop rules with the requests on a thread of their own: pages are decoded in order,
// each exactly once, and no page is asked for beyond the one that ends the listing.
TEST(PagingTest, FetchedAheadKeepsTheOrderAndTheRequestsOfThePlainLoop) {
  auto runs = pagingRuns();
  runs.push_back({{{3, 3, 3, 3, 3, 3, 3, 3, 2}}, 26, 9, ""});
  for (const auto& run : runs) {
    std::atomic<int> requests = 0;
    auto fetch = [&](int page) {
      ++requests;
      return run.service.body(page);
    };
    std::vector<int> all;  // decoded on the caller's thread
    auto decode = [&](int page, std::string_view body) {
      const auto items = nlohmann::json::parse(body).get<std::vector<int>>();
      for (int v : items) {
        EXPECT_EQ(v / 10000, page);
        all.push_back(v);
      }
      return items.size();
    };
    if (run.wantError.empty()) {
      fetchAllPagesAhead(fetch, decode, 3, "list things");
      EXPECT_EQ(requests, run.wantRequests);
    } else {
      EXPECT_EQ(errorOf([&] { fetchAllPagesAhead(fetch, decode, 3, "list things"); }), run.wantError);
      EXPECT_LE(requests, run.wantRequests);
    }
    EXPECT_EQ(all.size(), run.wantError.empty() ? run.wantItems : 3u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end())) << "pages out of order";
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an item twice";
  }
}

TEST(PagingTest, FetchedAheadEndsAtTheFirstPageThatFails) {
  // Page 3 of many full pages fails to arrive: pages 1 and 2 are decoded, nothing after 3 is
  // asked for, and the listing ends with that page's error.
  std::mutex mu;
  std::vector<int> asked;
  std::vector<int> decoded;
  auto fetch = [&](int page) -> std::string {
    std::lock_guard lock(mu);
    asked.push_back(page);
    if (page == 3) throw Error("HTTP 500: boom");
    return PagedService{{3}}.body(page);
  };
  auto decode = [&](int page, std::string_view) -> std::size_t {
    decoded.push_back(page);
    return 3;
  };
  EXPECT_EQ(errorOf([&] { fetchAllPagesAhead(fetch, decode, 3, "list things"); }), "HTTP 500: boom");
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(decoded, (std::vector<int>{1, 2}));

  // Page 2 arrives but does not decode: its error ends the listing; the thread asks for at most
  // the four pages after it, and none of them is decoded.
  asked.clear();
  decoded.clear();
  auto fetchAll = [&](int page) -> std::string {
    std::lock_guard lock(mu);
    asked.push_back(page);
    return PagedService{{3}}.body(page);
  };
  auto failing = [&](int page, std::string_view) -> std::size_t {
    if (page == 2) throw Error("parse things page 2: bad");
    decoded.push_back(page);
    return 3;
  };
  EXPECT_EQ(errorOf([&] { fetchAllPagesAhead(fetchAll, failing, 3, "list things"); }),
            "parse things page 2: bad");
  EXPECT_EQ(decoded, (std::vector<int>{1}));
  std::lock_guard lock(mu);
  EXPECT_LE(asked.size(), 6u);
}

// Decoded on the fetching thread as well: each page is decoded there, once, and used on the
// caller's thread in order; the requests are those of the plain loop, and a page that fails to
// decode ends the listing with its error after the pages before it were used.
TEST(PagingTest, DecodedAheadOnTheFetchingThreadKeepsOrderRequestsAndErrors) {
  const auto caller = std::this_thread::get_id();
  for (const auto& run : pagingRuns()) {
    std::atomic<int> requests = 0;
    auto fetch = [&](int page) {
      ++requests;
      return run.service.body(page);
    };
    std::atomic<int> decodedOnCaller = 0;
    std::function<std::vector<int>(int, std::string_view)> decode = [&](int, std::string_view body) {
      if (std::this_thread::get_id() == caller) ++decodedOnCaller;
      return nlohmann::json::parse(body).get<std::vector<int>>();
    };
    std::vector<int> all;
    std::function<void(int, std::vector<int>&)> use = [&](int page, std::vector<int>& items) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      for (int v : items) {
        EXPECT_EQ(v / 10000, page);
        all.push_back(v);
      }
    };
    if (run.wantError.empty()) {
      fetchAllPagesAhead<std::vector<int>>(fetch, decode, use, 3, "list things");
      EXPECT_EQ(requests, run.wantRequests);
    } else {
      EXPECT_EQ(errorOf([&] { fetchAllPagesAhead<std::vector<int>>(fetch, decode, use, 3, "list things"); }),
                run.wantError);
      EXPECT_LE(requests, run.wantRequests);
    }
    EXPECT_EQ(decodedOnCaller, 0);
    EXPECT_EQ(all.size(), run.wantError.empty() ? run.wantItems : 3u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end())) << "pages out of order";
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an item twice";
  }

  // Page 2 of many full pages does not decode: page 1 is used, nothing after page 2 is asked for.
  std::atomic<int> lastAsked = 0;
  std::function<std::string(int)> fetch = [&](int page) {
    lastAsked = page;
    return PagedService{{3}}.body(page);
  };
  std::function<std::vector<int>(int, std::string_view)> failing = [](int page, std::string_view body) {
    if (page == 2) throw Error("parse things page 2: bad");
    return nlohmann::json::parse(body).get<std::vector<int>>();
  };
  std::vector<int> used;
  std::function<void(int, std::vector<int>&)> use = [&](int page, std::vector<int>&) { used.push_back(page); };
  EXPECT_EQ(errorOf([&] { fetchAllPagesAhead<std::vector<int>>(fetch, failing, use, 3, "list things"); }),
            "parse things page 2: bad");
  EXPECT_EQ(used, (std::vector<int>{1}));
  EXPECT_EQ(lastAsked, 2);
}

// The pages the caller has used are freed by the fetching thread, which made them (freeing
// another thread's blocks contends for its allocator's lock): of twenty full pages, all but the
// few still held when the listing ends are freed off the caller's thread.
TEST(PagingTest, DecodedAheadPagesAreFreedByTheFetchingThread) {
  const auto caller = std::this_thread::get_id();
  std::atomic<int> freedOnCaller = 0, freedElsewhere = 0;
  struct Items {
    std::vector<int> values;
    std::atomic<int>* onCaller = nullptr;
    std::atomic<int>* elsewhere = nullptr;
    std::thread::id caller;
    Items() = default;
    Items(const Items&) = delete;
    Items(Items&& o) noexcept
        : values(std::move(o.values)), onCaller(std::exchange(o.onCaller, nullptr)),
          elsewhere(std::exchange(o.elsewhere, nullptr)), caller(o.caller) {}
    ~Items() {
      if (onCaller == nullptr) return;  // moved from
      ++*(std::this_thread::get_id() == caller ? onCaller : elsewhere);
    }
    std::size_t size() const { return values.size(); }
  };
  std::function<std::string(int)> fetch = [](int page) { return PagedService{{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2}}.body(page); };
  std::function<Items(int, std::string_view)> decode = [&](int, std::string_view body) {
    Items items;
    items.values = nlohmann::json::parse(body).get<std::vector<int>>();
    items.onCaller = &freedOnCaller;
    items.elsewhere = &freedElsewhere;
    items.caller = caller;
    return items;
  };
  int used = 0;
  std::function<void(int, Items&)> use = [&](int, Items&) { ++used; };
  fetchAllPagesAhead<Items>(fetch, decode, use, 3, "list things");
  EXPECT_EQ(used, 20);
  EXPECT_EQ(freedOnCaller + freedElsewhere, 20);
  EXPECT_GE(freedElsewhere, 14) << "pages freed on the caller's thread: " << freedOnCaller;
}

TEST(PagingTest, FetchedAheadGoesOnAloneWhenTheCountDisagrees) {
  // The count does not take page 1 (it is not a JSON list), yet the decoder reads a full page
  // from it: the caller's thread fetches the rest itself, in order.
  std::atomic<int> requests = 0;
  auto fetch = [&](int page) {
    ++requests;
    return page == 1 ? std::string("three items") : std::string("[1]");
  };
  std::vector<int> decoded;
  auto decode = [&](int page, std::string_view) -> std::size_t {
    decoded.push_back(page);
    return page == 1 ? 3 : 1;
  };
  fetchAllPagesAhead(fetch, decode, 3, "list things");
  EXPECT_EQ(decoded, (std::vector<int>{1, 2}));
  EXPECT_EQ(requests, 2);
}

}  // namespace
}  // namespace vandu::api
