/*
 * Tests the regular expressions that pick apart names, SQL, unit files, HTML, Caddyfiles and ids,
 * plus some name sets, a string replacer and the custom domains registry. The patterns are reached
 * through functions that return a reference, so the tables hold function addresses and a regex is
 * fetched only when a test calls one. One table pairs the addresses with names: the first test
 * walks it whole, and the match test searches it to name the row at hand. The expected results sit
 * in a second table, where texts that match stand beside near misses. The later tests go through
 * the code that uses the names and paths: the command tree, the restart decision, and the
 * registry's save and load.
 */
#include "apps/patterns.hpp"
#include "chat/patterns.hpp"
#include "commands/visibility.hpp"
#include "docs/patterns.hpp"
#include "commands/root.hpp"
#include "caddy/custom_domains.hpp"
#include "lifecycle/claim_merge.hpp"
#include "host/patterns.hpp"
#include "openclaw/patterns.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::apps;
using namespace vandu::chat;
using namespace vandu::docs;
using namespace vandu::host;
using vandu::caddy::CustomDomainEntry;
using vandu::caddy::customDomainsRegistryPath;
using vandu::caddy::loadCustomDomains;
using vandu::caddy::saveCustomDomains;
using namespace vandu::openclaw;

using PatternFn = const base::Regex& (*)();

// Ties a pattern function to a printable name. The address does double duty: it is called to get
// the regex and compared to find the name.
struct NamedPattern {
  const char* name;
  PatternFn re;
};

// A pattern missing from this table is not covered by the build test, and its rows in the match
// table are reported under the name "?".
const NamedPattern kAll[] = {
    {"appNameRe", appNameRe},
    {"destructiveRe", destructiveRe},
    {"selectOnlyRe", selectOnlyRe},
    {"portFromUnitRe", portFromUnitRe},
    {"scriptSrcRe", scriptSrcRe},
    {"styleHrefRe", styleHrefRe},
    {"styleHrefAltRe", styleHrefAltRe},
    {"scriptRefRegex", scriptRefRegex},
    {"domainRe", domainRe},
    {"geoH1OpenRe", geoH1OpenRe},
    {"geoH1CloseRe", geoH1CloseRe},
    {"geoDetailsRe", geoDetailsRe},
    {"geoSummaryRe", geoSummaryRe},
    {"geoTagStrip", geoTagStrip},
    {"geoBodyRe", geoBodyRe},
    {"hrefRe", hrefRe},
    {"titleRe", titleRe},
    {"metaTagRe", metaTagRe},
    {"attrNameDescRe", attrNameDescRe},
    {"attrContentDQRe", attrContentDQRe},
    {"attrContentSQRe", attrContentSQRe},
    {"wsRe", wsRe},
    {"forwardAuthBlockRe", forwardAuthBlockRe},
    {"copyHeadersCookieRe", copyHeadersCookieRe},
    {"workspaceProjectDirRe", workspaceProjectDirRe},
    {"telegramTokenRegex", telegramTokenRegex},
    {"nonceIDRe", nonceIDRe},
    {"providerModelPattern", providerModelPattern},
    {"vanduVirtualPattern", vanduVirtualPattern},
};

TEST(PatternsTest, EveryPatternCompilesAndIsBuiltOnce) {
  // Pins the number of rows, so adding or removing a pattern above means changing this number too.
  EXPECT_EQ(std::size(kAll), 29u);
  for (const auto& p : kAll) {
    // Has to come first: a pattern that throws while being built ends the test here with its name,
    // before the lines below call it again outside the check.
    ASSERT_NO_THROW(p.re()) << p.name;
    EXPECT_TRUE(p.re().re2().ok()) << p.name;
    // Two calls must give the same address, which fails if a function hands out a freshly built
    // regex each time.
    EXPECT_EQ(&p.re(), &p.re()) << p.name;
  }
}

