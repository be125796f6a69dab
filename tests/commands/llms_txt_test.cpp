// `llms-txt scaffold`: discovery from sitemaps and the home page, the parallel page fetches and
// the inventory, against the fake API playing the crawled site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "buildinfo.hpp"
#include "docs/html_meta.hpp"
#include "docs/llms_scaffold.hpp"
#include "support/bench.hpp"

namespace vandu::docs {
namespace {

using bench::FakeAPI;
using bench::RecordedRequest;
using bench::Reply;

// Line breaks and an indent surround each address on purpose: the tests compare URLs exactly, so
// they pass only if the text of <loc> is trimmed. Addresses go in without XML escaping, so they
// must not contain & or <.
std::string urlset(const std::vector<std::string>& locs) {
  std::string x = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                  "\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const auto& l : locs) x += "  <url><loc>\n    " + l + "\n  </loc></url>\n";
  return x + "</urlset>\n";
}

Reply xml(std::string body) { return Reply::text(200, std::move(body), "application/xml"); }
Reply html(std::string body) { return Reply::text(200, std::move(body), "text/html; charset=utf-8"); }

// Keeps the order of Pages, so comparing the result with a list checks the sorting as well as the
// set.
std::vector<std::string> urlsOf(const llmsScaffold& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Pages) out.push_back(p.URL);
  return out;
}

// The threads of this process, as /proc/self/task lists them.
int threadCount() {
  // The crawl runs inside the test process, so this count mixes the test's own threads, the fake
  // site's and the crawl's. Only the difference from an earlier count says something about the
  // crawl.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Offers 40 addresses through a sitemap index with a limit of 30, and lets the page handler itself
// measure how many fetches and threads exist at the same moment.
TEST(LlmsScaffold, SitemapIndexWalkWithSixFetchesInFlightAtMost) {
  FakeAPI site;
  const std::string root = site.url();
  std::vector<std::string> first, second;
  for (int i = 19; i >= 0; --i) first.push_back(fmt::format("{}/p/a{:02}", root, i));  // listed backwards
  for (int i = 0; i < 20; ++i) second.push_back(fmt::format("{}/p/b{:02}", root, i));
  // The three entries cover padding around the address, a child with no reply registered, and
  // CDATA. The b pages can only turn up in the result if the walk goes on after the failed child.
  site.on("GET", "/sitemap.xml",
          xml("<?xml version=\"1.0\"?><sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">"
              "<sitemap><loc> " + root + "/sm1.xml </loc></sitemap>"
              "<sitemap><loc>" + root + "/missing.xml</loc></sitemap>"
              "<sitemap><loc><![CDATA[" + root + "/sm2.xml]]></loc></sitemap></sitemapindex>"));
  site.on("GET", "/sm1.xml", xml(urlset(first)));
  site.on("GET", "/sm2.xml", xml(urlset(second)));
  // Atomic because the page handler runs for several requests at once, while the test thread reads
  // the totals at the end.
  std::atomic<int> inFlight{0}, most{0}, mostThreads{0};
  std::atomic<bool> firstPageSeen{false};
  // Taken after the site has started and before the crawl, so that the later subtraction leaves
  // out what was already running.
  const int threadsBefore = threadCount();
  site.on("GET", "/p/*", [&](const RecordedRequest& r) {
    int now = ++inFlight;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so with now = 4 and
    // most = 3 it stores 4, but if another request has stored 5 meanwhile, `seen` becomes 5 and
    // the loop ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The first page is held until a second fetch comes (one that fetches a page at a time
    // never sends it), so that seeing two in flight does not depend on the machine's timing.
    if (!firstPageSeen.exchange(true)) {
      // The exchange returns the old value, so one request alone waits here. The wait ends after
      // five seconds even without a second fetch, and the check for at least two then fails
      // instead of the test hanging.
      bench::pollUntil([&] { return most.load() >= 2; }, std::chrono::seconds(5), std::chrono::milliseconds(5));
    }
    const int threads = threadCount();
    seen = mostThreads.load();
    while (threads > seen && !mostThreads.compare_exchange_weak(seen, threads)) {
    }
    // Keeps each request open for a while so that fetches overlap; a pool of more than six would
    // then show up in `most`.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Must come before the reply is returned: a worker sends its next request after it has this
    // answer, so a later decrement could count one worker twice and report seven.
    --inFlight;
    // Cuts off "/p/", so /p/a00 gets the title "a00" and a title can be matched to its page.
    return html("<title>" + r.path.substr(3) + "</title>");
  });

  llmsScaffold s = runLlmsScaffold(llmsClient{}, root, 0);  // 0 counts as 30
  EXPECT_EQ(s.Site, root);
  EXPECT_EQ(s.Source, "sitemap");
  EXPECT_EQ(s.Count, 30);
  // Twenty a pages plus b00 to b09 make the 30. The a pages are in ascending order here although
  // sm1.xml lists them descending.
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(fmt::format("{}/p/a{:02}", root, i));
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("{}/p/b{:02}", root, i));
  EXPECT_EQ(urlsOf(s), want) << "the first child whole, ten of the second, sorted";
  EXPECT_EQ(s.Pages[0].Title, "a00");
  // Exactly one fetch for each listed page: none is repeated, and the ten pages beyond the limit
  // are not requested.
  EXPECT_EQ(site.count("GET", "/p/*"), 30u);
  EXPECT_LE(most.load(), 6);
  EXPECT_GE(most.load(), 2) << "the fetches run in parallel";
  // The crawl's threads are its six workers (and the short-lived name look-ups of their
  // connections), not one per page; the fake site's threads were there before it started.
  EXPECT_LE(mostThreads.load() - threadsBefore, 12) << "threads while fetching 30 pages";

  // The loop below covers the sitemap requests as well as the pages, so both kinds must carry the
  // same agent and encoding headers.
  const std::string agent = std::string("vandu-llms-txt-scaffold/1.0 (+") + buildinfo::ServiceOrigin + ")";
  for (const auto& r : site.requests()) {
    EXPECT_EQ(r.header("User-Agent"), agent) << r.line();
    // The site is asked for gzip alone (it answers compressed, the titles above are decoded).
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip") << r.line();
  }
}

// Addresses from a sitemap are neither made unique nor limited to the site's host, unlike links
// from the home page. Two copies of /p/x, one address on another port and nine numbered pages make
// 12.
TEST(LlmsScaffold, SitemapAddressesAreTakenAsTheyAre) {
  FakeAPI site;
  const std::string root = site.url();
  std::vector<std::string> locs = {root + "/p/x", root + "/p/x", "http://127.0.0.1:1/elsewhere"};
  for (int i = 0; i < 9; ++i) locs.push_back(fmt::format("{}/p/{}", root, i));
  site.on("GET", "/sitemap.xml", xml(urlset(locs)));
  site.on("GET", "/p/*", html("<title>t</title>"));

  // The slash after the root must not end up doubled in the sitemap's address; the count of two
  // sitemap requests at the end includes this run.
  llmsScaffold all = runLlmsScaffold(llmsClient{}, root + "/", 50);
  ASSERT_EQ(all.Count, 12);
  // The order is by bytes: digits come before "x", so both copies of /p/x are last. In the foreign
  // address a "/" follows port 1, and "/" sorts before any digit, so it comes first.
  EXPECT_EQ(all.Pages[all.Count - 2].URL, root + "/p/x");
  EXPECT_EQ(all.Pages[all.Count - 1].URL, root + "/p/x") << "duplicates stay";
  EXPECT_EQ(all.Pages[0].URL, "http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(all.Pages[0].Title, "") << "an unreachable page is listed bare";

  llmsScaffold five = runLlmsScaffold(llmsClient{}, root, 5);
  EXPECT_EQ(five.Count, 5);
  EXPECT_EQ(site.count("GET", "/sitemap.xml"), 2u);
}

TEST(LlmsScaffold, HomePageLinksWhenThereIsNoSitemap) {
  struct Case {
    const char* page;
    std::vector<std::string> want;  // paths after the root
  };
  // In the first page both /about links become one once the fragment is gone, " docs/intro " is
  // trimmed and resolved against the root, and "#top" yields the root without a slash, the ""
  // entry. Other schemes, hosts and ports are dropped, as is the invalid escape %zz.
  const Case cases[] = {
      {R"h(<a href="/about#team">A</a> <A class=x HREF='/about#contact'>A</A>
          <a href="mailto:me@x.test">m</a> <a href="tel:+1">t</a> <a href="javascript:void(0)">j</a>
          <a href="https://other.test/">o</a> <a href="//other.test/p">o</a> <a href="http://127.0.0.1:1/">port</a>
          <a href=" docs/intro ">d</a> <a href="#top">top</a> <a href="/">home</a> <a href="/bad%zz">b</a>)h",
       {"", "/", "/about", "/docs/intro"}},
      {R"(<a href="https://other.test/">o</a><a href="mailto:me@x.test">m</a><a href="/">self</a>)", {"/"}},
  };
  for (const auto& c : cases) {
    FakeAPI site;
    const std::string root = site.url();
    // Answers the pages that the links lead to. The exact route for "/" must win over it, or the
    // crawl would find no links.
    site.on("GET", "/*", html("<title>x</title>"));
    site.on("GET", "/", html(c.page));
    site.on("GET", "/sitemap.xml", Reply::text(404, "no"));
    llmsScaffold s = runLlmsScaffold(llmsClient{}, root, 0);
    EXPECT_EQ(s.Source, "homepage");
    std::vector<std::string> want;
    for (const auto& p : c.want) want.push_back(root + p);
    EXPECT_EQ(urlsOf(s), want);
  }

  // Neither source gives anything.
  FakeAPI empty;
  empty.on("GET", "/", html("<p>no links</p>"));
  // Answered with status 200, so the body has to be rejected for not being a sitemap rather than
  // for a failed request.
  empty.on("GET", "/sitemap.xml", html("<html><head><meta charset=utf-8></head></html>"));  // not XML
  try {
    runLlmsScaffold(llmsClient{}, empty.url(), 0);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "no candidate pages found: " + empty.url() +
                                         " has no readable sitemap.xml and no same-host links on its homepage");
  }
}

TEST(LlmsScaffold, PagesThatAreNotHTMLAreListedBare) {
  FakeAPI site;
  const std::string root = site.url();
  // Results are sorted, so the indexes below follow /big, /doc.pdf, /gone, /ok and not this order.
  site.on("GET", "/sitemap.xml", xml(urlset({root + "/gone", root + "/doc.pdf", root + "/ok", root + "/big"})));
  // This body and the PDF one both hold a title, so an empty title in the result shows that status
  // and content type decide, not a missing tag.
  site.on("GET", "/gone", Reply::text(404, "<title>Not found</title>", "text/html"));
  site.on("GET", "/doc.pdf", Reply::text(200, "%PDF-1.4 <title>no</title>", "application/pdf"));
  // Tags and content type are in upper case to check that case is ignored. "&amp;amp;" decoded
  // once leaves "&amp;", and the line break with its spaces becomes a single space.
  site.on("GET", "/ok",
          Reply::text(200,
                      "<TITLE>\n Fish &amp;amp; Chips\n</TITLE><meta name=\"description\" content=\"Fresh\n"
                      "   every &lt;day&gt;\">",
                      "TEXT/HTML"));
  // A title past the 4 MiB cut is not seen.
  site.on("GET", "/big", html(std::string(4u << 20, ' ') + "<title>late</title>"));
  llmsScaffold s = runLlmsScaffold(llmsClient{}, root, 0);
  ASSERT_EQ(s.Count, 4);
  EXPECT_EQ(s.Pages[0].URL, root + "/big");
  EXPECT_EQ(s.Pages[0].Title, "");
  EXPECT_EQ(s.Pages[1].Title, "");  // PDF
  EXPECT_EQ(s.Pages[2].Title, "");  // 404
  EXPECT_EQ(s.Pages[3].Title, "Fish &amp; Chips") << "unescaped once";
  EXPECT_EQ(s.Pages[3].Description, "Fresh every <day>");
}

TEST(LlmsScaffold, MetaHelpers) {
  struct Case {
    const char* html;
    const char* title;
    const char* desc;
  };
  const Case cases[] = {
      {R"(<title>A</title><title>B</title>)", "A", ""},
      {R"(<meta name="description"><meta name="description" content="late">)", "", ""},  // the first tag decides
      {R"(<meta property="og:x" content="no"><meta content='It&#39;s &apos;ok&apos;' NAME='description'>)", "",
       "It's 'ok'"},
      {"<meta name=\"description\" content=\"a\tb\n\nc&quot;\">", "", "a b c\""},
      {"<title>\xC2\xA0 Hi \xC2\xA0</title>", "Hi", ""},  // no-break spaces trimmed at the ends
  };
  for (const auto& c : cases) {
    auto [title, desc] = extractMeta(c.html);
    EXPECT_EQ(title, c.title) << c.html;
    EXPECT_EQ(desc, c.desc) << c.html;
  }
  // Decoding is a single pass: "&amp;lt;" gives "&lt;" and is not decoded again to "<". The
  // unsupported &nbsp; and the "&amp" without a semicolon stay as they are.
  EXPECT_EQ(htmlUnescapeBasic("&amp;lt; &lt;b&gt; &nbsp; &#39;&apos;&quot;&amp"), "&lt; <b> &nbsp; ''\"&amp");
}

TEST(LlmsScaffold, AddressesAreNormalised) {
  EXPECT_EQ(normalizeLlmsURL("example.com"), "https://example.com");
  EXPECT_EQ(normalizeLlmsURL("http://x.test/a/"), "http://x.test/a/");
  // No host, no host before a path, and a port that is not a number.
  for (const char* bad : {"http://", "https:///path", "x.test:port"}) {
    EXPECT_THROW(normalizeLlmsURL(bad), Error) << bad;
  }
  // Checks the wording alone; that this input throws is already covered by the loop above.
  try {
    normalizeLlmsURL("http://");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid URL: \"http://\"");
  }
}

