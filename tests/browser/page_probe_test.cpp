// The pure parts of the page probes: the rendering-smell scan, the --viewports list, the failed-asset
// lines and the mobile report lines of one width.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/mobile_probe.hpp"
#include "browser/page_probe.hpp"

namespace vandu::browser {
namespace {

// Results are compared as an ordered list, so the order of the findings is tested along with their
// tokens and snippets.
TEST(ScanForSmellTokens, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> ignore;
    std::vector<std::pair<std::string, std::string>> want;  // token, snippet
  };
  // NaN and undefined count only when no letter, digit or underscore touches them; the other two
  // tokens need no such boundary. A snippet takes up to 30 bytes on each side: of 40 a's and a
  // line break, 29 a's and a blank remain. In the last case the first snippet contains "price" and
  // is skipped, while the second reaches back only 30 of the 60 dots. The empty ignore pattern
  // matches nothing, or the second would be lost too.
  const std::vector<Case> cases = {
      {"empty text", "", {}, {}},
      {"NaN between blanks", "Total NaN €", {}, {{"NaN", "…Total NaN €…"}}},
      {"NaN starting a word", "NaNa and xNaN", {}, {}},
      {"undefined after underscore or before digit", "my_undefined undefined1", {}, {}},
      {"undefined after punctuation", "value:undefined.", {}, {{"undefined", "…value:undefined.…"}}},
      {"plural Invalid Dates needs no boundary", "Invalid Dates", {}, {{"Invalid Date", "…Invalid Dates…"}}},
      {"object", "x[object Object]y", {}, {{"[object Object]", "…x[object Object]y…"}}},
      {"grouped by token order then position",
       "undefined NaN Invalid Date NaN",
       {},
       {{"Invalid Date", "…undefined NaN Invalid Date NaN…"},
        {"NaN", "…undefined NaN Invalid Date NaN…"},
        {"NaN", "…undefined NaN Invalid Date NaN…"},
        {"undefined", "…undefined NaN Invalid Date NaN…"}}},
      {"snippet clamps 30 bytes each side, newlines become blanks",
       std::string(40, 'a') + "\nNaN\n" + std::string(40, 'b'),
       {},
       {{"NaN", "…" + std::string(29, 'a') + " NaN " + std::string(29, 'b') + "…"}}},
      {"ignore pattern in the snippet skips that occurrence only",
       "price NaN" + std::string(60, '.') + "NaN total",
       {"", "price"},
       {{"NaN", "…" + std::string(30, '.') + "NaN total…"}}},
  };
  for (const auto& c : cases) {
    auto got = scanForSmellTokens(c.text, c.ignore);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& t : got) pairs.emplace_back(t.token, t.snippet);
    EXPECT_EQ(pairs, c.want) << c.name;
  }
}

