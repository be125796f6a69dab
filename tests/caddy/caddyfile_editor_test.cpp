// The Caddyfile editor over owner files that are not the standard layout: where a new route goes
// (judged by the real `caddy adapt`: the file still loads, the route is reachable at its own
// path, every owner line stays in order), where it has no place and why, and the global option.
#include "caddy/caddyfile_editor.hpp"

#include <optional>

#include "caddy/caddy_adapt_check.hpp"
#include "caddy/caddyfile_syntax.hpp"
#include "support/bench.hpp"

namespace vandu::caddy {
namespace {

using ::testing::HasSubstr;
using namespace vandu::caddy::testing;

struct PlaceCase {
  const char* name;
  std::string text;
  int line;            // the line the route goes before (-1: no place)
  const char* indent;  // its indent, or the reason when there is no place
  // A case whose route lands in a site on another port has to override this, because the
  // reachability check looks for the route under this server.
  const char* listen = ":3080";  // the adapted server of the site the route goes into
  // A site addressed as localhost:3080 answers only requests naming that host, so such a case must
  // set it. The IPv6 host is given without its brackets, as "::1".
  const char* host = "127.0.0.1";  // the host a request to that site names
};

std::size_t editorTestLineOffset(const std::string& text, int line) {
  std::size_t at = 0;
  for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
  return at;
}

// Each expected place is checked twice: by its exact offset and indent, then by inserting a probe
// route there and adapting the result. The second check shows that the expected line is itself a
// working place, not just the one the editor picks.
TEST(FrontRoutePlace, AtTheTopLevelOfTheFrontSiteBeforeItsCatchAll) {
  const std::string bom = "\xEF\xBB\xBF";
  const PlaceCase cases[] = {
      {"the standard file",
       "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3000\n    }\n"
       "    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n",
       7, "    "},
      {"the catch-all wins over a proxy and a fallback comment",
       ":3080 {\n    # fallback\n    reverse_proxy 127.0.0.1:1\n    handle {\n        respond x\n    }\n}\n", 3, "    "},
      {"a commented catch-all is none",
       ":3080 {\n#    handle {\n\thandle_path /a {\n\t\trespond a\n\t}\n\thandle {\n\t\trespond x\n\t}\n}\n", 5, "\t"},
      {"a nested catch-all is none: before the site's own proxy",
       ":3080 {\n\thandle /admin/* {\n\t\thandle {\n\t\t\trespond a\n\t\t}\n\t}\n\treverse_proxy 127.0.0.1:3081\n}\n", 6,
       "\t"},
      {"a site followed by another: in the front site",
       ":3080 {\n\trespond /a a\n}\n:4000 {\n\thandle {\n\t\trespond b\n\t}\n}\n", 2, "\t"},
      {"a front site after another", ":4000 {\n\thandle {\n\t\trespond b\n\t}\n}\n:3080 {\n\trespond /a a\n}\n", 7, "\t"},
      {"a comment ending in a backslash ends at its line break",
       ":3080 {\n\t# a note \\\n\thandle {\n\t\trespond a\n\t}\n}\n", 2, "\t"},
      {"a continued line is one directive",
       ":3080 {\n\trespond /x \\\n\t\t\"hi\" 200\n\thandle {\n\t\trespond a\n\t}\n}\n", 3, "\t"},
      {"a lone backslash continues onto the proxy's line: the route goes before the brace, never between",
       ":3080 {\n\trespond /a a\n\t\\\n\treverse_proxy 127.0.0.1:3081\n}\n", 4, "\t"},
      {"braces in quotes and escapes",
       ":3080 {\n\trespond /q \"a}\" 200\n\trespond /b `{x` 200\n\trespond /c \\{ 200\n\thandle {\n\t\trespond a\n\t}\n}\n", 4,
       "\t"},
      {"closing braces followed by comments",
       ":3080 {\n\thandle /a/* {\n\t\trespond a\n\t} # end of a\n\treverse_proxy 127.0.0.1:3081 {\n\t\theader_up X-A b\n"
       "\t} # proxy\n} # end of site\n",
       4, "\t"},
      {"a byte-order mark", bom + ":3080 {\n\thandle {\n\t\trespond a\n\t}\n}\n", 1, "\t"},
      {"several addresses", "http://:3080, :3090 {\n\trespond /a a\n}\n", 2, "\t"},
      {"snippets and a global block",
       "{\n\temail a@b.c\n}\n(common) {\n\theader X-A b\n\thandle {\n\t}\n}\n:3080 {\n\timport common\n\trespond /a a\n}\n", 11,
       "\t"},
      {"a global block and a braceless site", "{\n\tadmin off\n}\n:3080\nreverse_proxy 127.0.0.1:3081\n", -1,
       "the site \":3080\" (line 4) is written without braces"},
      // The front in any address form of port 3080.
      {"localhost:3080", "localhost:3080 {\n\trespond /a a\n}\n", 2, "\t", ":3080", "localhost"},
      {"http://127.0.0.1:3080 after a site that relays to the dashboard",
       ":3000 {\n\treverse_proxy 127.0.0.1:3081\n}\nhttp://127.0.0.1:3080 {\n\trespond /a a\n}\n", 5, "\t"},
      {"[::1]:3080", "[::1]:3080 {\n\trespond /a a\n}\n", 2, "\t", ":3080", "::1"},
      {"addresses going on after a comma on the next line", "box.internal:8080,\nlocalhost:3080 {\n\trespond /a a\n}\n",
       3, "\t", ":3080", "localhost"},
      {"the site's brace on the next line", ":3080\n{\n\trespond /a a\n}\n", 3, "\t"},
      {"a snippet's brace on the next line, then the front", "(common)\n{\n\theader X-A b\n}\n:3080 {\n\timport common\n}\n",
       6, "\t"},
      // No site on port 3080: the site that relays to the dashboard or the gateway, else the last.
      {":30800 is no front; the site that relays to the dashboard is",
       ":30800 {\n\trespond a\n}\n:3000 {\n\treverse_proxy 127.0.0.1:3081\n}\n:80 {\n\tfile_server\n}\n", 4, "\t", ":3000"},
      {"the site that routes /gateway",
       ":4000 {\n\thandle_path /gateway {\n\t\treverse_proxy 127.0.0.1:18789\n\t}\n}\n:80 {\n\tfile_server\n}\n", 4, "\t",
       ":4000"},
      {"no site relays to the instance: the last site", ":4000 {\n\trespond a\n}\n:80 {\n\tfile_server\n}\n", 5, "\t", ":80"},
      {"a commented dashboard proxy counts for nothing",
       ":3000 {\n\t# reverse_proxy 127.0.0.1:3081\n\trespond a\n}\n:80 {\n\tfile_server\n}\n", 6, "\t", ":80"},
      {"a custom domain's site is never the front",
       ":80 {\n\tfile_server\n}\n\n# vandu-custom-domain: shop.example.test\nshop.example.test {\n"
       "\treverse_proxy 127.0.0.1:3090\n}\n",
       2, "\t", ":80"},
      {"a :80 site without braces", ":80\nfile_server\n", -1, "the site \":80\" (line 1) is written without braces"},
      // A refusal names the site, never a snippet or an import before it.
      {"a snippet before a site without braces", "(hdrs) {\n\theader X-A b\n}\n:80\nimport hdrs\nfile_server\n", -1,
       "the site \":80\" (line 4) is written without braces"},
      {"an import before a site without braces", "import common.caddy\n:80\nfile_server\n", -1,
       "the site \":80\" (line 2) is written without braces"},
      {"localhost:3080 without braces", "localhost:3080\nreverse_proxy 127.0.0.1:3081\n", -1,
       "the site \"localhost:3080\" (line 1) is written without braces"},
      {"addresses without braces", "# the front\nhttp://:3080,\n:3090\nrespond a\n", -1,
       "the site \"http://:3080, :3090\" (line 2) is written without braces"},
      {"the last site never closed", ":4000 {\n\trespond a\n}\n:80 {\n\tfile_server\n", -1,
       "the site \":80\" (line 4) is never closed"},
      {"global options alone", "{\n\tadmin off\n}\n", -1, "no site of the Caddyfile serves :3080"},
      {"only a comment", "# nothing\n", -1, "no site of the Caddyfile serves :3080"},
      {"the site's brace shares its line", ":3080 {\n\trespond a }\n", -1,
       "the closing brace of the site \":3080\" (line 1) shares its line with other text"},
      {"the brace of a later site shares its line", ":4000 {\n\trespond b\n}\n\nlocalhost:3080 {\n\trespond a }\n", -1,
       "the closing brace of the site \"localhost:3080\" (line 5) shares its line with other text"},
      {"the catch-all shares its line",
       ":4000 {\n\trespond b\n}\n:3080 { handle {\n\t\trespond c\n\t}\n}\n", -1,
       "the catch-all handle of the site \":3080\" (line 4) shares its line with other text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaddyfileDoc doc(c.text);
    if (c.line < 0) {
      try {
        // The result is dropped because only the exception matters; the next line is reached only
        // if nothing was thrown.
        frontRoutePlace(doc);
        ADD_FAILURE() << "a place was found";
      } catch (const CaddyfileNoPlace& e) {
        // Here indent holds the refusal text. It is compared in full, so the site's address and
        // its line number must match too.
        EXPECT_STREQ(e.what(), c.indent);
      }
      // A refused text has no place to insert at, and some of these texts, such as the site that
      // is never closed, could not be adapted.
      continue;
    }
    CaddyRoutePlace place;
    try {
      place = frontRoutePlace(doc);
    } catch (const CaddyfileNoPlace& e) {
      ADD_FAILURE() << "no place: " << e.what();
      // Without a place the checks below would run on a default one, so this case ends here and
      // the next still runs.
      continue;
    }
    EXPECT_EQ(place.at, editorTestLineOffset(c.text, c.line));
    EXPECT_EQ(place.indent, c.indent);
    // The probe ends in a line break so that the owner's line at the insertion point keeps a line
    // to itself. Were it missing, a route put before the site's closing brace would leave two
    // braces on one line.
    const std::string out = insertAt(c.text, place,
                                     place.indent + "handle_path /probe* {\n" + place.indent + place.unit + "respond probe\n" +
                                         place.indent + "}\n");
    std::string lost;
    // On failure the message is what the helper stored in lost.
    EXPECT_TRUE(keepsOwnerLines(c.text, out, &lost)) << lost;
    // The owner's text is adapted first, so that a case Caddy would reject anyway is not blamed on
    // the inserted route. A failed ASSERT leaves the whole test, and the cases after it do not
    // run.
    auto [before, whyBefore] = adaptCaddyfileText(c.text);
    ASSERT_TRUE(before) << whyBefore;
    auto [loads, json] = adaptCaddyfileText(out);
    ASSERT_TRUE(loads) << json << "\n" << out;
    // Loading is not enough: a route put into the wrong site would load as well. The adapted JSON
    // must lead a request for this host on this server to the probe's path.
    EXPECT_TRUE(routeReachable(json, "/probe*", c.listen, c.host)) << json << "\n" << out;
  }
}

TEST(CaddyfileLexer, CommentsEndAtTheLineBreakAndAByteOrderMarkIsNoText) {
  // The comment's backslash joins nothing: the second "respond" starts a line of its own.
  const auto tokens = lexCaddyfile(":3080 {\n\trespond /a a # note \\\n\trespond /b b\n}\n");
  // The nine tokens are the address, the open brace, three for each respond line and the closing
  // brace, which puts the second respond at index 5. The count is asserted because the lines below
  // index into the list.
  ASSERT_EQ(tokens.size(), 9u);
  EXPECT_EQ(tokens[5].text, "respond");
  EXPECT_TRUE(tokens[5].startsLine);
  // The last hex escape ends at the brace only because a brace is no hex digit; a digit or a
  // letter from a to f there would be read as part of it.
  const auto marked = lexCaddyfile("\xEF\xBB\xBF{\n\tadmin off\n}\n");
  ASSERT_FALSE(marked.empty());
  EXPECT_TRUE(isOpenBrace(marked[0]));
  // Offsets count bytes of the original text, the three of the mark included, so an edit made at a
  // token's offset lands in the right spot of the unstripped file.
  EXPECT_EQ(marked[0].begin, 3u);
}

TEST(AddGlobalOption, IntoTheOwnersBlockOrANewOneAfterTheMark) {
  struct Case {
    const char* name;
    std::string text;
    // An empty optional means the option is refused and no new text is produced.
    std::optional<std::string> want;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // A new block is indented by four spaces, while an existing one lends its own indent: the tab
  // before email is repeated before admin off. The option becomes the first line of the block,
  // below a comment that follows the open brace.
  const Case cases[] = {
      {"no global block", ":3080 {\n\trespond a\n}\n", "{\n    admin off\n}\n:3080 {\n\trespond a\n}\n"},
      {"the owner's block", "{\n\temail a@b.c\n}\n:3080 {\n}\n", "{\n\tadmin off\n\temail a@b.c\n}\n:3080 {\n}\n"},
      {"a comment after the brace", "{ # mine\n\temail a@b.c\n}\n", "{ # mine\n\tadmin off\n\temail a@b.c\n}\n"},
      {"a byte-order mark, no global block", bom + ":3080 {\n\trespond a\n}\n",
       bom + "{\n    admin off\n}\n:3080 {\n\trespond a\n}\n"},
      {"a byte-order mark before the owner's block", bom + "{\n\temail a@b.c\n}\n:3080 {\n}\n",
       bom + "{\n\tadmin off\n\temail a@b.c\n}\n:3080 {\n}\n"},
      {"an option on the brace's line", "{ debug\n}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> got = addGlobalOption(CaddyfileDoc(c.text), "admin off");
    EXPECT_EQ(got, c.want);
    // The test for a result comes first because an empty optional must not be dereferenced. The
    // case with a comment after the brace has no site and is checked by its text alone.
    if (got && base::contains(*got, ":3080")) {
      auto [loads, json] = adaptCaddyfileText(*got);
      EXPECT_TRUE(loads) << json;
      // This is how admin off appears in the adapted JSON, which shows that Caddy read the
      // inserted line as a global option.
      EXPECT_THAT(json, HasSubstr("\"disabled\":true"));
      // The quotes on both sides make this match a complete listen address.
      EXPECT_THAT(json, HasSubstr("\":3080\"")) << "the site address is read without the mark";
    }
  }
}

}  // namespace
}  // namespace vandu::caddy

namespace vandu::caddy {
namespace {

// Caddy sends a site whose addresses all have a path only the requests for those paths: by the
// text's rules (nothing on port 3080) such a site is the front only for a path one of them takes.
TEST(FrontSite, ASiteWhoseAddressesAllHaveAPathIsTheFrontOnlyForItsPaths) {
  // The leading space lets this be appended straight to the addresses. Relaying to the dashboard's
  // port makes the site a candidate for the front although none of the addresses is on 3080.
  const std::string relay = " {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  struct {
    const char* addresses;
    const char* path;
    bool place;
  } const cases[] = {
      {"http://localhost/", "/apps/notes/", false},
      {"http://localhost/", "/", true},
      {"http://localhost/apps/*", "/apps/notes/", true},
      {"http://localhost/apps/*", "/vanduchat/", false},
      {":4000/Apps*", "/apps/notes/", true},  // paths compared without case, as Caddy does
      {"http://localhost/, http://localhost:8080", "/vanduchat/", true},  // one address takes every path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addresses) + " " + c.path);
    const CaddyfileDoc doc(std::string(c.addresses) + relay);
    std::string why, remedy;
    const CaddySite* site = doc.frontSite(&why, &remedy, c.path);
    EXPECT_EQ(site != nullptr, c.place) << why;
    // The explanation and the remedy are checked only for refusals.
    if (c.place) continue;
    EXPECT_THAT(why, HasSubstr(fmt::format("the site \"{}\" (line 1) has the path", c.addresses)));
    EXPECT_THAT(why, HasSubstr(fmt::format("a route for {} there would not be reached", c.path)));
    EXPECT_THAT(remedy, HasSubstr("without its path"));
  }
}

}  // namespace
}  // namespace vandu::caddy
