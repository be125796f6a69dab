#include "api/prompts.hpp"

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in prompts.hpp.
VANDU_JSON_CODEC(CreatePromptRequest)
VANDU_JSON_CODEC(UpdatePromptRequest)
VANDU_JSON_CODEC(RatePromptRequest)
VANDU_JSON_CODEC(UpdateReviewRequest)
VANDU_JSON_CODEC(RegenerateOgImagesRequest)

namespace {

// `path` with the one query key set when its value is not empty.
std::string withOptional(std::string path, const char* key, std::string_view value) {
  return withQuery(std::move(path), Query().addIf(!value.empty(), key, value).form());
}

}  // namespace

std::string ListPrompts(Client& c, std::string_view visibility) {
  return c.Get(withOptional("/api/v1/prompts", "visibility", visibility));
}

std::string GetPrompt(Client& c, std::string_view id) {
  return c.Get(apiPath("/api/v1/prompts/{}", id));
}

std::string CreatePrompt(Client& c, const CreatePromptRequest& req) {
  return c.Post("/api/v1/prompts", req);
}

std::string UpdatePrompt(Client& c, std::string_view id, const UpdatePromptRequest& req) {
  return c.Put(apiPath("/api/v1/prompts/{}", id), req);
}

std::string DeletePrompt(Client& c, std::string_view id) {
  return c.Delete(apiPath("/api/v1/prompts/{}", id));
}

std::string RatePrompt(Client& c, std::string_view id, const RatePromptRequest& req) {
  return c.Post(apiPath("/api/v1/prompts/{}/rate", id), req);
}

std::string DeletePromptScreenshot(Client& c, std::string_view promptID,
                                   std::string_view screenshotID) {
  return c.Delete(apiPath("/api/v1/prompts/{}/screenshots/{}", promptID, screenshotID));
}

std::string RegenerateOgImages(Client& c, const RegenerateOgImagesRequest& req) {
  return c.Post("/api/v1/prompt_templates/regenerate_og_images", req);
}

std::string ListPromptReviews(Client& c, std::string_view promptID) {
  return c.Get(apiPath("/api/v1/prompts/{}/reviews", promptID));
}

std::string DeletePromptReview(Client& c, std::string_view promptID, std::string_view reviewID) {
  return c.Delete(apiPath("/api/v1/prompts/{}/reviews/{}", promptID, reviewID));
}

std::string ListAdminReviews(Client& c, std::string_view promptID) {
  return c.Get(withOptional("/api/v1/admin/reviews", "prompt_id", promptID));
}

std::string UpdateAdminReview(Client& c, std::string_view reviewID,
                              const UpdateReviewRequest& req) {
  return c.Patch(apiPath("/api/v1/admin/reviews/{}", reviewID), req);
}

std::string DeleteAdminReview(Client& c, std::string_view reviewID) {
  return c.Delete(apiPath("/api/v1/admin/reviews/{}", reviewID));
}

}  // namespace vandu::api
