// The prompt marketplace: prompt templates, their ratings and reviews, screenshots and share
// images, and the staff review moderation. Answers are handed back as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// A new prompt template.
struct CreatePromptRequest {
  std::string Title{};
  std::string Content{};
  std::string Description{};
  std::string Category{};
  std::string Visibility{};  // private, shared or public
  std::string Pricing{};     // "premium" for a priced prompt
  std::string PriceEuros{};  // decimal text such as 1.50
  std::vector<std::string> Tags{};
  std::vector<std::string> Screenshots{};
};
VANDU_JSON_RECORD(CreatePromptRequest, field(&CreatePromptRequest::Title, "title"),
                  field(&CreatePromptRequest::Content, "content"),
                  field(&CreatePromptRequest::Description, "description", omitEmpty),
                  field(&CreatePromptRequest::Category, "category", omitEmpty),
                  field(&CreatePromptRequest::Visibility, "visibility", omitEmpty),
                  field(&CreatePromptRequest::Pricing, "pricing", omitEmpty),
                  field(&CreatePromptRequest::PriceEuros, "price_euros", omitEmpty),
                  field(&CreatePromptRequest::Tags, "tags", omitEmpty),
                  field(&CreatePromptRequest::Screenshots, "screenshots", omitEmpty))

// The same fields, every one left out when empty, so only the fields given change.
struct UpdatePromptRequest {
  std::string Title{};
  std::string Content{};
  std::string Description{};
  std::string Category{};
  std::string Visibility{};
  std::string Pricing{};
  std::string PriceEuros{};
  std::vector<std::string> Tags{};
  std::vector<std::string> Screenshots{};
};
VANDU_JSON_RECORD(UpdatePromptRequest, field(&UpdatePromptRequest::Title, "title", omitEmpty),
                  field(&UpdatePromptRequest::Content, "content", omitEmpty),
                  field(&UpdatePromptRequest::Description, "description", omitEmpty),
                  field(&UpdatePromptRequest::Category, "category", omitEmpty),
                  field(&UpdatePromptRequest::Visibility, "visibility", omitEmpty),
                  field(&UpdatePromptRequest::Pricing, "pricing", omitEmpty),
                  field(&UpdatePromptRequest::PriceEuros, "price_euros", omitEmpty),
                  field(&UpdatePromptRequest::Tags, "tags", omitEmpty),
                  field(&UpdatePromptRequest::Screenshots, "screenshots", omitEmpty))

struct RatePromptRequest {
  std::int64_t Stars = 0;
  std::string Review{};
};
VANDU_JSON_RECORD(RatePromptRequest, field(&RatePromptRequest::Stars, "stars"),
                  field(&RatePromptRequest::Review, "review", omitEmpty))

// Staff: stars given as 0 are sent; none leaves the key out.
struct UpdateReviewRequest {
  std::optional<std::int64_t> Stars{};
  std::string Review{};
};
VANDU_JSON_RECORD(UpdateReviewRequest, field(&UpdateReviewRequest::Stars, "stars", omitEmpty),
                  field(&UpdateReviewRequest::Review, "review", omitEmpty))

// Staff: regenerate the share images of the given prompts, or of those missing one.
struct RegenerateOgImagesRequest {
  std::vector<std::string> IDs{};
  bool Missing = false;
};
VANDU_JSON_RECORD(RegenerateOgImagesRequest,
                  field(&RegenerateOgImagesRequest::IDs, "ids", omitEmpty),
                  field(&RegenerateOgImagesRequest::Missing, "missing", omitEmpty))

// The query visibility=… only when visibility is not empty.
std::string ListPrompts(Client& c, std::string_view visibility);
std::string GetPrompt(Client& c, std::string_view id);
std::string CreatePrompt(Client& c, const CreatePromptRequest& req);
std::string UpdatePrompt(Client& c, std::string_view id, const UpdatePromptRequest& req);
std::string DeletePrompt(Client& c, std::string_view id);
std::string RatePrompt(Client& c, std::string_view id, const RatePromptRequest& req);
std::string DeletePromptScreenshot(Client& c, std::string_view promptID,
                                   std::string_view screenshotID);
std::string RegenerateOgImages(Client& c, const RegenerateOgImagesRequest& req);
std::string ListPromptReviews(Client& c, std::string_view promptID);
std::string DeletePromptReview(Client& c, std::string_view promptID, std::string_view reviewID);
// The query prompt_id=… only when promptID is not empty.
std::string ListAdminReviews(Client& c, std::string_view promptID);
std::string UpdateAdminReview(Client& c, std::string_view reviewID, const UpdateReviewRequest& req);
std::string DeleteAdminReview(Client& c, std::string_view reviewID);

}  // namespace vandu::api
