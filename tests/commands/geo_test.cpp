// `geo enrich`: the page and robots.txt transformations, their idempotency, and the command's
// refusal of slugs that are not app names.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "docs/geo.hpp"
#include "support/bench.hpp"

namespace vandu::docs {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(GeoEnrich, SiteNameFromTitle) {
  // The part with the fewest words wins, wherever it stands: in the first title 5 words lose to 2,
  // and in "Shop - Crumb Co - Fresh bread daily" the counts are 1, 2 and 3. Separators are tried
  // in a fixed order, so "Brand | Page — Sub" splits into 1 and 3 words at the bar, and the dash
  // is left inside the second part. Runs of whitespace count as one blank.
  const std::pair<const char*, const char*> cases[] = {
      {"Fresh bread and cakes daily | Crumb Co", "Crumb Co"},
      {"Crumb Co |", "Crumb Co |"},             // ends with the only separator: the whole title
      {"About — Crumb", "Crumb"},               // a tie goes to the later part
      {"A long page name – Brand", "Brand"},    // en dash
      {"Shop - Crumb Co - Fresh bread daily", "Shop"},
      {"Brand | Page — Sub", "Brand"},          // "|" is tried first
      {"Our story —  | Crumb", "Crumb"},
      {"  Just \n a   title ", "Just a title"},
      {"", ""},
  };
  for (auto [title, want] : cases) EXPECT_EQ(deriveSiteName(title), want) << title;
}

TEST(GeoEnrich, OneH1AndQuestionPairs) {
  struct Case {
    const char* html;
    const char* want;
    // The number of h1 headings left after the rewrite, not the number found: three headings give
    // 1, and a page without any gives 0.
    int count;
    bool normalized;
  };
  // Tag names match in any case and must end after the 1, so h10 is left alone. Attributes survive
  // the change to h2, but a blank inside the closing tag is dropped: "</H1 >" becomes "</h2>".
  const Case cases[] = {
      {R"(<h1 class="a">One</h1><H1>Two</H1 ><h1 id=x>Three</h1><h10>x</h10>)",
       R"(<h1 class="a">One</h1><h2>Two</h2><h2 id=x>Three</h2><h10>x</h10>)", 1, true},
      // Exactly two: the first stays, the second becomes an h2.
      {R"(<h1>One</h1><p>x</p><h1 class="b">Two</h1>)", R"(<h1>One</h1><p>x</p><h2 class="b">Two</h2>)", 1, true},
      {"<p>none</p>", "<p>none</p>", 0, false},
      {"<h1>one</h1>", "<h1>one</h1>", 1, false},
      // A demoted tag keeps no "<h1" a later run could find again.
      {"<h1>a</h1><h1 <H1 <h1>b</h1>", "<h1>a</h1><h2 <h2 <h2>b</h2>", 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeH1(c.html), std::make_tuple(std::string(c.want), c.count, c.normalized)) << c.html;
  }

  // Of the four blocks two become pairs. The second has no summary, and the answer of the third is
  // empty once its tag and blanks are removed. Entities are decoded, inner tags dropped and
  // whitespace collapsed before the texts are compared.
  auto faqs = detectFAQs(
      "<details><summary>Q1 &amp; more</summary><p>Answer\n <b>one</b></p></details>"
      "<details>No summary</details><details><summary>Q3</summary> <br> </details>"
      "<DETAILS open><Summary class=s>Q4</Summary>A4</DETAILS>");
  EXPECT_EQ(faqs, (std::vector<geoFAQ>{{"Q1 & more", "Answer one"}, {"Q4", "A4"}}));
}

TEST(GeoEnrich, StructuredDataPerType) {
  geoOptions o;
  o.Slug = "shop";
  o.Type = "Software";
  o.Price = "9";
  // The empty description and the empty FAQ list must leave no trace in the result, neither an
  // empty field nor a FAQPage entry.
  auto [block, types] = buildGeoJSONLD(o, "Shop & Co", "", {});
  EXPECT_EQ(types, (Strings{"Organization", "WebSite", "SoftwareApplication"}));
  // The exact text matters because a later run compares the page with what it would write. Keys
  // come out sorted, the currency falls back to EUR, and without a base URL the address is the
  // path under /apps/. The ampersand is written as an escape; the same is done to angle brackets,
  // so a text containing a closing script tag cannot end the element early.
  EXPECT_EQ(block, R"(<script type="application/ld+json">
{
  "@context": "https://schema.org",
  "@graph": [
    {
      "@type": "Organization",
      "name": "Shop \u0026 Co",
      "url": "/apps/shop/"
    },
    {
      "@type": "WebSite",
      "name": "Shop \u0026 Co",
      "url": "/apps/shop/"
    },
    {
      "@type": "SoftwareApplication",
      "name": "Shop \u0026 Co",
      "offers": {
        "@type": "Offer",
        "price": "9",
        "priceCurrency": "EUR"
      },
      "operatingSystem": "Web",
      "url": "/apps/shop/"
    }
  ]
}
</script>)");

  struct Case {
    geoOptions o;
    Strings types;
    // Null marks the types that add no entry of their own; there the FAQPage comes third.
    json third;  // the third graph entry, when there is one
  };
  const std::vector<geoFAQ> faq = {{"Q", "A"}};
  const Case cases[] = {
      {{.Slug = "s", .Type = "blog", .Price = "9"}, {"Organization", "WebSite"}, nullptr},
      {{.Slug = "s", .Price = "9"}, {"Organization", "WebSite"}, nullptr},  // price ignored for a website
      {{.Slug = "s", .Type = "article", .BaseURL = "https://x.test//"},
       {"Organization", "WebSite", "Article"},
       {{"@type", "Article"}, {"headline", "N"}, {"url", "https://x.test/"}, {"description", "D"}}},
      {{.Slug = "s", .Type = "product", .Price = "4.50", .Currency = "USD", .Category = "Food"},
       {"Organization", "WebSite", "Product"},
       {{"@type", "Product"}, {"name", "N"}, {"url", "/apps/s/"}, {"description", "D"}, {"category", "Food"},
        {"offers", {{"@type", "Offer"}, {"price", "4.50"}, {"priceCurrency", "USD"}}}}},
      {{.Slug = "s", .Type = "LocalBusiness", .Address = "1 Main St", .Phone = "+1 5"},
       {"Organization", "WebSite", "LocalBusiness"},
       {{"@type", "LocalBusiness"}, {"name", "N"}, {"url", "/apps/s/"}, {"description", "D"},
        {"address", "1 Main St"}, {"telephone", "+1 5"}}},
  };
  for (const auto& c : cases) {
    auto [text, got] = buildGeoJSONLD(c.o, "N", "D", faq);
    Strings want = c.types;
    // The same question is passed in each case, so the FAQPage entry must follow whatever the type
    // contributed.
    want.push_back("FAQPage");
    EXPECT_EQ(got, want) << c.o.Type;
    const std::string prefix = "<script type=\"application/ld+json\">\n";
    // The 10 characters cut from the end are the newline and the nine of the closing script tag.
    // What remains must parse as JSON by itself.
    json doc = json::parse(text.substr(prefix.size(), text.size() - prefix.size() - 10));
    EXPECT_EQ(doc["@graph"][0]["description"], "D");
    if (!c.third.is_null()) {
      EXPECT_EQ(doc["@graph"][2], c.third) << c.o.Type;
    }
    EXPECT_EQ(doc["@graph"].back(),
              json({{"@type", "FAQPage"},
                    {"mainEntity", {{{"@type", "Question"}, {"name", "Q"},
                                     {"acceptedAnswer", {{"@type", "Answer"}, {"text", "A"}}}}}}}));
  }
}

TEST(GeoEnrich, HeadBlockPlacementAndDirectAnswer) {
  const std::string start = "<!-- vandu-geo:start (auto-generated; edit via `vandu geo enrich`) -->";
  const std::string block = start + "\nNEW\n<!-- vandu-geo:end -->";
  // Without a closing head tag the block goes to the end of the page, on a line of its own.
  EXPECT_EQ(upsertHeadBlock("<p>hi</p>", block), "<p>hi</p>\n" + block + "\n");
  // With several closing head tags the last one counts, in any letter case, even when it stands
  // inside a template.
  EXPECT_EQ(upsertHeadBlock("<head></head><template></HEAD></template>", block),
            "<head></head><template>" + block + "\n</HEAD></template>");
  // An existing block has priority over the head: it is replaced in the body and not moved, so no
  // second copy can arise.
  EXPECT_EQ(upsertHeadBlock("<body>" + start + "\nOLD\n<!-- vandu-geo:end -->\n</body></head>", block),
            "<body>" + block + "\n</body></head>") << "replaced where it stands";

  // The limit is a single sentence of at least twelve words. This one has exactly twelve; the next
  // lacks "central" and has eleven.
  const std::string twelve = "Crumb Co bakes fresh bread and cakes every day in central Leeds.";
  const std::string eleven = "Crumb Co bakes fresh bread and cakes every day in Leeds!";
  EXPECT_TRUE(hasDirectAnswerIntro("<body><h1>Hi</h1><p>" + twelve + "</p></body>"));
  // Two sentences of eleven words are 22 together, but the exclamation mark separates them and
  // neither is long enough alone.
  EXPECT_FALSE(hasDirectAnswerIntro("<body><p>" + eleven + " " + eleven + "?</p></body>"));
  EXPECT_FALSE(hasDirectAnswerIntro("<head><title>" + twelve + "</title></head><body>Short.</body>"));
  EXPECT_TRUE(hasDirectAnswerIntro("<p>" + twelve + "</p>")) << "without a body the whole page counts";
  std::string late;
  // Forty times five words fills the 200-word window exactly, so the long sentence starts at word
  // 201.
  for (int i = 0; i < 40; ++i) late += "One two three four five. ";
  EXPECT_FALSE(hasDirectAnswerIntro("<body>" + late + twelve + "</body>")) << "only the first 200 words";
}

TEST(GeoEnrich, RobotsSection) {
  // The full section for nine bots: a blank line follows each stanza, and the sitemap line stands
  // last before the end marker. The tests below compare against it byte for byte.
  const std::string section9 =
      "# vandu-geo:start — allow AI answer engines (edit via `vandu geo enrich`)\n"
      "User-agent: GPTBot\nAllow: /\n\nUser-agent: OAI-SearchBot\nAllow: /\n\nUser-agent: ChatGPT-User\nAllow: /\n\n"
      "User-agent: ClaudeBot\nAllow: /\n\nUser-agent: anthropic-ai\nAllow: /\n\nUser-agent: PerplexityBot\nAllow: /\n\n"
      "User-agent: Perplexity-User\nAllow: /\n\nUser-agent: Google-Extended\nAllow: /\n\nUser-agent: Bingbot\nAllow: /\n\n"
      "Sitemap: https://x.test/sitemap.xml\n# vandu-geo:end\n";
  const std::string sitemap = "https://x.test/sitemap.xml";

  robotsMerge fresh = mergeRobots("", geoAIBots, sitemap);
  EXPECT_EQ(fresh.text, section9);
  EXPECT_EQ(fresh.added, geoAIBots);
  EXPECT_TRUE(fresh.changed);
  // The bots named in our own section must not be taken for the owner's. Otherwise this run would
  // find all nine present and write a different section.
  robotsMerge again = mergeRobots(fresh.text, geoAIBots, sitemap);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.text, fresh.text);

