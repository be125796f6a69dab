/*
 * Sends the prompt and review requests and reads their answers, as two separate halves. The
 * request functions build a path, hand it to the client and return the body untouched; a caller
 * that wants fields passes that text to the matching decoder. The decoders parse with exceptions
 * turned off and report an unusable answer as nullopt. Lists pass through objectList and single
 * objects through objectAnswer before a member is read, and the small readers at the top decide
 * what a missing or mistyped member becomes. No state is kept between calls.
 */
#include "api/prompts.hpp"

#include <cmath>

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

// A number or null reads the same as a missing key: an id of 42 yields none, not the text "42".
std::optional<std::string> optionalTextOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Folds missing, mistyped and empty text into one empty string; use optionalTextOf where absent
// must differ from empty.
std::string textOr(const nlohmann::json& obj, const char* key) { return optionalTextOf(obj, key).value_or(""); }
// Integers and fractions both pass, since is_number covers them; the text "4.5" is not converted.
std::optional<double> numberOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
// Cuts towards zero rather than rounding, so 4.9 gives 4 and -4.9 gives -4. None stays apart from
// a real 0, a difference wholeOf gives up.
std::optional<std::int64_t> wholeAt(const nlohmann::json& obj, const char* key) {
  auto n = numberOf(obj, key);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*n));
}
std::int64_t wholeOf(const nlohmann::json& obj, const char* key) { return wholeAt(obj, key).value_or(0); }

// The answer as a list of objects (null entries as empty objects); nullopt with the reason when
// it is not one.
std::optional<std::vector<nlohmann::json>> objectList(std::string_view body, std::string* why) {
  // The false makes malformed text, an empty body included, come back as a discarded value to test
  // instead of a throw.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // Success leaves *why as it was, so the text means something only next to a nullopt result.
  const auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (j.is_discarded()) return fail("invalid JSON");
  if (!(j.is_array() || j.is_null())) return fail("not a list of objects");
  std::vector<nlohmann::json> out;
  if (j.is_null()) return out;
  for (const auto& item : j) {
    if (item.is_null()) {
      out.emplace_back(nlohmann::json::object());
    } else if (item.is_object()) {
      out.push_back(item);
    } else {
      // One bad entry rejects the whole list: [{}, 7] gives nullopt, and the entry already copied
      // is dropped.
      return fail("not a list of objects");
    }
  }
  return out;
}

// Stricter than objectList about null, which is refused here along with lists and plain values.
std::optional<nlohmann::json> objectAnswer(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<std::vector<PromptSummary>> decodePromptList(std::string_view body, std::string* why) {
  const auto items = objectList(body, why);
  if (!items) return std::nullopt;
  std::vector<PromptSummary> out;
  for (const auto& p : *items) {
    // Designated initializers must follow the member order of PromptSummary, so reordering the
    // struct means reordering these. A null entry ends up as a row with no id, empty texts and a
    // count of 0.
    out.push_back({.ID = optionalTextOf(p, "id"),
                   .Title = textOr(p, "title"),
                   .User = textOr(p, "user"),
                   .AvgRating = numberOf(p, "avg_rating"),
                   .RatingsCount = wholeOf(p, "ratings_count"),
                   .Visibility = textOr(p, "visibility"),
                   .FormattedPrice = textOr(p, "formatted_price"),
                   .ScreenshotURL = optionalTextOf(p, "screenshot_url"),
                   .CreatedAt = textOr(p, "created_at")});
  }
  return out;
}

std::optional<std::vector<PromptReview>> decodePromptReviews(std::string_view body) {
  const auto items = objectList(body, nullptr);
  if (!items) return std::nullopt;
  std::vector<PromptReview> out;
  for (const auto& r : *items) {
    // wholeAt rather than wholeOf keeps a review without a star count apart from one with 0 stars.
    out.push_back({.ID = textOr(r, "id"),
                   .User = textOr(r, "user"),
                   .PromptTitle = textOr(r, "prompt_title"),
                   .Stars = wholeAt(r, "stars"),
                   .Review = textOr(r, "review"),
                   .CreatedAt = textOr(r, "created_at")});
  }
  return out;
}

std::optional<PromptScreenshots> decodePromptScreenshots(std::string_view body) {
  const auto detail = objectAnswer(body);
  if (!detail) return std::nullopt;
  auto shots = detail->find("screenshots");
  if (shots == detail->end() || !shots->is_array()) return std::nullopt;
  // Counted before filtering: for [{"id":"a"}, null, 7] Count is 3 while Screenshots gets one
  // entry.
  PromptScreenshots out{.Count = shots->size()};
  for (const auto& s : *shots) {
    if (!s.is_object()) continue;
    out.Screenshots.push_back({.ID = textOr(s, "id"), .Filename = textOr(s, "filename"), .ByteSize = wholeOf(s, "byte_size")});
  }
  return out;
}

std::optional<PromptRating> decodePromptRating(std::string_view body) {
  const auto j = objectAnswer(body);
  if (!j) return std::nullopt;
  // The average decides whether there is a rating at all; a missing ratings_count merely reads as
  // 0.
  const auto avg = numberOf(*j, "avg_rating");
  if (!avg) return std::nullopt;
  return PromptRating{.Average = *avg, .Count = wholeOf(*j, "ratings_count")};
}

std::optional<std::int64_t> decodeQueuedCount(std::string_view body) {
  const auto j = objectAnswer(body);
  if (!j) return std::nullopt;
  // A queued count of 0 comes back as 0, so callers should test for presence, not for a non-zero
  // value.
  return wholeAt(*j, "queued");
}

namespace {

// `path` with the one query key set when its value is not empty.
std::string withOptional(std::string path, const char* key, std::string_view value) {
  // With key "visibility" and value "public" the path gains "?visibility=public"; with an empty
  // value no pair is added and the path stays bare.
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
  // Empty fields of req are left out of the body, so this call cannot blank a title or clear the
  // tags.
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
  // The placeholders are filled in argument order. Both ids have the same type, so the compiler
  // would not notice a swap.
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
