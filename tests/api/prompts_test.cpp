// The prompt marketplace: the request every operation sends, with the bodies of the records
// whose fields are left out when empty; answers come back as sent.
#include "api/prompts.hpp"

#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using sent::Case;

class PromptsTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

TEST_F(PromptsTest, EveryOperationSendsItsRequest) {
  const std::vector<Case> cases = {
      {"list", [](Client& c) { ListPrompts(c, ""); }, "GET", "/api/v1/prompts"},
      {"list public", [](Client& c) { ListPrompts(c, "public"); }, "GET", "/api/v1/prompts",
       "visibility=public"},
      {"get", [](Client& c) { GetPrompt(c, "p-1"); }, "GET", "/api/v1/prompts/p-1"},
      {"create minimal", [](Client& c) { CreatePrompt(c, {.Title = "T", .Content = ""}); }, "POST",
       "/api/v1/prompts", "", R"({"title":"T","content":""})"},
      {"create every field",
       [](Client& c) {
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
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(PromptsTest, AnswersComeBackUnchanged) {
  const std::string body = R"({"prompts":[{"id":"p-1","price_euros":"1.50","rating":4.50}]})";
  api.on("GET", "/api/v1/prompts", 200, body);
  EXPECT_EQ(ListPrompts(client, ""), body);
}

}  // namespace
}  // namespace vandu::api
