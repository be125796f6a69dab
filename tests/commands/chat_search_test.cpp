// `chat-search` and `chat-tail`: realistic tables in a set time zone (golden), the JSON form as
// the service's bytes plus one line break, the requests, the refusals and the cell rules.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "commands/chat/chat_search.hpp"
#include "output/io.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunOptions;
using bench::RunResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;

const char* kSearchMe = R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})";
// These routes are registered without a query string, so one answer serves any parameters. The
// tests check the parameters separately through last().query.
const char* kSearch = "/api/v1/my/chat_messages/search";
const char* kRecent = "/api/v1/my/chat_messages/recent";

// Indented, in the service's own key order, with a non-ASCII snippet: the JSON output must be
// exactly these bytes and one line break.
const char* kSearchBody = R"({
    "query": "foo",
    "days": 14,
    "count": 3,
    "truncated": true,
    "results": [
        {"id": "m1", "instance_name": "atlas", "role": "user", "created_at": "2024-05-14T09:41:00Z",
         "snippet": "Wie heißt die **foo**-Datei?\nIch finde sie nicht 🍎", "content": "…"},
        {"id": "m2", "instance_name": "Müller-Gärtnerei-01", "role": "ai", "created_at": "2024-05-13T23:30:00.5-04:00",
         "snippet": "Die Datei heißt foo.txt und liegt unter ~/projekte/angebote/2024/mai/entwürfe/final/wirklich-final/ ✅ fertig", "content": "…"},
        {"id": "m3", "instance_name": "exactly14chars", "role": "ai", "created_at": "2024-05-12",
         "snippet": "foo *bar* baz", "content": "…"}
    ]
})";