  // The owner's stanza for GPTBot stays as it is and the bot is left out of the section, so 8 of 9
  // are added. The extra blank lines at the end shrink to one, and an empty sitemap address gives
  // no Sitemap line.
  robotsMerge kept = mergeRobots("User-agent: GPTBot\nDisallow: /private\n\n\n", geoAIBots, "");
  EXPECT_EQ(kept.added.size(), 8u);
  EXPECT_EQ(kept.added.front(), "OAI-SearchBot");
  EXPECT_THAT(kept.text, ::testing::StartsWith("User-agent: GPTBot\nDisallow: /private\n\n# vandu-geo:start"));
  EXPECT_THAT(kept.text, ::testing::EndsWith("Allow: /\n\n# vandu-geo:end\n"));

  EXPECT_EQ(mergeRobots("User-agent:GPTBot\nDisallow: /\n", geoAIBots, "").added, geoAIBots)
      << "without the blank after the colon the stanza does not count";

  // A section in the middle is cut out and written again at the end, so the owner's lines on both
  // sides of it join up. The file counts as changed even though the section's text is the same.
  robotsMerge moved = mergeRobots("User-agent: *\n" + section9 + "Disallow: /tmp\n", geoAIBots, sitemap);
  EXPECT_EQ(moved.text, "User-agent: *\nDisallow: /tmp\n\n" + section9);
  EXPECT_TRUE(moved.changed);
}