// The first leftmost match of `re` anywhere in `text` (group 0 first), or nothing.
std::optional<std::vector<std::string>> firstMatch(const base::Regex& re, const std::string& text) {
  auto m = re.findSubmatch(text);
  // An empty list means no match at all. A match whose group is empty, such as scriptRefRegex on a
  // tag without further attributes, still returns a value, so callers can tell the two apart.
  if (m.empty()) return std::nullopt;
  return m;
}

// One row of the match table. Rows that give only the first three values keep group at -1, so only
// the presence of a match is checked.
struct MatchCase {
  PatternFn re;
  std::string text;
  // Whether a match is expected anywhere in the text. The rows with false here leave out group and
  // want, as there is no submatch to compare.
  bool matches;
  int group = -1;    // when >= 0: the submatch to check
  std::string want;  // its expected text
};

// The count must not be negative: the cast would turn it into a huge size and the string
// constructor would throw.
std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// The inner uri block closes before copy_headers, which shows where forwardAuthBlockRe stops: its
// expected match ends at that inner brace, not at the one closing forward_auth. The two tabs
// before copy_headers are what group 1 of copyHeadersCookieRe must return.
const std::string kCaddy =
    "app.example.com {\n"
    "\tforward_auth localhost:3080 {\n"
    "\t\turi /_auth {\n"
    "\t\t}\n"
    "\t\tcopy_headers Cookie\n"
    "\t}\n"
    "\treverse_proxy localhost:3000\n"
    "}\n";

