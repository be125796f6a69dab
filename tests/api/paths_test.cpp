// Path building, queries and the fetch-all-pages loop shared by the typed operations.
#include "api/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(PagingTest, StopsAtAShortPageOrAtTheCap) {
  struct Run {
    std::vector<int> sizes;  // items per page the "service" answers; the last repeats
    int maxPages;
    std::size_t wantItems;
    int wantRequests;
    std::string wantError;
  };
  const std::vector<Run> runs = {
      {{3, 3, 1}, 10, 7, 3, ""},
      {{3, 3, 0}, 10, 6, 3, ""},
      {{2}, 10, 2, 1, ""},
      {{3}, 4, 0, 4, "list things: stopped after 4 pages of 3 items: the service kept sending full pages"},
  };
  for (const auto& run : runs) {
    int requests = 0;
    auto fetch = [&](int page) {
      ++requests;
      int n = run.sizes[std::min<std::size_t>(page - 1, run.sizes.size() - 1)];
      return std::vector<int>(n, page);
    };
    if (run.wantError.empty()) {
      auto all = fetchAllPages(fetch, 3, "list things", run.maxPages);
      EXPECT_EQ(all.size(), run.wantItems);
      EXPECT_EQ(all.front(), 1);
    } else {
      EXPECT_EQ(errorOf([&] { fetchAllPages(fetch, 3, "list things", run.maxPages); }), run.wantError);
    }
    EXPECT_EQ(requests, run.wantRequests);
  }
  // An error of a page ends the listing with that error.
  auto failing = [](int page) -> std::vector<int> {
    if (page == 2) throw Error("HTTP 500: boom");
    return std::vector<int>(3, page);
  };
  EXPECT_EQ(errorOf([&] { fetchAllPages(failing, 3, "list things"); }), "HTTP 500: boom");
}

}  // namespace
}  // namespace vandu::api
