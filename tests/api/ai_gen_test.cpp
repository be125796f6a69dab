// AI image generation and assessment: the sorted-key request bodies, how the picture and the
// answer text are dug out of the answers, and the failures.
#include "api/ai_gen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using bench::Reply;
using sent::Case;
using sent::errorOf;

// GoogleTest builds a new fixture for each test, so answers set in one do not reach the next. The
// server must be declared before the client, whose constructor takes its address.
class AIGenTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-ai"};
};

// The smallest answer the image call accepts: one element with image data that is not empty. The
// request rows need it so that the call returns instead of throwing.
constexpr const char* kPixel = R"({"data":[{"b64_json":"iVBORw0KGgo="}]})";

TEST_F(AIGenTest, RequestsCarrySortedKeys) {
  const std::vector<Case> cases = {
      {"image defaults", [](Client& c) { PostImageGeneration(c, "", "", "", ""); }, "POST",
       "/api/v1/ai/images/generations", "", R"({"model":"vandu-ai-image","prompt":"","size":""})", kPixel},
      {"image edit", [](Client& c) {
         PostImageGeneration(c, "vandu-ai-image-premium", "a <red> fox", "1536x1024", "data:image/png;base64,AAAA");
       }, "POST", "/api/v1/ai/images/generations", "",
       R"({"image":"data:image/png;base64,AAAA","model":"vandu-ai-image-premium","prompt":"a \u003cred\u003e fox",)"
       R"("size":"1536x1024"})", kPixel},
      {"vision", [](Client& c) { PostVisionAssess(c, "Rate it", "QUJD", "image/jpeg"); }, "POST",
       "/api/v1/ai/chat/completions", "",
       R"({"max_tokens":220,"messages":[{"content":[{"text":"Rate it","type":"text"},)"
       R"({"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"}],"role":"user"}],)"
       R"("model":"vandu-ai-image"})", R"({"choices":[{"message":{"content":"{}"}}]})"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(AIGenTest, ImageAnswers) {
  struct Row {
    std::string name;
    std::string answer;
    std::string bytes;  // the picture, when no error
    std::string error;
  };
  // An offset in an error counts from the start of the base64 text: in the data URL the colon at
  // index 4 is the first character outside the alphabet. A group cut short without padding is
  // reported at its own start, hence 0 for "aGk". The picture with a zero byte is built with an
  // explicit length, as the string would otherwise end before that byte.
  const std::vector<Row> rows = {
      {"first element only", R"({"data":[{"b64_json":"aGk="},{"b64_json":"bm8="}]})", "hi", ""},
      {"image when b64_json empty", R"({"data":[{"b64_json":"","image":"UE5HAA=="}]})", std::string("PNG\0", 4), ""},
      {"line breaks are skipped", R"({"data":[{"b64_json":"aGVs\nbG8="}]})", "hello", ""},
      {"no data", R"({"data":[]})", "", "no image returned by the model"},
      {"data missing", R"({})", "", "no image returned by the model"},
      {"neither text", R"({"data":[{}]})", "", "empty image data in response"},
      {"data URL", R"({"data":[{"b64_json":"data:image/png;base64,aGk="}]})", "",
       "decode image b64: illegal base64 data at input byte 4"},
      {"missing padding", R"({"data":[{"b64_json":"aGk"}]})", "", "decode image b64: illegal base64 data at input byte 0"},
      {"not JSON", "oops", "", "parse image response: invalid character 'o' looking for beginning of value"},
      {"wrong shape", R"({"data":{"b64_json":"x"}})", "",
       "parse image response: json: cannot unmarshal object into field imageGenResp.data of type []imageGenData"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row sets the same route again, so the loop depends on the latest answer being the one
    // served.
    api.on("POST", "/api/v1/ai/images/generations", 200, r.answer);
    // An empty error text marks a row that must succeed.
    if (r.error.empty()) {
      EXPECT_EQ(PostImageGeneration(client, "", "p", "1024x1024", ""), r.bytes);
    } else {
      EXPECT_EQ(errorOf([&] { PostImageGeneration(client, "", "p", "1024x1024", ""); }), r.error);
    }
  }
  api.on("POST", "/api/v1/ai/images/generations", Reply::json(402, {{"error", "budget exhausted"}}));
  // Catching APIError checks the type as well as the code: a failure wrapped in an unrelated type
  // would pass this handler by and fail the test.
  try {
    PostImageGeneration(client, "", "p", "", "");
    FAIL() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.StatusCode, 402);  // unwrapped
  }
}

TEST_F(AIGenTest, VisionAnswers) {
  struct Row {
    std::string answer;
    std::string text;
    std::string error;
  };
  // The content comes back as it is, code fence included, and from the first choice alone. Empty
  // content is a valid answer here, whereas empty image data is an error.
  const std::vector<Row> rows = {
      {R"({"choices":[{"message":{"content":"```json\n{\"score\":7}\n```"}},{"message":{"content":"no"}}]})",
       "```json\n{\"score\":7}\n```", ""},
      {R"({"choices":[{"message":{"content":""}}]})", "", ""},
      {R"({"choices":[]})", "", "no choices in vision response"},
      {R"([1])", "", "parse chat response: json: cannot unmarshal array into value of type chatResp"},
  };
  for (const auto& r : rows) {
    // The rows have no names, so the answer itself identifies a failing one.
    SCOPED_TRACE(r.answer);
    api.on("POST", "/api/v1/ai/chat/completions", 200, r.answer);
    if (r.error.empty()) {
      EXPECT_EQ(PostVisionAssess(client, "p", "QQ==", "image/png"), r.text);
    } else {
      EXPECT_EQ(errorOf([&] { PostVisionAssess(client, "p", "QQ==", "image/png"); }), r.error);
    }
  }
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  // Line breaks inside the text are skipped, and "+" and "/" belong to the alphabet.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/+/", "\xfb\xff\xbf"}, {"Zm9v\r\nYmFy", "foobar"}};
  for (const auto& [in, out] : good) EXPECT_EQ(detail::decodeBase64(in), out) << in;
  // Each number is the offset the error must name. Skipped line breaks still count: in "Zg==\nx"
  // the stray x is at 5. "Zg=" fails at 3, its end, where the second padding sign is missing, and
  // "Z===" at 1, where padding comes too early. "Zm9-" fails because "-" belongs to the URL
  // alphabet.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Zg=", "3"}, {"Z===", "1"}, {"Zg==Zg==", "4"}, {"Zm9-", "3"}, {"Zg=a", "2"}, {"Zm 9v", "2"},
      {"aGk", "0"}, {"Zg==\nx", "5"}};
  for (const auto& [in, at] : bad) {
    EXPECT_EQ(errorOf([&] { detail::decodeBase64(in); }), "illegal base64 data at input byte " + at) << in;
  }
}

}  // namespace
}  // namespace vandu::api
