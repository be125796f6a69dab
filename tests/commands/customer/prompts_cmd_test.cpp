// `vandu prompts` through the real program against the fake service API: the list and review
// tables, the requests of the writes (cover as a data URL, price rules, "stars given"), the
// local checks before any request, duplicate screenshots and the approval of image regeneration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using bench::RunResult;
using nlohmann::json;

// Each test gets its own service and runner, and registers the answers it needs. `api` is declared
// first because `cli` is constructed from it. `run` takes its arguments by value, so putting
// --no-color in front leaves the caller's list unchanged, and the exact text comparisons see no
// color codes.
struct PromptsBench {
  FakeAPI api;
  CliRunner cli{api};
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-color");
    return cli.run(args);
  }
};

TEST(PromptsCommand, ListTableAndRawAnswers) {
  PromptsBench b;
  // The first row strains the formatting and the second has the gaps: a zero rating, no rating
  // count, a null image and no price text.
  b.api.on("GET", "/api/v1/prompts", 200,
           json::array({{{"id", "p1234567890"}, {"title", std::string(41, 'x')}, {"user", "ann"},
                         {"visibility", "purchasable"}, {"avg_rating", 4.25}, {"ratings_count", 3.9},
                         {"screenshot_url", "https://s/1.png"}, {"formatted_price", "€1.50"}, {"created_at", "d1"}},
                        {{"id", "p2"}, {"title", "Short"}, {"user", "bo"}, {"visibility", "private"},
                         {"avg_rating", 0}, {"screenshot_url", nullptr}, {"formatted_price", ""}, {"created_at", "d2"}}}));
  RunResult r = b.run({"prompts", "ls", "--visibility", "public"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(b.api.last("GET", "/api/v1/prompts").query, "visibility=public");
  // The id is cut to 8 characters and the 41-character title to 37 plus "...". The rating 4.25
  // prints as 4.2, the count 3.9 is truncated to 3, and "purchasable" is shown as public. Padding
  // counts characters, not bytes: "€1.50" fills the five columns of PRICE although the euro sign
  // takes three bytes in UTF-8.
  EXPECT_EQ(r.out,
            "ID        TITLE                                     OWNER  RATING   IMAGE  VISIBILITY  PRICE  CREATED  \n"
            "p1234567  " + std::string(37, 'x') + "...  ann    4.2 (3)  yes    public      €1.50  d1       \n"
            "p2        Short                                     bo     --       no     private     Free   d2       \n"
            "\n2 prompt(s)\n");

  b.api.on("GET", "/api/v1/prompts", 200, "[]");
  EXPECT_EQ(b.run({"prompts", "list"}).out, "! No prompts found\n");
  EXPECT_EQ(b.api.last("GET", "/api/v1/prompts").query, "");
  // An object instead of a list is printed as JSON with its members sorted, and the command still
  // succeeds.
  b.api.on("GET", "/api/v1/prompts", 200, R"({"z":1,"a":[]})");
  EXPECT_EQ(b.run({"prompts", "list"}).out, "{\n  \"a\": [],\n  \"z\": 1\n}\n");

  // show and delete print alike with and without -o json.
  b.api.on("GET", "/api/v1/prompts/*", 200, R"({"title":"T","id":"p2"})");
  b.api.on("DELETE", "/api/v1/prompts/*", 200, R"({"ok":true})");
  for (const bool jsonMode : {false, true}) {
    std::vector<std::string> pre = jsonMode ? std::vector<std::string>{"-o", "json"} : std::vector<std::string>{};
    // The mode flags go in front of the command. The copy `a` is changed, never the caller's list.
    auto with = [&](std::vector<std::string> a) {
      a.insert(a.begin(), pre.begin(), pre.end());
      return b.run(a);
    };
    EXPECT_EQ(with({"prompts", "show", "p2"}).out, "{\n  \"id\": \"p2\",\n  \"title\": \"T\"\n}\n");
    // Deletion prints its success line even under -o json; the service's {"ok":true} is not shown.
    EXPECT_EQ(with({"prompts", "rm", "p2"}).out, "✓ Prompt deleted\n");
  }
}

TEST(PromptsCommand, CreateSendsWhatWasGiven) {
  PromptsBench b;
  b.api.on("POST", "/api/v1/prompts", 200, json{{"id", "new"}});
  b.cli.home().write("notes.md", "from file");
  // The capital extension checks that the image type is found without regard to case and that
  // .JPEG maps to image/jpeg.
  b.cli.home().write("COVER.JPEG", "jpegbytes");
  b.cli.home().write("cover.gif", "gif");
  // 5242880 bytes is 5 * 1024 * 1024, the largest cover allowed. The next file is one byte over,
  // so the pair pins the limit exactly.
  b.cli.home().write("big.png", std::string(5242880, 'p'));
  b.cli.home().write("bigger.png", std::string(5242881, 'p'));

  struct Case {
    std::vector<std::string> flags;
    json body;         // what was sent; null when nothing may be sent
    std::string text;  // stdout, or the end of stderr when nothing is sent
  };
  const std::string home = b.cli.home().path("");
  // The accepted cases show the precedence rules. A file wins over --content. A price makes the
  // prompt premium and, when no visibility is given, public; an explicit "shared" is sent as given
  // but reported as public. Without price or visibility neither is sent, and the message says
  // private. The price travels as the text typed, "2.50", not as a number. The refused cases
  // follow, with a null body.
  const std::vector<Case> cases = {
      {{"--title", "T", "--file", home + "/notes.md", "--content", "x"},
       {{"title", "T"}, {"content", "from file"}},
       "✓ Prompt created (private)\n"},
      {{"--title", "T", "--content", "c", "--price", "2.50", "--tags", "a,b"},
       {{"title", "T"}, {"content", "c"}, {"visibility", "public"}, {"pricing", "premium"}, {"price_euros", "2.50"},
        {"tags", {"a", "b"}}},
       "✓ Prompt created (public, premium €2.50)\n"},
      {{"--title", "T", "--content", "c", "--price", "2.50", "--visibility", "shared"},
       {{"title", "T"}, {"content", "c"}, {"visibility", "shared"}, {"pricing", "premium"}, {"price_euros", "2.50"}},
       "✓ Prompt created (public, premium €2.50)\n"},
      {{"--title", "T", "--content", "c", "--visibility", "public"},
       {{"title", "T"}, {"content", "c"}, {"visibility", "public"}},
       "✓ Prompt created (public, free — you earn €0.10 per use)\n"},
      {{"--title", "T", "--content", "c", "--cover", home + "/COVER.JPEG"},
       {{"title", "T"}, {"content", "c"}, {"screenshots", {"data:image/jpeg;base64," + base::base64StdEncode("jpegbytes")}}},
       "✓ Prompt created (private)\n"},
      {{"--content", "c"}, nullptr, "--title is required\n"},
      {{"--title", "T"}, nullptr, "--content or --file is required\n"},
      {{"--title", "T", "--file", home + "/missing.md"}, nullptr, ""},
      {{"--title", "T", "--content", "c", "--cover", home + "/cover.gif"}, nullptr,
       "cover image must be PNG, JPEG, or WebP (got .gif)\n"},
      {{"--title", "T", "--content", "c", "--cover", home + "/bigger.png"}, nullptr,
       "cover image must be PNG, JPEG, or WebP (max 5MB)\n"},
  };
  for (const auto& c : cases) {
    // Only the record of requests is emptied; the POST answer set at the top still serves every
    // case. Without this, the zero count of a refused case would include earlier successes.
    b.api.clear();
    std::vector<std::string> args = {"prompts", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = b.run(args);
    if (c.body.is_null()) {
      EXPECT_EQ(r.exitCode, 1) << r;
      // Only the end of standard error is compared, since other lines, such as warnings, may come
      // before the message.
      EXPECT_THAT(r.err, ::testing::EndsWith(c.text)) << r;
      EXPECT_EQ(b.api.count("POST", "/api/v1/prompts"), 0u) << r;
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.text);
    // Comparing the whole body also catches members that should have been left out, such as a
    // visibility nobody asked for.
    EXPECT_EQ(b.api.last("POST", "/api/v1/prompts").json(), c.body);
  }
  // A cover of exactly 5 MiB is accepted.
  RunResult r = b.run({"prompts", "create", "--title", "T", "--content", "c", "--cover", home + "/big.png"});
  // The request has to be known to have succeeded first, or `last` would not be this run's upload.
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(b.api.last("POST", "/api/v1/prompts").json()["screenshots"][0],
            "data:image/png;base64," + base::base64StdEncode(std::string(5242880, 'p')));
}

TEST(PromptsCommand, UpdateRateAndReviews) {
  PromptsBench b;
  b.api.on("PUT", "/api/v1/prompts/*", 200, json{{"ok", true}});
  RunResult r = b.run({"prompts", "update", "p1"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Prompt updated\n");
  // An update without options is accepted and sends an empty object. The raw body is compared, so
  // null or no body at all would fail.
  EXPECT_EQ(b.api.last("PUT", "/api/v1/prompts/*").body, "{}");
  b.cli.home().write("new.md", "new text");
  // A price has the same side effects here as in create: public and premium are added. The new
  // text is read from the file and sent as "content".
  r = b.run({"prompts", "update", "p1", "--content-file", b.cli.home().path("new.md"), "--price", "1"});
  EXPECT_EQ(b.api.last("PUT", "/api/v1/prompts/*").json(),
            (json{{"content", "new text"}, {"visibility", "public"}, {"pricing", "premium"}, {"price_euros", "1"}}));

  b.api.on("POST", "/api/v1/prompts/*/rate", 200, json{{"avg_rating", 4.5}, {"ratings_count", 2}});
  // These are the nearest values outside the range 1 to 5. Both are refused locally, which the
  // zero count after the loop confirms.
  for (const char* bad : {"0", "6"}) {
    r = b.run({"prompts", "rate", "p1", "--stars", bad});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, ::testing::EndsWith("--stars must be between 1 and 5\n"));
  }
  EXPECT_EQ(b.api.count("POST", "/api/v1/prompts/*/rate"), 0u);
  r = b.run({"prompts", "rate", "p1", "--stars", "4", "--review", "nice"});
  // The average and count come from the answer. When the service leaves them out, as in the next
  // reply, the line stops after the stars.
  EXPECT_EQ(r.out, "✓ Rated 4 star(s) — avg: 4.5 (2 ratings)\n");
  EXPECT_EQ(b.api.last("POST", "/api/v1/prompts/*/rate").json(), (json{{"stars", 4}, {"review", "nice"}}));
  b.api.on("POST", "/api/v1/prompts/*/rate", 200, json{{"ok", true}});
  EXPECT_EQ(b.run({"prompts", "rate", "p1", "--stars", "5"}).out, "✓ Rated 5 star(s)\n");

  b.api.on("GET", "/api/v1/prompts/*/reviews", 200,
           json::array({{{"id", "r12345678x"}, {"user", "ann"}, {"stars", 4}, {"review", std::string(51, 'r')},
                         {"created_at", "d"}}}));
  r = b.run({"prompts", "reviews", "p1"});
  // The ten-character id is cut to 8, and the 51-character review to 47 plus "...". The review
  // column is therefore 52 wide with its two blanks, which is "REVIEW" and 46 spaces.
  EXPECT_EQ(r.out, "ID        USER  STARS  REVIEW" + std::string(46, ' ') + "CREATED  \n" +
                       "r1234567  ann   4      " + std::string(47, 'r') + "...  d        \n" + "\n1 review(s)\n");

  b.api.on("GET", "/api/v1/admin/reviews", 200,
           json::array({{{"id", "r1"}, {"user", "ann"}, {"prompt_title", std::string(31, 'p')}, {"stars", 2.0},
                         {"review", "ok"}, {"created_at", "d"}}}));
  r = b.run({"prompts", "admin-reviews", "--prompt-id", "p 1"});
  // The space in "p 1" has to be encoded in the URL; reading the parameter back shows that it
  // arrives whole.
  EXPECT_EQ(b.api.last("GET", "/api/v1/admin/reviews").param("prompt_id"), "p 1");
  // Prompt titles have a tighter limit than reviews: 31 characters become 27 plus "...", 30 in
  // all. The stars value 2.0 is printed as 2.
  EXPECT_THAT(r.out, ::testing::HasSubstr("r1  ann   " + std::string(27, 'p') + "...  2      ok"));
  // A null answer is treated like an empty list, not as an error.
  b.api.on("GET", "/api/v1/admin/reviews", 200, "null");
  EXPECT_EQ(b.run({"prompts", "admin-reviews"}).out, "! No reviews found\n");

  b.api.on("PATCH", "/api/v1/admin/reviews/*", 200, json{{"ok", true}});
  // Zero is sent, so this command asks whether --stars was given and not whether it is above zero,
  // and it does not apply the 1 to 5 check of `rate`. The following run, without --stars, must
  // send no "stars" member.
  r = b.run({"prompts", "admin-update-review", "r1", "--stars", "0"});
  EXPECT_EQ(r.out, "✓ Review updated\n");
  EXPECT_EQ(b.api.last("PATCH", "/api/v1/admin/reviews/*").json(), (json{{"stars", 0}}));
  b.run({"prompts", "admin-update-review", "r1", "--review", "fixed"});
  EXPECT_EQ(b.api.last("PATCH", "/api/v1/admin/reviews/*").json(), (json{{"review", "fixed"}}));
}

// Twenty-eight runs, seven commands times four statuses, check one mapping from HTTP status to
// exit code. The regeneration case matters for 403: its error text is not a request for approval,
// so the command fails at once with 2 instead of waiting.
TEST(PromptsCommand, FailuresKeepTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
  };
  const std::vector<Case> cases = {
      {{"prompts", "list"}, "GET", "/api/v1/prompts"},
      {{"prompts", "show", "p"}, "GET", "/api/v1/prompts/p"},
      {{"prompts", "delete", "p"}, "DELETE", "/api/v1/prompts/p"},
      {{"prompts", "delete-screenshot", "p", "s"}, "DELETE", "/api/v1/prompts/p/screenshots/s"},
      {{"prompts", "delete-review", "p", "r"}, "DELETE", "/api/v1/prompts/p/reviews/r"},
      {{"prompts", "admin-delete-review", "r"}, "DELETE", "/api/v1/admin/reviews/r"},
      {{"prompts", "regenerate-images", "a"}, "POST", "/api/v1/prompt_templates/regenerate_og_images"},
  };
  const std::vector<std::pair<int, int>> statuses = {{401, 2}, {403, 2}, {404, 3}, {422, 4}};
  PromptsBench b;
  for (const auto& c : cases) {
    for (const auto& [status, code] : statuses) {
      b.api.on(c.method, c.path, status, json{{"error", "nope"}});
      RunResult r = b.run(c.args);
      EXPECT_EQ(r.exitCode, code) << c.path << " " << status << r;
    }
  }
  // Success lines of the two delete commands that have one.
  b.api.on("DELETE", "/api/v1/prompts/p/screenshots/s", 200, "{}");
  EXPECT_EQ(b.run({"prompts", "delete-screenshot", "p", "s"}).out, "✓ Screenshot deleted\n");
  b.api.on("DELETE", "/api/v1/admin/reviews/r", 200, "{}");
  EXPECT_EQ(b.run({"prompts", "admin-delete-review", "r"}).out, "✓ Review deleted\n");
}

TEST(PromptsCommand, DedupKeepsTheFirstOfEachSizeWithinOneTemplate) {
  PromptsBench b;
  // File names differ in all the shots, so the byte size alone makes two of them duplicates.
  const auto shot = [](const char* id, const char* file, int size) {
    return json{{"id", id}, {"filename", file}, {"byte_size", size}};
  };
  // "NoImage" has no screenshot URL, so it is passed over before its details are fetched, and the
  // heading says 2 prompts rather than 3.
  b.api.on("GET", "/api/v1/prompts", 200,
           json::array({{{"id", "pa"}, {"title", "Alpha"}, {"screenshot_url", "u"}},
                        {{"id", "pb"}, {"title", "Beta"}, {"screenshot_url", "u"}},
                        {{"id", "pc"}, {"title", "NoImage"}}}));
  // Size 100 appears three times. The first, s1, is kept, and s3 and s4 are the duplicates; s2 is
  // the only one of size 200.
  b.api.on("GET", "/api/v1/prompts/pa", 200,
           json{{"screenshots",
                 {shot("s1aaaaaaaa", "one.png", 100), shot("s2", "two.png", 200), shot("s3bbbbbbbb", "three.png", 100),
                  shot("s4", "four.png", 100)}}});
  // The same size in another template is no duplicate.
  b.api.on("GET", "/api/v1/prompts/pb", 200, json{{"screenshots", {shot("t1", "x.png", 100), shot("t2", "y.png", 300)}}});
  // These two have equal sizes and would be reported if this template were ever visited, which
  // makes the skip visible.
  b.api.on("GET", "/api/v1/prompts/pc", 200, json{{"screenshots", {shot("u1", "a", 1), shot("u2", "b", 1)}}});
  b.api.on("DELETE", "/api/v1/prompts/*/screenshots/*", 200, "{}");

  RunResult r = b.run({"prompts", "dedup-screenshots", "--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Beta has no duplicates and gets no line at all. Ids are shortened to 8 characters for display,
  // so s3bbbbbbbb is printed as s3bbbbbb.
  EXPECT_EQ(r.out,
            "Checking 2 prompts with images...\n\n"
            "Alpha (4 screenshots, 2 duplicate(s))\n"
            "  [dry-run] would remove s3bbbbbb (three.png, 100 bytes)\n"
            "  [dry-run] would remove s4 (four.png, 100 bytes)\n"
            "\nDry run complete. Use without --dry-run to remove duplicates.\n");
  EXPECT_EQ(b.api.count("DELETE", "/api/v1/prompts/*/screenshots/*"), 0u);
  EXPECT_EQ(b.api.count("GET", "/api/v1/prompts/pc"), 0u);

  // One deletion refused: warned, the walk goes on.
  b.api.on("DELETE", "/api/v1/prompts/pa/screenshots/s4", 500, json{{"error", "busy"}});
  r = b.run({"prompts", "dedup-screenshots"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The total counts deletions that succeeded, 1 of 2, and a failed one leaves the exit code at 0.
  EXPECT_EQ(r.out,
            "Checking 2 prompts with images...\n\n"
            "Alpha (4 screenshots, 2 duplicate(s))\n"
            "  Removed s3bbbbbb (three.png)\n"
            "!   Failed to delete s4: HTTP 500: busy\n"
            "✓ Removed 1 duplicate screenshot(s)\n");
  // The refused deletion is the latest one recorded, so it was tried after s3 had been removed.
  EXPECT_EQ(b.api.last("DELETE", "/api/v1/prompts/*/screenshots/*").path, "/api/v1/prompts/pa/screenshots/s4");

  // A template that cannot be fetched is warned about; no duplicates anywhere.
  b.api.on("GET", "/api/v1/prompts/pa", 404, json{{"error", "gone"}});
  r = b.run({"prompts", "dedup-screenshots"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Checking 2 prompts with images...\n\n! Failed to fetch Alpha: HTTP 404: gone\n✓ No duplicates found\n");

  // `list` prints an answer of this shape as it is, but here the items have to be walked, so it is
  // an error.
  b.api.on("GET", "/api/v1/prompts", 200, R"({"not":"a list"})");
  r = b.run({"prompts", "dedup-screenshots"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::HasSubstr("parse prompts: "));
}

TEST(PromptsCommand, RegenerateImagesWaitsForApproval) {
  PromptsBench b;
  const std::string path = "/api/v1/prompt_templates/regenerate_og_images";
  b.api.on("POST", path, 200, json{{"queued", 2}});
  RunResult r = b.run({"prompts", "regenerate-images", "a", "b", "--missing"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // --missing takes over: the ids "a" and "b" given beside it are not sent.
  EXPECT_EQ(b.api.last("POST", path).json(), (json{{"missing", true}}));
  EXPECT_EQ(r.out, "✓ Queued 2 prompt(s) with missing images for OG image generation\n");
  r = b.run({"prompts", "regenerate-images", "b", "a"});
  // The ids are sent in the order typed, without sorting.
  EXPECT_EQ(b.api.last("POST", path).json(), (json{{"ids", {"b", "a"}}}));
  EXPECT_EQ(r.out, "✓ Queued 2 prompt(s) for OG image regeneration\n");
  // Zero queued is a success with its own wording, not "Queued 0".
  b.api.on("POST", path, 200, json{{"queued", 0}});
  EXPECT_EQ(b.run({"prompts", "regenerate-images", "--missing"}).out,
            "✓ All prompts already have images — nothing to do\n");

  b.api.clear();
  r = b.run({"prompts", "regenerate-images"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::EndsWith("specify prompt IDs, or use --missing\n"));
  EXPECT_EQ(b.api.count("POST", path), 0u);

  // An approval the service asks for is waited for, then the request is sent once more.
  const Reply challenge = Reply::json(403, {{"error", "confirmation_required"},
                                            {"confirmation_id", "c-9"},
                                            {"confirmation_url", "https://vandu.app/confirm/c-9"}});
  // The first POST gets the challenge and the second the result. The record was cleared above and
  // the run without ids sent nothing, so the count of 2 is exactly these two.
  b.api.onSequence("POST", path, {challenge, Reply::json(200, {{"queued", 1}})});
  b.api.on("GET", "/api/v1/confirmations/c-9", 200, R"({"status":"approved"})");
  r = b.run({"prompts", "regenerate-images", "x"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(b.api.count("POST", path), 2u);
  // The repeated request must carry the confirmation id, "c-9", which is how it refers to the
  // approval just given.
  EXPECT_EQ(b.api.last("POST", path).header("X-Confirmation-Id"), "c-9");
  EXPECT_EQ(r.out, "✓ Queued 1 prompt(s) for OG image regeneration\n");

  // Both outcomes end the wait with code 6, which keeps a withheld approval apart from an ordinary
  // 403, whose code is 2.
  for (const char* status : {"denied", "expired"}) {
    b.api.onSequence("POST", path, {challenge});
    b.api.on("GET", "/api/v1/confirmations/c-9", 200, json{{"status", status}});
    r = b.run({"prompts", "regenerate-images", "x"});
    EXPECT_EQ(r.exitCode, 6) << status << r;
  }
}

}  // namespace
}  // namespace vandu::commands
