// A service that cycles through a few full pages instead of sending one page again and again: the
// listing still ends at the first page that repeats any earlier one, in every form of the loop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "api/paging.hpp"
#include "sent_request.hpp"

namespace vandu::api {
namespace {

// Pages that the service answers: page p shows the content numbered content[p-1], and past the
// list's end the last `cycle` contents come round again. Every content is a full page of three
// items. Past 200 requests it fails, so that a loop that never notices the cycle ends too.
struct CyclingService {
  std::vector<int> content;
  int cycle = 1;
  bool json = true;  // a JSON list, or text the fetching thread cannot count
  std::atomic<int> requests = 0;

  std::string body(int page) {
    if (++requests > 200) throw Error("the service was asked for more than 200 pages");
    const int n = static_cast<int>(content.size());
    const int at = page <= n ? page - 1 : n - cycle + (page - n - 1) % cycle;
    const int c = content[static_cast<std::size_t>(at)];
    if (!json) return "three items of content " + std::to_string(c);
    return nlohmann::json::array({c * 10, c * 10 + 1, c * 10 + 2}).dump();
  }
};

struct CycleCase {
  const char* what;
  std::vector<int> content;
  int cycle;
  std::string error;
};

const std::vector<CycleCase>& cycleCases() {
  static const std::vector<CycleCase> cases = {
      {"two pages in turn", {1, 2}, 2, "list things: page 3 repeats page 1: the service keeps sending the same page"},
      {"three pages round after two others", {1, 2, 3, 4, 5}, 3,
       "list things: page 6 repeats page 3: the service keeps sending the same page"},
      {"a page two pages back", {1, 2, 3, 2}, 1,
       "list things: page 4 repeats page 2: the service keeps sending the same page"},
  };
  return cases;
}

TEST(PageRepeatGuardTest, ACycleOfPagesEndsTheListingInEveryForm) {
  using Items = std::vector<int>;
  const std::vector<std::pair<const char*, std::function<void(CyclingService&)>>> forms = {
      {"one page after another",
       [](CyclingService& s) {
         fetchAllPages([&](int page) { return s.body(page); },
                       [](int, std::string_view body) { return nlohmann::json::parse(body).get<Items>(); }, 3,
                       "list things");
       }},
      {"fetched ahead",
       [](CyclingService& s) {
         fetchAllPagesAhead([&](int page) { return s.body(page); }, [](int, std::string_view) -> std::size_t { return 3; },
                            3, "list things");
       }},
      {"fetched ahead, then alone after a page it cannot count",
       [](CyclingService& s) {
         s.json = false;
         fetchAllPagesAhead([&](int page) { return s.body(page); }, [](int, std::string_view) -> std::size_t { return 3; },
                            3, "list things");
       }},
      {"decoded ahead",
       [](CyclingService& s) {
         fetchAllPagesAhead<Items>(
             [&](int page) { return s.body(page); },
             [](int, std::string_view body) { return nlohmann::json::parse(body).get<Items>(); },
             [](int, Items&) {}, 3, "list things");
       }},
  };
  for (const auto& c : cycleCases()) {
    for (const auto& [form, run] : forms) {
      CyclingService service{c.content, c.cycle};
      EXPECT_EQ(sent::errorOf([&] { run(service); }), c.error) << c.what << ", " << form;
      // The fetching thread may be a few pages ahead of the page that repeats, no further.
      EXPECT_LE(service.requests, static_cast<int>(c.content.size()) + 8) << c.what << ", " << form;
    }
  }
}

}  // namespace
}  // namespace vandu::api