// A start marker without its end marker (in the page or in robots.txt) is not ours: nothing after
// it is cut, on the first run or any later one, and a second run changes nothing.
TEST(GeoEnrich, UnmatchedStartMarkersAreLeftAlone) {
  const std::string start = "<!-- vandu-geo:start (auto-generated; edit via `vandu geo enrich`) -->";
  const std::string end = "<!-- vandu-geo:end -->";
  // These lines are what a wrong cut would remove. The title and description also feed the block,
  // so losing them would show there too.
  const std::string owner =
      "<title>Crumb | Bakery</title>\n<meta name=\"description\" content=\"Fresh bread\">\n"
      "<link rel=\"stylesheet\" href=\"site.css\">\n";
  const std::string pages[] = {
      "<html><head>" + start + "\n" + owner + "</head><body><h1>Crumb</h1></body></html>\n",
      "<html><head>\n" + owner + "</head><body>" + start + "<h1>Crumb</h1></body></html>\n",
      // An end marker before the start marker does not close it.
      "<html><head>" + end + "\n" + owner + start + "</head><body><h1>Crumb</h1></body></html>\n",
      // Two start markers and one end: only the one right before the end is paired with it.
      "<html><head>" + start + "\n" + owner + start + "\nOLD\n" + end + "\n</head><body><h1>Crumb</h1></body></html>\n",
  };
  const geoOptions o{.Slug = "s"};
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    auto [once, report] = enrichHTML(page, o);
    for (const char* kept : {"<title>Crumb | Bakery</title>", "content=\"Fresh bread\"", "href=\"site.css\"",
                             "<h1>Crumb</h1>", "</body></html>\n"}) {
      EXPECT_THAT(once, ::testing::HasSubstr(kept));
    }
    // This spelling with a colon occurs only in the generated JSON, so the description was read
    // from the owner's meta tag and not lost with the stray marker.
    EXPECT_THAT(once, ::testing::HasSubstr("\"description\": \"Fresh bread\""));
    // After the first run the first page holds a stray start marker, the owner's lines and then a
    // complete block. Pairing the end marker with the first start instead of the nearest one would
    // delete the title and the stylesheet now.
    EXPECT_EQ(enrichHTML(once, o).first, once) << "a second run changes nothing";
  }
  EXPECT_THAT(enrichHTML(pages[3], o).first, ::testing::Not(::testing::HasSubstr("OLD")))
      << "the paired block is still replaced";

  const std::string robotsStart = "# vandu-geo:start — allow AI answer engines (edit via `vandu geo enrich`)";
  // In the second text the first marker has its end, so the lines between them are replaced,
  // /admin included. Only the /drafts rule and the stray marker after it belong to the owner,
  // which is why the loop checks just /drafts.
  const std::string robots[] = {
      "User-agent: *\n" + robotsStart + "\nDisallow: /admin\nDisallow: /drafts\n",
      robotsStart + "\nUser-agent: *\nDisallow: /admin\n# vandu-geo:end\nDisallow: /drafts\n" + robotsStart + "\n",
  };
  for (const auto& text : robots) {
    SCOPED_TRACE(text);
    robotsMerge first = mergeRobots(text, geoAIBots, "");
    EXPECT_THAT(first.text, ::testing::HasSubstr("Disallow: /drafts\n"));
    robotsMerge second = mergeRobots(first.text, geoAIBots, "");
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(second.text, first.text);
  }
  // The stray marker and its rules stay at the top, and the new section follows after one blank
  // line with a start marker of its own.
  EXPECT_THAT(mergeRobots(robots[0], geoAIBots, "").text,
              ::testing::StartsWith("User-agent: *\n" + robotsStart + "\nDisallow: /admin\nDisallow: /drafts\n\n" +
                                    robotsStart + "\nUser-agent: GPTBot\n"));
}