// Limits are tested from both sides: a domain label of 63 letters passes and one of 64 fails; a
// nonce id passes at 8 and 128 characters and fails at 7 and 129. When a pattern changes, add the
// text that should now match and the closest one that still should not.
std::vector<MatchCase> cases() {
  // Thirty letters plus the five characters "B_-9z" make 35, the length the Telegram rows accept
  // after the colon. Dropping the first character gives 34 and appending "x" gives 36, and both
  // must fail.
  const std::string tok35 = repeat('a', 30) + "B_-9z";
  return {
      // App names.
      {appNameRe, "blog", true},
      {appNameRe, "my-app2", true},
      {appNameRe, "My-app", false},
      {appNameRe, "2app", false},
      {appNameRe, "", false},
      {appNameRe, "app\n", false},
      // Destructive SQL.
      {destructiveRe, "drop    table users;", true, 1, "drop    table"},
      {destructiveRe, "Drop\n\tSchema s", true},
      {destructiveRe, "TRUNCATE logs", true},
      {destructiveRe, "DROPTABLE x", false},
      {destructiveRe, "x_truncate()", false},
      // Read-only SQL.
      {selectOnlyRe, "-- list them\nselect 1", true, 1, "select"},
      {selectOnlyRe, "/* a\nb */  \n\tWITH x AS (SELECT 1) SELECT * FROM x", true, 1, "WITH"},
      {selectOnlyRe, "explain select 1", true},
      {selectOnlyRe, "UPDATE t SET a = 1", false},
      {selectOnlyRe, "SELECTED", false},
      {selectOnlyRe, "-- select\nDELETE FROM t", false},
      // Port of a unit file.
      {portFromUnitRe, "[Service]\nEnvironment=PORT=3001  \nExecStart=/x\n", true, 1, "3001"},
      {portFromUnitRe, "Environment=PORT=abc\n", false},
      {portFromUnitRe, " Environment=PORT=3001\n", false},
      // Asset probes.
      {scriptSrcRe, "<SCRIPT type=\"module\" src = '/app.js'></script>", true, 1, "/app.js"},
      {scriptSrcRe, "<script>var src='x'</script>", false},
      {styleHrefRe, "<link rel=\"stylesheet\" type=\"text/css\" href=\"/s.css\">", true, 1, "/s.css"},
      {styleHrefRe, "<link href=\"/s.css\" rel=\"stylesheet\">", false},
      {styleHrefAltRe, "<link href='/s.css' rel='Stylesheet'>", true, 1, "/s.css"},
      {styleHrefAltRe, "<link href=\"/i.png\" rel=\"icon\">", false},
      {scriptRefRegex, "<script src=\"vandu-ai.js\" defer></script>", true, 1, " defer"},
      {scriptRefRegex, "<script  src='vandu-ai.js'>", true, 1, ""},
      {scriptRefRegex, "<script src=\"vandu-aiXjs\">", false},
      {scriptRefRegex, "<SCRIPT src=\"vandu-ai.js\">", false},
      // Domains.
      {domainRe, "example.com", true},
      {domainRe, "shop.my-site.io", true},
      {domainRe, "Example.com", false},
      {domainRe, "localhost", false},
      {domainRe, "-bad.example.com", false},
      {domainRe, "bad-.example.com", false},
      {domainRe, repeat('a', 63) + ".example.com", true},
      {domainRe, repeat('a', 64) + ".example.com", false},
      {domainRe, "example.c", false},
      {domainRe, "example.co1", false},
      // Page structure.
      {geoH1OpenRe, "<H1 class=\"t\">", true},
      {geoH1OpenRe, "<h1>", true},
      {geoH1OpenRe, "<h10>", false},
      {geoH1OpenRe, "<header>", false},
      {geoH1CloseRe, "</H1 >", true},
      {geoH1CloseRe, "</h1x>", false},
      {geoDetailsRe, "<DETAILS open><summary>Q</summary>\nA</details><details>B</details>", true,
       1, "<summary>Q</summary>\nA"},
      {geoDetailsRe, "<detailsx>A</details>", false},
      {geoSummaryRe, "<summary class=q>Why?\n</SUMMARY>", true, 1, "Why?\n"},
      {geoTagStrip, "a<b\nc=d>e", true, 0, "<b\nc=d>"},
      {geoTagStrip, "1 < 2 and 3 > 2", true, 0, "< 2 and 3 >"},
      {geoTagStrip, "a <> b", false},
      {geoBodyRe, "<html><Body class=x>\nhi\n</BODY></html>", true, 1, "\nhi\n"},
      {geoBodyRe, "<bodyx>hi</body>", false},
      {hrefRe, "<a class=\"n\" HREF='/about'>About</a>", true, 1, "/about"},
      {hrefRe, "<abbr href=\"/x\">", false},
      {titleRe, "<title lang=en>\nHome\n</TITLE>", true, 1, "\nHome\n"},
      {metaTagRe, "<META\nname=\"x\">", true},
      {metaTagRe, "<metadata>", false},
      {attrNameDescRe, "name = 'Description'", true},
      {attrNameDescRe, "itemname=\"description\"", false},
      {attrContentDQRe, "CONTENT=\"it's\nfine\"", true, 1, "it's\nfine"},
      {attrContentDQRe, "content='x'", false},
      {attrContentSQRe, "content = 'say \"hi\"'", true, 1, "say \"hi\""},
      {attrContentSQRe, "content=\"x\"", false},
      {wsRe, "a \t\r\n\f b", true, 0, " \t\r\n\f "},
      {wsRe, "a\vb", false},
      {wsRe, "ab", false},
      // Caddyfile repair.
      {forwardAuthBlockRe, kCaddy, true, 0,
       "forward_auth localhost:3080 {\n\t\turi /_auth {\n\t\t}"},
      {forwardAuthBlockRe, "forward_auth {\n}", false},
      {copyHeadersCookieRe, kCaddy, true, 1, "\t\t"},
      {copyHeadersCookieRe, "copy_headers Cookies\n", false},
      {copyHeadersCookieRe, "copy_headers Cookie Authorization\n", false},
      // Project folders.
      {workspaceProjectDirRe, "workspace-p_abc123", true, 1, "abc123"},
      {workspaceProjectDirRe, "workspace-p_ABC", false},
      {workspaceProjectDirRe, "workspace-p_", false},
      {workspaceProjectDirRe, "workspace", false},
      // Telegram tokens.
      {telegramTokenRegex, "123456:" + tok35, true},
      {telegramTokenRegex, "123456:" + tok35.substr(1), false},
      {telegramTokenRegex, "123456:" + tok35 + "x", false},
      {telegramTokenRegex, ":" + tok35, false},
      {telegramTokenRegex, "12a:" + tok35, false},
      // Nonces and short-link ids.
      {nonceIDRe, repeat('a', 7), false},
      {nonceIDRe, "aB3_-xyz", true},
      {nonceIDRe, repeat('z', 128), true},
      {nonceIDRe, repeat('z', 129), false},
      {nonceIDRe, "abcdefg.h", false},
      // Model ids.
      {providerModelPattern, "use OpenAI/gpt-4o-mini now", true, 0, "OpenAI/gpt-4o-mini"},
      {providerModelPattern, "model: z-ai/glm-4.5, then", true, 0, "z-ai/glm-4.5"},
      {providerModelPattern, "xopenai/gpt", false},
      {providerModelPattern, "foo/bar", false},
      {vanduVirtualPattern, "model=Vandu/vandu-ai-old,", true, 0, "Vandu/vandu-ai-old"},
      {vanduVirtualPattern, "myvandu/vandu-ai", false},
  };
}