TEST(ChatSearch, TableGoldenInLocalZoneAndRequest) {
  FakeAPI api;
  api.on("GET", "/api/v1/me", 200, kSearchMe);
  api.on("GET", kSearch, 200, kSearchBody);
  CliRunner cli(api);
  // The zone is set explicitly so the golden table doesn't depend on the machine. Berlin is two
  // hours ahead of UTC in May.
  cli.options().tz = "Europe/Berlin";

  // The spaces around the query must be gone both from the "Query" line and from the q parameter.
  RunResult r = cli.run({"chat-search", "  foo  ", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // In m2, 23:30 at -04:00 is 03:30 UTC the next day, so Berlin shows 05:30 on the 14th; the bare
  // date of m3 is printed as it came. The 19-character instance name is cut to 13 characters plus
  // "…", while the 14-character one fits. Rows are padded with trailing spaces, so an editor that
  // strips them breaks this test.
  EXPECT_EQ(r.out, R"GOLD(
Query:               foo
Window:              Last 14 days
Matches:             3 (truncated — widen --limit for more)

WHEN              INSTANCE        ROLE  SNIPPET                                             
2024-05-14 11:41  atlas           user  Wie heißt die foo-Datei? Ich                        
                                        finde sie nicht 🍎                                  
2024-05-14 05:30  Müller-Gärtne…  ai    Die Datei heißt foo.txt und liegt unter             
                                        ~/projekte/angebote/2024/mai/entwürfe/final/wirkl…  
2024-05-12        exactly14chars  ai    foo *bar* baz                                       
)GOLD");
  auto sent = api.last("GET", kSearch);
  // Defaults are sent explicitly: 14 days and a limit of 20. Parameters appear in alphabetical
  // order.
  EXPECT_EQ(sent.query, "days=14&limit=20&q=foo");

  // Other zone, other clock.
  RunResult utc = cli.run({"chat-search", "foo", "--no-color"}, [](RunOptions& o) { o.tz = "UTC"; });
  EXPECT_THAT(utc.out, HasSubstr("2024-05-14 09:41  atlas"));
}

TEST(ChatSearch, JSONIsTheServiceBodyByteForByte) {
  FakeAPI api;
  api.on("GET", "/api/v1/me", 200, kSearchMe);
  api.on("GET", kSearch, 200, kSearchBody);
  CliRunner cli(api);
  RunResult r = cli.run({"chat-search", "foo", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Compared as text, not as parsed JSON. Decoding and printing the body again through
  // nlohmann::json would sort the keys and lose the indentation.
  EXPECT_EQ(r.out, std::string(kSearchBody) + "\n");

  const char* nothing = R"({"query":"foo","days":90,"count":0,"truncated":false,"results":[]})";
  api.on("GET", kSearch, 200, nothing);
  // A limit of 0 leaves the parameter out of the request altogether, as the expected query shows.
  RunResult none = cli.run({"chat-search", "foo", "--days", "90", "--limit", "0", "--instance", "i-1", "--role",
                            "user", "-o", "json"});
  ASSERT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out, std::string(nothing) + "\n");
  EXPECT_EQ(api.last("GET", kSearch).query, "days=90&instance_id=i-1&q=foo&role=user");
}

TEST(ChatSearch, NothingFoundShortQueriesAndFailures) {
  FakeAPI api;
  api.on("GET", "/api/v1/me", 200, kSearchMe);
  // The count is 0 although results holds an entry, which proves that the count decides whether
  // the "no messages" line is printed.
  api.on("GET", kSearch, 200,
         R"({"query":"say \"hi\"","days":14,"count":0,"results":[{"id":"x","snippet":"ignored"}]})");
  CliRunner cli(api);
  RunResult none = cli.run({"chat-search", "say \"hi\"", "--no-color"});
  EXPECT_EQ(none.exitCode, 0) << none;
  // Quotes inside the query are printed with a backslash before them, so the output reads \"hi\"
  // within the outer quotes.
  EXPECT_EQ(none.out, "! No messages matched \"say \\\"hi\\\"\" in the last 14 days.\n");

  // Length is measured after trimming: three spaces become an empty query, and " b " is one
  // character long.
  for (const char* q : {"   ", "a", " b "}) {
    RunResult r = cli.run({"chat-search", q});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, EndsWith("\nquery must be at least 2 characters\n")) << q;
  }
  // The single request is the one from the first run, so the refused queries never reached the
  // service.
  EXPECT_EQ(api.count("GET", kSearch), 1u);
  // One character but two bytes in UTF-8. It is accepted, so the minimum length is counted in
  // bytes.
  RunResult twoBytes = cli.run({"chat-search", "ü"});
  EXPECT_EQ(twoBytes.exitCode, 0) << twoBytes;
  EXPECT_EQ(api.last("GET", kSearch).param("q"), "ü");

  api.on("GET", kSearch, 403, R"({"error":"forbidden"})");
  RunResult denied = cli.run({"chat-search", "foo"});
  // A refusal by the service exits with 2, while a query refused locally exits with 1.
  EXPECT_EQ(denied.exitCode, 2) << denied;
  EXPECT_THAT(denied.err, HasSubstr("search failed: "));
}

TEST(ChatTail, TableGoldenJSONAndRequest) {
  FakeAPI api;
  api.on("GET", "/api/v1/me", 200, kSearchMe);
  // Made to cross the cell limit within a word that has multi-byte letters: 95 dashes, a space,
  // "Grü" and "…" make exactly 100 characters.
  const std::string longBody = std::string(95, '-') + " Grüße 👋 und Tschüss";
  nlohmann::json body = {
      {"count", 3},
      {"results",
       {{{"id", "1"}, {"instance_name", "atlas"}, {"role", "user"}, {"created_at", "2024-05-14T09:41:00Z"},
         {"content", "Schreib ein **Gedicht** über Äpfel 🍎\nbitte"}},
        {{"id", "2"}, {"instance_name", "Müller-Gärtnerei-01"}, {"role", "ai"}, {"created_at", "2024-05-14T09:41:03Z"},
         {"content", longBody}},
        {{"id", "3"}, {"instance_name", "atlas"}, {"role", "ai"}, {"created_at", "gestern"}, {"content", ""}}}},
  };
  api.on("GET", kRecent, 200, body.dump());
  CliRunner cli(api);
  cli.options().tz = "America/New_York";

  // Extra words are accepted and have no effect; the request below carries nothing but the default
  // limit.
  RunResult r = cli.run({"chat-tail", "ignored", "words", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // 09:41 UTC is 05:41 in New York in May. "gestern" can't be read as a time, so it is shown
  // unchanged, and empty content still gets its row.
  EXPECT_EQ(r.out, R"GOLD(
Messages:            3

WHEN              INSTANCE        ROLE  CONTENT                                                                                          
2024-05-14 05:41  atlas           user  Schreib ein Gedicht über Äpfel                                                                   
                                        🍎 bitte                                                                                         
2024-05-14 05:41  Müller-Gärtne…  ai    -----------------------------------------------------------------------------------------------  
                                        Grü…                                                                                             
gestern           atlas           ai                                                                                                     
)GOLD");
  EXPECT_EQ(api.last("GET", kRecent).query, "limit=20");

  RunResult j = cli.run({"chat-tail", "--limit", "0", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  EXPECT_EQ(j.out, body.dump() + "\n");
  EXPECT_EQ(api.last("GET", kRecent).query, "");

  // A null results list has to decode like an empty one and lead to the "no messages" line, not to
  // a decode error.
  api.on("GET", kRecent, 200, R"({"count":0,"results":null})");
  RunResult none = cli.run({"chat-tail", "--role", "ai", "--no-color"});
  EXPECT_EQ(none.out, "! No recent messages found.\n");
  EXPECT_EQ(api.last("GET", kRecent).query, "limit=20&role=ai");

  api.on("GET", kRecent, 200, "not json");
  RunResult bad = cli.run({"chat-tail"});
  EXPECT_EQ(bad.exitCode, 1) << bad;
  EXPECT_THAT(bad.err, HasSubstr("chat-tail failed: decode response: "));
}

TEST(ChatSearchCells, CleaningAndTimes) {
  // A line break becomes a space and double asterisks go, but the carriage return and single
  // asterisks stay.
  EXPECT_EQ(cleanSnippet("a\n**b**\r\n*c*"), "a b\r *c*");
  // Pairs are removed from the left: the first two of the three asterisks go, the third stays, and
  // the closing pair goes.
  EXPECT_EQ(cleanChatBody("***x**"), "*x");
  {
    bench::ScopedEnv env;
    env.set("TZ", "Asia/Kolkata");
    // Changing TZ in the running process isn't enough by itself; tzset() makes the C library read
    // it again.
    tzset();
    EXPECT_EQ(formatCreatedAt("2024-05-14T09:41:00Z"), "2024-05-14 15:11");
    // 23:30 at -04:00 is 03:30 UTC, and adding 5:30 for Kolkata gives 09:00 the next day. The half
    // second is dropped.
    EXPECT_EQ(formatCreatedAt("2024-05-13T23:30:00.5-04:00"), "2024-05-14 09:00");
    EXPECT_EQ(formatCreatedAt("2024-05-14"), "2024-05-14");
  }
  // Called after the block, once env is out of scope, so that the Kolkata zone doesn't stay loaded
  // for later tests.
  tzset();
}

TEST(ChatSearchCells, CountsCellsInCharacters) {
  // Table cells are cut by characters: 14 and 15 characters of instance name, 90 and 91 of
  // snippet; every cut keeps whole characters.
  api::ChatSearchResponse answer;
  answer.Count = 2;
  // The first row sits exactly on both limits and must stay whole, though 14 "ä" take 28 bytes and
  // its 90-character snippet takes 93. The second row is one character over in each cell, so it
  // keeps 13 and 89 characters and ends in "…".
  answer.Results = std::vector<api::ChatSearchResult>{
      {.InstanceName = "ääääääääääääää", .Snippet = std::string(89, 'x') + "🍎"},
      {.InstanceName = "äääääääääääääää", .Snippet = std::string(89, 'y') + "🍎🍎"},
  };
  output::CapturedIO cap;
  renderChatSearchTable(cap.io(), answer);
  EXPECT_THAT(cap.out(), HasSubstr("ääääääääääääää "));
  EXPECT_THAT(cap.out(), HasSubstr("äääääääääääää…"));
  // A cut in the middle of a multi-byte character would leave invalid UTF-8 here.
  EXPECT_TRUE(base::validUTF8(cap.out()));
  EXPECT_THAT(cap.out(), HasSubstr(std::string(89, 'x') + "🍎"));
  EXPECT_THAT(cap.out(), HasSubstr(std::string(89, 'y') + "…"));
}

}  // namespace
}  // namespace vandu::commands
