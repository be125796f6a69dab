// The prompt marketplace: the request every operation sends, with the bodies of the records
// whose fields are left out when empty; answers come back as sent and are read leniently.
#include "api/prompts.hpp"

#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using sent::Case;

// Pins down the prompt operations from two sides: what a call sends, and how text that came back
// is read. The PromptsTest cases drive a Client against a FakeAPI, with a table handed to
// sent::expectSent; the PromptDecode cases need no server and feed literal JSON straight to the
// decoders. They can be split this way because ListPrompts returns the raw answer text and
// decoding is a separate call. The fixture is rebuilt for each test, so routes and logged requests
// do not carry over.
class PromptsTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  // Must stay below api: members are built in declaration order and this initializer already calls
  // api.url().
  Client client{api.url(), "k-1"};
};

TEST_F(PromptsTest, EveryOperationSendsItsRequest) {
  // A row that stops after the path expects an empty body, unlike "update nothing", which must
  // send {}. Zero is a value, not a gap: Stars = 0 goes out, while an admin update without Stars
  // sends just the review. Escaping depends on position: "s 1" becomes s%201 in a path, "p 1"
  // becomes p+1 in the query.
  const std::vector<Case> cases = {
      {"list", [](Client& c) { ListPrompts(c, ""); }, "GET", "/api/v1/prompts"},
      {"list public", [](Client& c) { ListPrompts(c, "public"); }, "GET", "/api/v1/prompts",
       "visibility=public"},
      {"get", [](Client& c) { GetPrompt(c, "p-1"); }, "GET", "/api/v1/prompts/p-1"},
      {"create minimal", [](Client& c) { CreatePrompt(c, {.Title = "T", .Content = ""}); }, "POST",
       "/api/v1/prompts", "", R"({"title":"T","content":""})"},
      {"create every field",
       [](Client& c) {
         // Title and Content go out even when empty, as the minimal row shows; the other seven
         // members appear because they are set here.
         CreatePrompt(c, {.Title = "T", .Content = "C", .Description = "D", .Category = "dev",
                          .Visibility = "public", .Pricing = "premium", .PriceEuros = "1.50",
                          .Tags = {"a", "b"}, .Screenshots = {"s1"}});
       },
       "POST", "/api/v1/prompts", "",
       R"({"title":"T","content":"C","description":"D","category":"dev","visibility":"public",)"
       R"("pricing":"premium","price_euros":"1.50","tags":["a","b"],"screenshots":["s1"]})"},
      {"update tags only", [](Client& c) { UpdatePrompt(c, "p-1", {.Tags = {"x"}}); }, "PUT",
       "/api/v1/prompts/p-1", "", R"({"tags":["x"]})"},
      {"update nothing", [](Client& c) { UpdatePrompt(c, "p-1", {}); }, "PUT", "/api/v1/prompts/p-1",
       "", "{}"},
      {"delete", [](Client& c) { DeletePrompt(c, "p/1"); }, "DELETE", "/api/v1/prompts/p%2F1"},
      {"rate", [](Client& c) { RatePrompt(c, "p-1", {.Stars = 0}); }, "POST",
       "/api/v1/prompts/p-1/rate", "", R"({"stars":0})"},
      {"rate with review", [](Client& c) { RatePrompt(c, "p-1", {.Stars = 5, .Review = "great"}); },
       "POST", "/api/v1/prompts/p-1/rate", "", R"({"stars":5,"review":"great"})"},
      {"delete screenshot", [](Client& c) { DeletePromptScreenshot(c, "p-1", "s 1"); }, "DELETE",
       "/api/v1/prompts/p-1/screenshots/s%201"},
      {"regenerate images none", [](Client& c) { RegenerateOgImages(c, {}); }, "POST",
       "/api/v1/prompt_templates/regenerate_og_images", "", "{}"},
      {"regenerate images",
       [](Client& c) { RegenerateOgImages(c, {.IDs = {"p-1", "p-2"}, .Missing = true}); }, "POST",
       "/api/v1/prompt_templates/regenerate_og_images", "", R"({"ids":["p-1","p-2"],"missing":true})"},
      {"reviews", [](Client& c) { ListPromptReviews(c, "p-1"); }, "GET", "/api/v1/prompts/p-1/reviews"},
      {"delete review", [](Client& c) { DeletePromptReview(c, "p-1", "r-1"); }, "DELETE",
       "/api/v1/prompts/p-1/reviews/r-1"},
      {"admin reviews", [](Client& c) { ListAdminReviews(c, ""); }, "GET", "/api/v1/admin/reviews"},
      {"admin reviews of a prompt", [](Client& c) { ListAdminReviews(c, "p 1"); }, "GET",
       "/api/v1/admin/reviews", "prompt_id=p+1"},
      {"admin review stars 0", [](Client& c) { UpdateAdminReview(c, "r-1", {.Stars = 0}); }, "PATCH",
       "/api/v1/admin/reviews/r-1", "", R"({"stars":0})"},
      {"admin review no stars", [](Client& c) { UpdateAdminReview(c, "r-1", {.Review = "ok"}); },
       "PATCH", "/api/v1/admin/reviews/r-1", "", R"({"review":"ok"})"},
      {"admin delete review", [](Client& c) { DeleteAdminReview(c, "r-1"); }, "DELETE",
       "/api/v1/admin/reviews/r-1"},
  };
  // One client and one server serve the whole table; expectSent drops routes and log before each
  // row, which lets it insist on exactly one request.
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(PromptsTest, AnswersComeBackUnchanged) {
  // The 4.50 is the telling part: parsing and printing the number again would normally give 4.5,
  // so equality shows the text was passed through.
  const std::string body = R"({"prompts":[{"id":"p-1","price_euros":"1.50","rating":4.50}]})";
  api.on("GET", "/api/v1/prompts", 200, body);
  EXPECT_EQ(ListPrompts(client, ""), body);
}

// Members of the wrong type read as empty, numbers are cut to whole ones where whole ones are
// meant; only a list that is not a list of objects is unreadable, and says why.
TEST(PromptDecode, ListsReadLenientlyWithAStrictShape) {
  std::string why;
  const auto list = decodePromptList(
      R"([{"id":"p-1","title":"Tea","user":"ann","avg_rating":4.5,"ratings_count":2.9,"visibility":"public",
           "formatted_price":"€2","screenshot_url":"https://x/1.png","created_at":"2026-05-01"},
          {"id":7,"title":["no"],"avg_rating":"5","screenshot_url":null},
          null])",
      &why);
  // This and the size check stop the test, since the lines below dereference the optional and
  // index up to entry 2.
  ASSERT_TRUE(list) << why;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "p-1");
  EXPECT_EQ((*list)[0].AvgRating, 4.5);
  EXPECT_EQ((*list)[0].RatingsCount, 2) << "cut, not rounded";
  EXPECT_EQ((*list)[0].ScreenshotURL, "https://x/1.png");
  EXPECT_EQ((*list)[1].ID, std::nullopt) << "a number id is no id";
  // Fallbacks differ by field: a title of the wrong type becomes an empty string, whereas id,
  // rating and screenshot URL become nullopt.
  EXPECT_EQ((*list)[1].Title, "");
  EXPECT_EQ((*list)[1].AvgRating, std::nullopt) << "a text rating is no rating";
  EXPECT_EQ((*list)[1].ScreenshotURL, std::nullopt);
  EXPECT_EQ((*list)[2].Title, "") << "a null entry is an empty template";

  // A null entry passes above, but a string entry such as "b" makes the whole list unreadable,
  // even after a good object.
  const struct {
    const char* body;
    const char* why;
  } unreadable[] = {{"{", "invalid JSON"}, {R"({"prompts":[]})", "not a list of objects"},
                    {R"([{"id":"a"},"b"])", "not a list of objects"}};
  for (const auto& c : unreadable) {
    // The last two rows expect the same text, so without this a message left from the round before
    // could satisfy the check.
    why.clear();
    EXPECT_FALSE(decodePromptList(c.body, &why)) << c.body;
    EXPECT_EQ(why, c.why) << c.body;
  }
  EXPECT_TRUE(decodePromptList("null")->empty());

  const auto reviews = decodePromptReviews(R"([{"id":"r-1","stars":4.7,"prompt_title":"Tea"},{"stars":"5"}])");
  ASSERT_TRUE(reviews);
  EXPECT_EQ((*reviews)[0].Stars, 4);
  EXPECT_EQ((*reviews)[0].PromptTitle, "Tea");
  EXPECT_EQ((*reviews)[1].Stars, std::nullopt);
  EXPECT_FALSE(decodePromptReviews("[3]"));
}

