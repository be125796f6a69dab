// `vandu brand` through the real program against the fake service API: its own client set-up
// (no key needed, --no-color and the plain-HTTP warning honoured), the parts of the one answer
// each subcommand prints, in text and JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using nlohmann::json;

// The fixture is uneven on purpose, so that each printed number has one possible source. The
// colors add up to 3 + 2 + 4 = 9, the second logo has no "size", and "total" says 12 while ten
// states are listed. Changing a list here changes the literal tables and counts expected below.
json brandAnswer() {
  const auto color = [](const char* name) { return json{{"name", name}, {"hex", "#000000"}, {"role", "r"}}; };
  return {{"brand_page_url", "https://brand.example/"},
          {"download_all_url", "https://brand.example/all.zip"},
          {"logos",
           {{{"label", "Mark"}, {"size", "512"}, {"file", "m.svg"}, {"format", "svg"}, {"variant", "dark"},
             {"url", "https://b/m.svg"}},
            {{"label", "Word"}, {"file", "w.png"}, {"format", "png"}, {"variant", "light"}, {"url", "https://b/w.png"}}}},
          {"colors",
           {{"primary", {color("p1"), color("p2"), color("p3")}},
            {"accents", {color("a1"), color("a2")}},
            {"neutrals", {color("n1"), color("n2"), color("n3"), color("n4")}}}},
          {"fonts",
           {{{"name", "Inter"}, {"css_class", "font-body"}, {"role", "body"}, {"weights", {"400", "700"}}, {"css", "x"}}}},
          {"animations",
           {{"states", {"idle", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"}},
            {"aliases", {{"rest", "idle"}}},
            {"total", 12}}}};
}

// One fake service and one runner per test, so answers set in one test cannot reach another. `api`
// has to stay declared before `cli`: members are built in declaration order and `cli` is
// constructed from `api`.
struct BrandBench {
  FakeAPI api;
  CliRunner cli{api};
  // This is the default answer. A test that needs another one calls `on` again for the same route,
  // as the color, animation and refusal tests do.
  BrandBench() { api.on("GET", "/api/v1/brand_assets", 200, brandAnswer()); }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-color");
    return cli.run(args);
  }
};

// This test calls `cli.run` directly for its first run because `BrandBench::run` takes no option
// callback, and the key has to be unset for that one process. That is why `--no-color` is spelled
// out here.
TEST(BrandCommand, OverviewWithoutAStoredKeyCountsTheParts) {
  BrandBench b;
  // No key anywhere: the request still goes out.
  RunResult r = b.cli.run({"--no-color", "brand"}, [](bench::RunOptions& o) { o.unset.push_back("VANDU_API_KEY"); });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(b.api.count("GET", "/api/v1/brand_assets"), 1u);
  // The check is for the absence of the bench's key, so it holds whether the header is missing or
  // merely carries no key.
  EXPECT_THAT(b.api.last("GET", "/api/v1/brand_assets").header("Authorization"),
              ::testing::Not(::testing::HasSubstr("test-key")));
  // Plain text (no escape sequences) under --no-color, and the plain-HTTP warning on stderr.
  EXPECT_THAT(r.out, ::testing::StartsWith("Brand page:          https://brand.example/\n"
                                           "Download all:        https://brand.example/all.zip\n"
                                           "\nCATEGORY    COUNT      DETAILS"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nLogos       2          dark, light, animated"));
  // Nine is the sum over the three groups, 3 + 2 + 4, not the number of groups.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nColors      9          primary, accents, neutrals"));
  // The details column is fixed text: the answer holds a single font with the role "body", yet all
  // three kinds are named. The count does come from the answer.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nFonts       1          display, body, monospace"));
  // The 12 is taken from "total"; counting the listed states would give 10.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nAnimations  12 states  1 aliases"));
  EXPECT_THAT(r.out, ::testing::EndsWith("\n\nUse subcommands for details: vandu brand logos|colors|fonts|animations\n"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "--no-color honoured";
  EXPECT_THAT(r.err, ::testing::HasSubstr("WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n"));

  r = b.run({"-o", "json", "brand"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.json(), brandAnswer()) << r;
  // Comparing parsed JSON ignores the order of members, so the order is checked on the raw text by
  // position.
  EXPECT_LT(r.out.find("\"brand_page_url\""), r.out.find("\"download_all_url\"")) << "record order";
}

TEST(BrandCommand, LogosFilterByExactVariant) {
  BrandBench b;
  RunResult r = b.run({"brand", "logos"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The format is shown in capitals and a missing size as a dash. Each column, the last one
  // included, is padded to its widest cell plus two spaces, so the trailing blanks are part of the
  // expected text.
  EXPECT_EQ(r.out,
            "LABEL  SIZE  FORMAT  VARIANT  URL              \n"
            "Mark   512   SVG     dark     https://b/m.svg  \n"
            "Word   -     PNG     light    https://b/w.png  \n"
            "\n2 logo(s)\n");

  // "Dark" does not match the stored "dark", since the filter is case-sensitive. Finding nothing
  // is still a success: text mode prints a notice on standard output, and JSON mode prints null
  // rather than an empty list.
  r = b.run({"brand", "logos", "--variant", "Dark"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "! No logos found (variant=\"Dark\")\n");
  r = b.run({"-o", "json", "brand", "logos", "--variant", "Dark"});
  EXPECT_EQ(r.out, "null\n");
  r = b.run({"-o", "json", "brand", "logos", "--variant", "light"});
  // The size is asserted before the element is read, because indexing an empty or null result
  // would make the next checks meaningless.
  ASSERT_EQ(r.json().size(), 1u) << r;
  EXPECT_EQ(r.json()[0]["label"], "Word");
  EXPECT_FALSE(r.json()[0].contains("size")) << "an empty size is left out";
}

TEST(BrandCommand, ColorsFontsAndAnimations) {
  BrandBench b;
  json answer = brandAnswer();
  answer["colors"]["accents"] = json::array();
  b.api.on("GET", "/api/v1/brand_assets", 200, answer);
  RunResult r = b.run({"brand", "colors"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::StartsWith("Primary:\n\nNAME  HEX      ROLE  \np1    #000000  r     \n"));
  // An empty group keeps its heading and its header row. HEX shrinks to its own three letters here
  // because no "#000000" cell widens the column.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\n\nAccents:\n\nNAME  HEX  ROLE  \n\nNeutrals:\n\n"));
  r = b.run({"-o", "json", "brand", "colors"});
  EXPECT_EQ(r.json()["neutrals"].size(), 4u) << r;

  r = b.run({"brand", "fonts"});
  EXPECT_EQ(r.out,
            "FONT   CLASS      ROLE  WEIGHTS   CSS  \n"
            "Inter  font-body  body  400, 700  x    \n"
            "\n1 font(s)\n");

  // The heading counts the service's total, not the rows.
  r = b.run({"brand", "animations"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::StartsWith("Animation States (12):\n\n#   STATE  \n1   idle   \n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("10  s10    \n\nAliases (1):\n\nALIAS  MAPS TO  \nrest   idle     \n"));

  // Without aliases the whole section disappears, heading included, unlike an empty color group.
  // The output then ends with the last state row.
  answer["animations"]["aliases"] = json::object();
  b.api.on("GET", "/api/v1/brand_assets", 200, answer);
  r = b.run({"brand", "animations"});
  EXPECT_THAT(r.out, ::testing::EndsWith("10  s10    \n"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Aliases")));
  r = b.run({"-o", "json", "brand", "animations"});
  EXPECT_EQ(r.json()["total"], 12) << r;
}

// Sixteen runs, four statuses times four subcommands, check that the HTTP status alone picks the
// exit code: 401 and 403 give 2, 404 gives 3, 422 gives 4.
TEST(BrandCommand, RefusalsAndBadAnswersFailUnwrapped) {
  BrandBench b;
  const std::vector<std::pair<int, int>> statuses = {{401, 2}, {403, 2}, {404, 3}, {422, 4}};
  for (const auto& [status, code] : statuses) {
    b.api.on("GET", "/api/v1/brand_assets", status, json{{"error", "nope"}});
    for (const char* sub : {"logos", "colors", "fonts", "animations"}) {
      RunResult r = b.run({"brand", sub});
      EXPECT_EQ(r.exitCode, code) << sub << r;
      EXPECT_THAT(r.err, ::testing::HasSubstr("HTTP " + std::to_string(status) + ": nope")) << sub;
    }
  }
  // Valid JSON of the wrong shape, a list where an object is needed, counts as a general failure
  // with code 1 even though the status was 200. Nothing may be printed before the shape is known.
  b.api.on("GET", "/api/v1/brand_assets", 200, "[1,2]");
  RunResult r = b.run({"brand"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vandu::commands