// Pages whose markup is broken around the block: the second run writes what the first wrote.
TEST(GeoEnrich, SecondRunOnMalformedPagesIsANoOp) {
  // The first four pages have no closing head tag, so the block is appended. A tag cut off by the
  // end of the page in the first run is then followed by a newline and the block in the second,
  // and must be read the same way both times.
  const char* pages[] = {
      "<h1><h1",
      "<h1><h1 ",
      "<h1>a</h1><h1 <h1>b",
      "<h1>a<h1 <h1 <h1>",
      // A title or question whose end lies past the block's place took the block in.
      "<head><title>T</head><h1>x</h1><h1>y</title>",
      "<head><title>A <h1>x</h1><h1>y</h1> B</title></head>",
      "<head><details><summary>Q</summary></head>A</details>",
  };
  const geoOptions o{.Slug = "s"};
  for (const char* page : pages) {
    auto [once, report] = enrichHTML(page, o);
    auto [twice, again] = enrichHTML(once, o);
    EXPECT_EQ(twice, once) << page;
    // The count is taken after demotion, so it has to be equal in both runs even though the second
    // finds the extra headings already changed.
    EXPECT_EQ(again.H1Count, report.H1Count) << page;
  }
}

// The site name of a title made of many parts is found in time linear in the title (each part's
// words were counted again against the choice: 60,000 two-word parts before a one-word brand of
// 60,000 letters took about 40 s), and the headings are demoted in one pass over the page.
TEST(GeoEnrich, ManyTitlePartsStayFast) {
  // One word, however long: parts are compared by words and not by letters, so this beats every
  // two-word "a b" before it.
  const std::string brand(60000, 'x');
  std::string title;
  for (int i = 0; i < 60000; ++i) title += "a b|";
  title += brand;
  std::string many;
  // Here all the parts are one word long, so each ties with the choice so far and replaces it. The
  // title above covers the other case, where the early choice stands until the last part.
  for (int i = 0; i < 20000; ++i) many += "a|";
  // The time runs from here to the end of the test and covers the title, the whole page and the
  // headings together.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(deriveSiteName(title), brand);
  auto [page, report] = enrichHTML("<head><title>" + many + "a</title></head><body></body>", geoOptions{.Slug = "s"});
  EXPECT_THAT(page, ::testing::HasSubstr("\"name\": \"a\""));
  // Demoting many headings rewrites the page once, not once per heading.
  std::string headings;
  for (int i = 0; i < 100000; ++i) headings += "<h1>a</h1 >";
  auto [demoted, count, normalized] = normalizeH1(headings);
  // Each demoted heading loses one character, the blank in its closing tag, and h2 is as long as
  // h1. The first of the 100,000 is kept unchanged, blank included, which leaves 99,999.
  EXPECT_EQ(demoted.size(), headings.size() - 99999);
  // Generous for a sanitizer build: the linear form takes well under a second, the quadratic one
  // 40 s; both grow alike on a slow or busy machine, and so does the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - began, bench::scaled(std::chrono::seconds(10)));
}