TEST(PromptDecode, ScreenshotsRatingAndQueuedCount) {
  // Count and list can differ: three entries are counted, "junk" yields no record, so Count is 3
  // and Screenshots holds 2. The prompt list would refuse the whole answer for such an entry.
  const auto shots = decodePromptScreenshots(
      R"({"screenshots":[{"id":"s-1","filename":"a.png","byte_size":10},"junk",{"id":"s-2","byte_size":"10"}]})");
  ASSERT_TRUE(shots);
  EXPECT_EQ(shots->Count, 3u) << "every entry counts";
  ASSERT_EQ(shots->Screenshots.size(), 2u) << "only objects are screenshots";
  EXPECT_EQ(shots->Screenshots[0].ByteSize, 10);
  EXPECT_EQ(shots->Screenshots[1].ByteSize, 0) << "a text size reads as 0";
  for (const char* none : {R"({"screenshots":null})", R"({"screenshots":{}})", "{}", "[]", "x"}) {
    EXPECT_FALSE(decodePromptScreenshots(none)) << none;
  }

  const auto rating = decodePromptRating(R"({"avg_rating":4.25,"ratings_count":3})");
  ASSERT_TRUE(rating);
  EXPECT_EQ(rating->Average, 4.25);
  EXPECT_EQ(rating->Count, 3);
  // The average is what makes a rating: with it, a missing count reads as 0; without it, or with
  // it as text, there is no rating even if a count is present.
  EXPECT_EQ(decodePromptRating(R"({"avg_rating":4})")->Count, 0);
  for (const char* none : {R"({"avg_rating":"4"})", R"({"ratings_count":3})", "[]", "not json"}) {
    EXPECT_FALSE(decodePromptRating(none)) << none;
  }

  EXPECT_EQ(decodeQueuedCount(R"({"queued":3})"), 3);
  // Zero queued is an answer; nullopt is kept for bodies without a number under "queued", so the
  // two must stay distinct.
  EXPECT_EQ(decodeQueuedCount(R"({"queued":0})"), 0);
  for (const char* none : {R"({"queued":"3"})", "{}", "[]", "null", "x"}) {
    EXPECT_EQ(decodeQueuedCount(none), std::nullopt) << none;
  }
}

}  // namespace
}  // namespace vandu::api