// The command prints JSON with HTML characters escaped, whatever -o says.
TEST(LlmsScaffold, CommandPrintsTheInventory) {
  FakeAPI site;
  const std::string root = site.url();
  site.on("GET", "/sitemap.xml", xml(urlset({root + "/b", root + "/a"})));
  site.on("GET", "/a", html("<title>Q&amp;A <b></title>"));
  site.on("GET", "/b", Reply::text(404, ""));
  bench::CliRunner cli;
  for (auto args : {std::vector<std::string>{"llms-txt", "scaffold", root},
                    std::vector<std::string>{"llms-txt", "scaffold", root, "-o", "json"}}) {
    bench::RunResult r = cli.run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "{\n  \"site\": \"" + root + "\",\n  \"source\": \"sitemap\",\n  \"count\": 2,\n  \"pages\": [\n"
                     "    {\n      \"url\": \"" + root + "/a\",\n      \"title\": \"Q\\u0026A \\u003cb\\u003e\",\n"
                     "      \"description\": \"\"\n    },\n"
                     "    {\n      \"url\": \"" + root + "/b\",\n      \"title\": \"\",\n      \"description\": \"\"\n"
                     "    }\n  ]\n}\n");
  }
  bench::RunResult bad = cli.run({"llms-txt", "scaffold", "http://"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, ::testing::HasSubstr("invalid URL: \"http://\""));
}

}  // namespace
}  // namespace vandu::docs