TEST(ParseViewportWidths, Table) {
  struct Case {
    std::string in;
    std::vector<int> want;
  };
  // An entry is read from its leading digits, so 414px gives 414. Words, negative numbers and
  // values too large for an int are dropped, not clamped, and duplicates stay. When no width is
  // left, the default 320, 375 and 390 is used.
  const std::vector<Case> cases = {
      {"320,375,390", {320, 375, 390}},
      {"375, 414px,, word,-5", {375, 414}},
      {",,,", {320, 375, 390}},
      {"", {320, 375, 390}},
      {"0", {320, 375, 390}},
      {"390,390", {390, 390}},
      {" 12abc ", {12}},
      {"+400,99999999999", {400}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseViewportWidths(c.in), c.want) << c.in;
}

TEST(FailedAssetLine, Table) {
  // 105 bytes long, so that both cuts show: a plain failure keeps the last 70 bytes of the
  // address, a redirect line only the last 60.
  const std::string longURL = "https://shop.example/" + std::string(80, 'x') + ".png";
  struct Case {
    std::string type;
    std::int64_t status;
    std::string url, location, want;
  };
  // An empty result means nothing to report: documents and fetches are left out whatever their
  // status, and so are 200 and 304. The redirects to /login and to AUTH, in capitals, are
  // reported, but the one to /cdn/p.png is not. The leading mark is there even when the address is
  // short enough to be shown whole.
  const std::vector<Case> cases = {
      {"Image", 404, "https://a/p.png", "", "Image 404: …https://a/p.png"},
      {"Script", 500, longURL, "", "Script 500: …" + longURL.substr(longURL.size() - 70)},
      {"Document", 404, "https://a/", "", ""},
      {"Fetch", 502, "https://a/api", "", ""},
      {"Stylesheet", 302, "https://a/s.css", "/login?next=/s.css", "Stylesheet 302 →/login?next=/s.css: …https://a/s.css"},
      {"Font", 307, longURL, "https://id.example/AUTH/start", "Font 307 →https://id.example/AUTH/start: …" +
                                                                     longURL.substr(longURL.size() - 60)},
      {"Image", 302, "https://a/p.png", "/cdn/p.png", ""},
      {"Media", 200, "https://a/v.mp4", "", ""},
      {"Image", 304, "https://a/p.png", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failedAssetLine(c.type, c.status, c.url, c.location), c.want) << c.type << " " << c.status;
  }
}

TEST(AddMobileFindings, LinesOfOneWidthInOrder) {
  // Each kind of finding is set at once, so the order of the lines can be checked. The numbers
  // agree with each other: a width of 375 and an overflow of 12 put the widest right edge at 387.
  mobileGeom g;
  g.VW = 375;
  g.OverflowPx = 12;
  g.WidestSel = "div#hero.wide";
  g.WidestRight = 387;
  g.ImgOverflow = {{.sel = "img", .parent = "div.card", .spillPx = 9, .src = "/p.png"}};
  g.BrokenImgs = {{.src = "/gone.png"}};
  g.ViewportOk = false;
  g.VpContent = "width=980";
  // The count is larger than the three examples on purpose: the warning must print this number and
  // not the length of the list.
  g.TapTooSmall = 4;
  g.TapExamples = {"a.x[10x10]", "button[20x12]", "input[30x18]"};
  MobileFindings f;
  // The first and third asset lines are the same and give one error between them. The broken image
  // keeps its own line although it names the same file.
  addMobileFindings(f, 375, 24, g, {"Image 404: …/gone.png", "Font 404: …/f.woff", "Image 404: …/gone.png"});
  EXPECT_EQ(f.errors, (std::vector<std::string>{
                          "[375px] horizontal overflow +12px (page wider than viewport 375) — widest: div#hero.wide (right 387)",
                          "[375px] <img> spills 9px out of div.card (…/p.png)",
                          "[375px] broken image (naturalWidth=0): …/gone.png",
                          "[375px] Image 404: …/gone.png",
                          "[375px] Font 404: …/f.woff",
                          "[375px] missing/!mobile <meta viewport> (content=\"width=980\")",
                      }));
  EXPECT_EQ(f.warnings, (std::vector<std::string>{
                            "[375px] 4 tap target(s) < 24px (e.g. a.x[10x10], button[20x12], input[30x18])"}));

  // One pixel of overflow is tolerated; an overflow without a widest element has no tail; a
  // mobile viewport and no small targets add nothing.
  mobileGeom ok;
  ok.VW = 320;
  ok.OverflowPx = 1;
  ok.ViewportOk = true;
  MobileFindings g2;
  addMobileFindings(g2, 320, 24, ok, {});
  EXPECT_TRUE(g2.errors.empty());
  EXPECT_TRUE(g2.warnings.empty());
  // Findings are added to what g2 already holds. It is still empty after the call with 1 pixel, so
  // the single line expected below comes from the 2 pixels alone.
  ok.OverflowPx = 2;
  addMobileFindings(g2, 320, 24, ok, {});
  EXPECT_EQ(g2.errors, (std::vector<std::string>{"[320px] horizontal overflow +2px (page wider than viewport 320)"}));
}

}  // namespace
}  // namespace vandu::browser