// Through the real program: files, report, idempotency, refusals.
TEST(GeoEnrich, CommandEditsTheAppOnceAndOnlyThere) {
  bench::CliRunner cli;
  const std::string page =
      "<html><head><title>Fresh bread and cakes daily | Crumb Co</title>\n"
      "<meta name=\"description\" content=\"Bakery &lt;in&gt; Leeds\"></head>\n"
      "<body><h1>Crumb</h1><h1>Two</h1><h1>Three</h1>\n"
      "<p>Crumb Co bakes fresh bread and cakes every day in central Leeds since 1990.</p>\n"
      "<details><summary>Open on Sunday?</summary>Yes, from 8 to 12.</details></body></html>\n";
  // Both modes differ from the 0644 that a newly created robots.txt gets further down, so a
  // rewrite that fell back to the default would be noticed.
  cli.home().write("apps/site/public/index.html", page, 0600);
  cli.home().write("apps/site/public/robots.txt", "User-agent: GPTBot\nDisallow: /\n", 0640);

  bench::RunResult r = cli.run({"geo", "enrich", "site", "--base-url", "https://x.test/", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  json report = json::parse(r.out);
  // The owner's file already names GPTBot, which leaves eight bots. The h1 count is 1 because two
  // of the three headings were demoted, and an empty list of warnings is written as null.
  EXPECT_EQ(report, json::parse(R"({"slug":"site","file":"~/apps/site/public/index.html",
      "jsonld_types":["Organization","WebSite","FAQPage"],"faq_items_detected":1,"robots_written":true,
      "robots_bots_added":["OAI-SearchBot","ChatGPT-User","ClaudeBot","anthropic-ai","PerplexityBot",
      "Perplexity-User","Google-Extended","Bingbot"],"h1_count":1,"h1_normalized":true,
      "direct_answer_intro_present":true,"changed":true,"warnings":null})"));
  // Comparing parsed JSON ignores the order of keys and the layout, so the raw text is checked for
  // both.
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"slug\": \"site\",\n  \"file\": "));
  const std::string html = cli.home().read("apps/site/public/index.html");
  EXPECT_THAT(html, ::testing::HasSubstr("<h2>Two</h2><h2>Three</h2>"));
  // The entities in the meta tag are decoded first and the brackets then escaped for the script
  // element.
  EXPECT_THAT(html, ::testing::HasSubstr("\"description\": \"Bakery \\u003cin\\u003e Leeds\""));
  EXPECT_THAT(html, ::testing::HasSubstr("\"name\": \"Crumb Co\""));
  EXPECT_THAT(html, ::testing::HasSubstr("<!-- vandu-geo:end -->\n</head>"));
  EXPECT_EQ(bench::fileMode(cli.home().path("apps/site/public/index.html")), 0600u) << "modes are kept";
  EXPECT_EQ(bench::fileMode(cli.home().path("apps/site/public/robots.txt")), 0640u);
  const std::string robots = cli.home().read("apps/site/public/robots.txt");

  // The report is JSON without "-o json" as well.
  r = cli.run({"geo", "enrich", "site", "--base-url", "https://x.test/"});
  ASSERT_EQ(r.exitCode, 0) << r;
  report = json::parse(r.out);
  EXPECT_EQ(report["changed"], false);
  EXPECT_EQ(report["robots_written"], false);
  // The list names the bots our section allows, not those new in this run, so it stays at eight
  // although nothing was written.
  EXPECT_EQ(report["robots_bots_added"].size(), 8u);
  EXPECT_EQ(cli.home().read("apps/site/public/index.html"), html);
  EXPECT_EQ(cli.home().read("apps/site/public/robots.txt"), robots);

  // A bare page: all three warnings in order, nine bots, a new robots.txt; a second run is a no-op.
  cli.home().write("apps/bare/public/index.html", "<body><p>Hi.</p></body>");
  r = cli.run({"geo", "enrich", "bare"});
  ASSERT_EQ(r.exitCode, 0) << r;
  report = json::parse(r.out);
  // The order is fixed: heading, introduction, questions. None of the warnings stops the command,
  // which still exits 0 and adds its block.
  EXPECT_EQ(report["warnings"],
            json({"no <h1> found — add a single descriptive <h1> stating what the page is",
                  "no direct-answer intro detected — open with a 1–2 sentence factual answer in the first ~200 words",
                  "no Q&A detected — add a short FAQ (use <details><summary>Question</summary>Answer</details>) so a "
                  "FAQPage can be emitted"}));
  EXPECT_EQ(report["h1_count"], 0);
  EXPECT_EQ(bench::fileMode(cli.home().path("apps/bare/public/robots.txt")), 0644u);
  const std::string barePage = cli.home().read("apps/bare/public/index.html");
  const std::string bareRobots = cli.home().read("apps/bare/public/robots.txt");
  EXPECT_THAT(barePage, ::testing::StartsWith("<body><p>Hi.</p></body>\n<!-- vandu-geo:start")) << "appended without a head";
  r = cli.run({"geo", "enrich", "bare"});
  EXPECT_EQ(cli.home().read("apps/bare/public/index.html"), barePage);
  EXPECT_EQ(cli.home().read("apps/bare/public/robots.txt"), bareRobots);
  report = json::parse(r.out);
  EXPECT_EQ(report["changed"], false);
  // Nine again on the second run, because the file contains only our own section and no stanza of
  // the owner's.
  EXPECT_EQ(report["robots_bots_added"].size(), 9u);

  // A slug that is not an app name is refused before anything is read.
  cli.home().write("x/public/index.html", "<p>outside</p>");
  // A path, a capital letter and an empty name. The message quotes the slug as given, so the last
  // one shows an empty pair of quotes.
  for (const char* slug : {"../x", "Site", ""}) {
    r = cli.run({"geo", "enrich", slug});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, ::testing::HasSubstr(std::string("app name must be lowercase alphanumeric with hyphens only: \"") +
                                            slug + "\""));
  }
  EXPECT_EQ(cli.home().read("x/public/index.html"), "<p>outside</p>");
  EXPECT_FALSE(cli.home().exists("x/public/robots.txt"));

  // A valid name with no app behind it fails later, at the missing page, and must not leave a new
  // directory behind.
  r = cli.run({"geo", "enrich", "nope"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "no built app at ~/apps/nope/public/index.html — create it first with `vandu app create nope`"));
  EXPECT_FALSE(cli.home().exists("apps/nope"));
}

}  // namespace
}  // namespace vandu::docs