// Runs each row and reports mismatches with EXPECT, so one wrong row does not hide the ones after
// it. Only a group number beyond the submatches returned stops the whole test.
TEST(PatternsTest, MatchTable) {
  for (const auto& c : cases()) {
    const base::Regex& re = c.re();
    const char* name = "?";
    for (const auto& p : kAll) {
      // Compares function addresses, not pattern texts, so two patterns with the same text would
      // still get their own names.
      if (p.re == c.re) name = p.name;
    }
    SCOPED_TRACE(testing::Message() << name << " on \"" << c.text << "\"");
    auto m = firstMatch(re, c.text);
    EXPECT_EQ(m.has_value(), c.matches);
    // The match is tested again because a row that wrongly finds nothing has already been
    // reported, and reading the empty optional would be undefined.
    if (m && c.group >= 0) {
      // Guards the index below. With one capturing group the list has two entries, so group 1 is
      // the highest that can be read.
      ASSERT_LT(static_cast<std::size_t>(c.group), m->size());
      EXPECT_EQ((*m)[c.group], c.want);
    }
  }
}

TEST(PatternsTest, WhiteSpaceAndTagsRewriteGlobally) {
  const std::string html = "<p>Hello,\n\t<b>world</b></p>";
  // Removing the four tags leaves "Hello,", a newline, a tab and "world"; the newline and tab then
  // form one run and become a single space. Replacing only the first match would leave three tags
  // behind.
  EXPECT_EQ(wsRe().replaceAll(geoTagStrip().replaceAll(html, ""), " "), "Hello, world");
}

// The name sets checked through what they decide: the admin-only sets hide exactly their names
// among a parent's subcommands from a caller without admin rights, and a change of only the
// hot-reloadable fields needs no gateway restart. Names compare exactly (no case folding).
TEST(PatternsTest, NameSetsDecideWhatTheyAreUsedFor) {
  // Holds each set by reference, so the test reads the very sets declared by the command code and
  // follows changes to them.
  struct Case {
    const char* parent;
    const base::NameSet& adminOnly;
  } cases[] = {{"instance", adminOnlyInstanceCmds}, {"feedback", adminOnlyFeedbackCmds}, {"prompts", adminOnlyPromptCmds}};
  auto root = NewRootCmd();
  // The role is "user" while the permission is "manage" and the scope is "*", so the checks below
  // also show that a wide key alone does not reveal admin commands. It must run before the loop,
  // which reads the hidden flags it leaves on the tree.
  applyAdminVisibility(meInfo{.Permission = "manage", .Scopes = {"*"}, .Role = "user"}, *root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    cli::Command* parent = root->findChild(c.parent);
    ASSERT_NE(parent, nullptr);
    int named = 0;
    for (const auto& child : parent->children()) {
      // Names of the set that the parent does not have go unnoticed here; the count after the loop
      // only asks for at least one in common.
      if (!c.adminOnly.contains(child->name())) continue;
      ++named;
      EXPECT_TRUE(child->hidden) << child->name();
    }
    // Without this count, a set sharing no name with the subcommands would skip every child and
    // pass unchecked.
    EXPECT_GT(named, 0) << "no subcommand carries a name of the set";
  }
  // The opposite check: hiding every subcommand would satisfy the loop above but fail here.
  EXPECT_FALSE(root->findChild("instance")->findChild("list")->hidden);
  EXPECT_FALSE(adminOnlyInstanceCmds.contains("Rename"));

  for (std::string_view field : hotReloadableFields) {
    EXPECT_TRUE(lifecycle::onlyHotReloadable({true, {std::string(field)}})) << field;
    std::string upper(field);
    // The cast to unsigned char is needed because toupper is undefined for negative values. Each
    // field must start with a lower-case letter, or the text stays the same and the check below
    // fails.
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    EXPECT_FALSE(lifecycle::onlyHotReloadable({true, {upper}})) << upper;
  }
  // A setting nested under models must still ask for a restart, so the function cannot simply
  // accept any field.
  EXPECT_FALSE(lifecycle::onlyHotReloadable({true, {"models.providers.openai.baseUrl"}}));
}

