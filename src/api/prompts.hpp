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
// ---- Answers, read leniently -------------------------------------------------------------------
// A member that is missing or of another JSON type reads as empty (text), none (optional) or 0
// (whole numbers, which are numbers cut to their whole part). A list answer must be a list of
// objects: null reads as an empty list and a null entry as an empty object; anything else makes
// the list unreadable (nullopt, and the command shows the answer raw).

// One template of ListPrompts.
struct PromptSummary {
  std::optional<std::string> ID{};  // none when the id is not text
  std::string Title{};
  std::string User{};
  std::optional<double> AvgRating{};
  std::int64_t RatingsCount = 0;
  std::string Visibility{};
  std::string FormattedPrice{};
  std::optional<std::string> ScreenshotURL{};  // none when there is no text URL
  std::string CreatedAt{};
};

// One review of ListPromptReviews or ListAdminReviews (PromptTitle only in the latter).
struct PromptReview {
  std::string ID{};
  std::string User{};
  std::string PromptTitle{};
  std::optional<std::int64_t> Stars{};  // none when not a number
  std::string Review{};
  std::string CreatedAt{};
};

// One screenshot of a template (GetPrompt).
struct PromptScreenshot {
  std::string ID{};
  std::string Filename{};
  std::int64_t ByteSize = 0;
};

// The screenshots of a GetPrompt answer: Count is the length of its list, Screenshots its
// entries that are objects.
struct PromptScreenshots {
  std::size_t Count = 0;
  std::vector<PromptScreenshot> Screenshots{};
};

// The template's rating after RatePrompt.
struct PromptRating {
  double Average = 0;
  std::int64_t Count = 0;
};

// `why`, when given, is set for an unreadable list: "invalid JSON" or "not a list of objects".
std::optional<std::vector<PromptSummary>> decodePromptList(std::string_view body, std::string* why = nullptr);
std::optional<std::vector<PromptReview>> decodePromptReviews(std::string_view body);
// nullopt when the answer is not an object or its "screenshots" is not a list.
std::optional<PromptScreenshots> decodePromptScreenshots(std::string_view body);
// nullopt when the answer is not an object with a numeric "avg_rating".
std::optional<PromptRating> decodePromptRating(std::string_view body);
// The "queued" count of a RegenerateOgImages answer; nullopt when the answer is not an object
// with a numeric "queued".
std::optional<std::int64_t> decodeQueuedCount(std::string_view body);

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
