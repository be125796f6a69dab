// Image helpers of the AI commands: media types, folder expansion, the endpoint choice from
// models.json, the assessment reply's cleaning and the JPEG re-encoding.
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "docs/images.hpp"
#include "support/temp_home.hpp"

namespace vandu::docs {
namespace {

using nlohmann::json;

// The media type comes from the text after the last dot of the file name, whatever its case, and
// whatever is not listed falls back to image/jpeg, so "a.bmp" and "a" both give it. In "v1.png/a"
// the dot belongs to the folder and does not count.
TEST(ImageTypes, MimeByExtensionAndOutputCheck) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a.gif", "image/gif"},   {"a.PNG", "image/png"},       {"x/a.avif", "image/avif"},
      {"a.webp", "image/webp"}, {"a.bmp", "image/jpeg"},      {"a", "image/jpeg"},
      {"v1.png/a", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeForImage(c.path), c.want) << c.path;

  // The output check reports only by throwing, and accepts the extensions in any case.
  for (const char* ok : {"hero.jpg", "hero.JPG", "hero.jpeg", "x/hero.Png"}) EXPECT_NO_THROW(checkImageOutPath(ok)) << ok;
  struct Bad {
    std::string out, message;
  } bad[] = {
      {"hero.webp", "unsupported output extension \".webp\" — use .jpg (recommended) or .png"},
      {"hero.WEBP", "unsupported output extension \".WEBP\" — use .jpg (recommended) or .png"},
      {"hero", "unsupported output extension \"\" — use .jpg (recommended) or .png"},
      {"v2.0/hero", "unsupported output extension \"\" — use .jpg (recommended) or .png"},
  };
  // The message quotes the extension as it was typed, so ".WEBP" stays in capitals, and
  // "v2.0/hero" gives an empty one because its dot is in the folder.
  for (const auto& b : bad) {
    try {
      checkImageOutPath(b.out);
      // Unlike FAIL, this records the failure without leaving the test, so the remaining paths are
      // still tried.
      ADD_FAILURE() << b.out << " accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

TEST(ImageArgs, FoldersGiveTheirImageFiles) {
  bench::TempDir dir("imgs");
  bench::writeFile(dir.path("shots/b.PNG"), "b");
  bench::writeFile(dir.path("shots/a.webp"), "a");
  bench::writeFile(dir.path("shots/notes.txt"), "t");
  // Writing this file makes a folder called old.jpg. Neither it nor inner.png is expected below:
  // an image extension does not make a folder an image, and the expansion does not descend into
  // subfolders.
  bench::writeFile(dir.path("shots/old.jpg/inner.png"), "folder named like an image");
  auto got = expandImageArgs({dir.path("shots"), dir.path("missing.png"), dir.path("shots/notes.txt")});
  // The order counts here: a.webp comes first although b.PNG was written first. Arguments that are
  // not folders keep their place unchecked, so notes.txt is skipped inside the folder but kept
  // when named itself, and a missing path passes through.
  EXPECT_EQ(got, (std::vector<std::string>{dir.path("shots") + "/a.webp", dir.path("shots") + "/b.PNG",
                                           dir.path("missing.png"), dir.path("shots/notes.txt")}));
}

// Candidates are found at several depths: under a named provider, at the top level, in a bare
// array or in a list. A candidate needs a base with the AI path and a non-empty string key. Among
// those, the key prefix and the development host decide, not just the order in the file.
TEST(AiEndpoint, ModelsJSONPreference) {
  const std::string pre = "vdk_";
  const std::string dev = "dev-api.";
  struct Case {
    std::string name, models;
    // Both are set or both are empty in each case; empty means that no endpoint may be chosen.
    std::optional<std::string> base, key;
  } cases[] = {
      {"origin with trailing path", R"({"providers":{"v":{"baseUrl":"https://api.x.test/api/v1/ai/","apiKey":"vdk_1"}}})",
       "https://api.x.test/api/v1/ai/", "vdk_1"},
      {"base without the AI path is never chosen", R"({"p":{"baseUrl":"https://api.x.test/v1","apiKey":"vdk_1"}})",
       std::nullopt, std::nullopt},
      {"empty or non-string keys are never chosen",
       R"({"a":{"baseUrl":"https://a/api/v1/ai","apiKey":""},"b":{"baseUrl":"https://b/api/v1/ai","apiKey":7}})",
       std::nullopt, std::nullopt},
      {"baseURL when baseUrl is empty", R"([{"baseUrl":"","baseURL":"https://c/api/v1/ai","apiKey":"k"}])",
       "https://c/api/v1/ai", "k"},
      {"a preferred key wins over an earlier foreign one",
       R"({"list":[{"baseUrl":"https://o/api/v1/ai","apiKey":"sk-other"},{"baseUrl":"https://v/api/v1/ai","apiKey":"vdk_2"}]})",
       "https://v/api/v1/ai", "vdk_2"},
      {"the development host is preferred last",
       R"({"list":[{"baseUrl":"https://dev-api.v/api/v1/ai","apiKey":"vdk_d"},{"baseUrl":"https://v/api/v1/ai","apiKey":"vdk_p"}]})",
       "https://v/api/v1/ai", "vdk_p"},
      {"the development host alone is still used",
       R"({"only":{"baseUrl":"https://dev-api.v/api/v1/ai","apiKey":"vdk_d"}})", "https://dev-api.v/api/v1/ai", "vdk_d"},
      {"not JSON", "{oops", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = selectAIEndpoint(c.models, pre, dev);
    EXPECT_EQ(got.has_value(), c.base.has_value()) << c.name;
    // A mismatch is already reported above; this guard only keeps an empty optional from being
    // dereferenced.
    if (got && c.base) {
      EXPECT_EQ(got->base, *c.base) << c.name;
      EXPECT_EQ(got->key, *c.key) << c.name;
    }
  }
  // The AI path is cut only at the end of the address, with or without a closing slash. A path
  // before it stays, and an address that goes on after it comes back whole.
  EXPECT_EQ(aiOrigin("https://api.x.test/api/v1/ai/"), "https://api.x.test");
  EXPECT_EQ(aiOrigin("https://api.x.test/base/api/v1/ai"), "https://api.x.test/base");
  EXPECT_EQ(aiOrigin("https://api.x.test/api/v1/ai/v2"), "https://api.x.test/api/v1/ai/v2");
}

TEST(AiAssess, PromptAndReplies) {
  const std::string prompt = assessImagePrompt("a bakery");
  EXPECT_THAT(prompt, ::testing::StartsWith("Assess this image scraped from the website of a bakery, for a website redesign. "
                                            "Reply ONLY compact JSON, no prose: {\"type\":\"team|"));
  EXPECT_THAT(prompt, ::testing::HasSubstr("\"hero_worthy\":true|false,\"identity_specific\":true|false,"
                                           "\"reuse\":\"reuse|maybe|skip\",\"note\":\"<=8 words\"}. identity_specific=true ONLY"));

  struct Case {
    std::string reply;
    json want;
  } cases[] = {
      {"```json\n{\"type\":\"team\",\"file\":\"model.png\",\"hero_worthy\":true}\n```",
       {{"type", "team"}, {"file", "a.jpg"}, {"hero_worthy", true}}},
      {"  {\"reuse\":\"skip\"}  ", {{"reuse", "skip"}, {"file", "a.jpg"}}},
      {"[1,2]", {{"parse_error", "[1,2]"}, {"file", "a.jpg"}}},
      {"null", {{"parse_error", "null"}, {"file", "a.jpg"}}},
      {"I think this shows " + std::string(200, 'x'),
       {{"parse_error", ("I think this shows " + std::string(200, 'x')).substr(0, 120)}, {"file", "a.jpg"}}},
  };
  // An object keeps its fields, but "file" is set to the name passed in, so the reply's model.png
  // becomes a.jpg. Other replies, even valid JSON such as [1,2] or null, go under parse_error, cut
  // to 120 bytes: of the 219 in the last case, the 19 of the opening words and 101 x remain.
  for (const auto& c : cases) EXPECT_EQ(assessEntry(c.reply, "a.jpg"), c.want) << c.reply;
}

TEST(ImageEncode, JpegKeepsTheSizeAndPngStaysAsIs) {
  // A 37x21 image with transparency, written as PNG.
  const int w = 37, h = 21;
  std::vector<unsigned char> rgba(static_cast<std::size_t>(w * h * 4));
  for (int i = 0; i < w * h; ++i) {
    rgba[i * 4] = static_cast<unsigned char>(i % 256);
    rgba[i * 4 + 1] = 80;
    rgba[i * 4 + 2] = 160;
    // Alpha alternates between opaque and clear from pixel to pixel. JPEG has no alpha channel, so
    // the encoder has to cope with losing it.
    rgba[i * 4 + 3] = i % 2 ? 255 : 0;
  }
  std::string png;
  // The callback is a plain function pointer and cannot capture, so the string travels through the
  // context argument.
  stbi_write_png_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &png, w, h, 4, rgba.data(), w * 4);
  ASSERT_FALSE(png.empty());

  bench::TempDir dir("enc");
  auto [jn, jf] = writeOptimizedImage(dir.path("hero.JPEG"), png);
  EXPECT_EQ(jf, "JPEG");
  const std::string jpeg = bench::readFile(dir.path("hero.JPEG"));
  EXPECT_EQ(jn, jpeg.size());
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  int jw = 0, jh = 0, jc = 0;
  ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()), static_cast<int>(jpeg.size()), &jw, &jh, &jc));
  // Neither 37 nor 21 is a multiple of 8, so the padding of JPEG's blocks must not show in the
  // reported size.
  EXPECT_EQ(jw, w);
  EXPECT_EQ(jh, h);
  EXPECT_EQ(bench::fileMode(dir.path("hero.JPEG")), 0644u);

  auto [pn, pf] = writeOptimizedImage(dir.path("hero.png"), png);
  EXPECT_EQ(pf, "PNG");
  EXPECT_EQ(pn, png.size());
  // For a .png path the input bytes are written unchanged, while the .JPEG path above encodes them
  // anew.
  EXPECT_EQ(bench::readFile(dir.path("hero.png")), png);

  // Bytes that are no image fail before anything is written.
  EXPECT_THROW(writeOptimizedImage(dir.path("bad.jpg"), "not an image"), Error);
  EXPECT_FALSE(bench::fileExists(dir.path("bad.jpg")));
  // The message is checked as well as the type, hence the try block instead of EXPECT_THROW.
  try {
    encodeJPEG("not an image");
    FAIL() << "encodeJPEG took bytes that are no image";
  } catch (const Error& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("decode image: "));
  }
}

}  // namespace
}  // namespace vandu::docs