// The stale-model scan finds ids with the two patterns and skips the canonical ones, so each
// canonical id must be found whole by its pattern.
TEST(PatternsTest, CanonicalModelIdsAreFoundWhole) {
  for (std::string_view id : canonicalVanduVirtuals) {
    // The spaces give the pattern a border on both sides other than the ends of the text. Group 0
    // must equal the bare id, so a match that stops early or takes in a space fails.
    auto m = firstMatch(vanduVirtualPattern(), " " + std::string(id) + " ");
    ASSERT_TRUE(m) << id;
    EXPECT_EQ((*m)[0], id);
  }
  for (std::string_view id : canonicalProviderModels) {
    auto m = firstMatch(providerModelPattern(), "(" + std::string(id) + ")");
    ASSERT_TRUE(m) << id;
    EXPECT_EQ((*m)[0], id);
  }
  // Adding or removing an id in that list means updating this number.
  EXPECT_EQ(canonicalVanduVirtuals.size(), 6u);
}

// Space, ampersand, equals sign, double quote, hash and plus are escaped, while slash, question
// mark, percent sign and UTF-8 bytes pass through. As the percent sign is left alone, "%20" does
// not turn into "%2520".
TEST(PatternsTest, QueryReplacer) {
  struct Case {
    std::string in, want;
  } table[] = {
      {"a b&c", "a%20b%26c"},
      {"100%", "100%"},
      {"%20", "%20"},
      {"/p?x=\"y\"#z+w", "/p?x%3D%22y%22%23z%2Bw"},
      {"/caf\xc3\xa9/", "/caf\xc3\xa9/"},
      {"", ""},
  };
  for (const auto& c : table) EXPECT_EQ(queryReplacer.Replace(c.in), c.want) << c.in;
}

// The registry's place under the home folder is where the registry is read and written.
TEST(PatternsTest, CustomDomainsRegistryLivesAtItsPlaceUnderTheHome) {
  bench::TempHome home;
  const std::string expected = home.path(".vandu/custom-domains.json");
  EXPECT_EQ(customDomainsRegistryPath(home.path()), expected);
  CustomDomainEntry e;
  e.Domain = "shop.example.org";
  e.Port = 3081;
  saveCustomDomains(home.path(), {e});
  // Stops the test before the read below if the save went to some other place.
  ASSERT_TRUE(bench::fileExists(expected));
  EXPECT_NE(bench::readFile(expected).find("\"shop.example.org\""), std::string::npos);
  // Replaces the saved file with handwritten JSON, so loading is checked apart from saving:
  // getting back the one new domain shows that the file at this path was read, and it fixes the
  // key "domain" as part of the format.
  home.write(".vandu/custom-domains.json", R"([{"domain":"other.example.org","port":4000}])");
  auto loaded = loadCustomDomains(home.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Domain, "other.example.org");
}

}  // namespace
}  // namespace vandu::commands
