// `vandu app ai`: the requests sent to the service, ai.json's bytes and modes, the page's token
// tag (and its byte-exact removal), the proxy reload, the one-instance rule, and the local
// diagnosis with a scripted systemctl and journalctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/app_ai.hpp"
#include "buildinfo.hpp"
#include "support/bench.hpp"
#include "support/sandbox.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTokens = "/api/v1/instances/inst-1/app_ai_tokens";

// Standard error without the plain-HTTP warning that every run against the fake API prints.
std::string errText(const RunResult& r) {
  // The text is compared byte for byte and cut off just at the start. If the command words its
  // warning differently, nothing is removed and the exact comparisons made through errText fail.
  const std::string warning = "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  return r.err.starts_with(warning) ? r.err.substr(warning.size()) : r.err;
}

// Prefix plus letters and digits, so it passes the token check. It is the same on every call,
// which lets an expectation rebuild the value instead of keeping the one the service sent.
std::string token() { return std::string(buildinfo::AppAiTokenPrefix) + "secretsecret123"; }

// One token as the service describes it, used as the mint reply, as an entry of the token list and
// as the reply to a DELETE. The rate limit is 20 for a public token and 60 otherwise, and the null
// monthly budget stands for none set. Tests copy it and change single fields such as "id" or
// "revoked".
nlohmann::json minted(bool isPublic = false) {
  return {{"id", "tok-1"},
          {"app_name", "notes"},
          {"token_prefix", std::string(buildinfo::AppAiTokenPrefix) + "sec"},
          {"public", isPublic},
          {"revoked", false},
          {"daily_cap_cents", 1},
          {"monthly_budget_cents", nullptr},
          {"rate_limit_per_hour", isPublic ? 20 : 60},
          {"daily_spend_cents", 0},
          {"monthly_spend_cents", 0},
          {"created_at", "2026-12-14T10:00:00Z"},
          {"token", token()}};
}

// A page as the app template writes it: the head's end follows a line feed.
const std::string kPage =
    "<!DOCTYPE html>\n<html>\n<head>\n  <meta name=\"vandu-ai-app\" content=\"notes\">\n"
    "  <script src=\"/_/lib/vandu-ai.js\" defer></script>\n</head>\n<body></body>\n</html>\n";

// A setup in which `generate notes` succeeds: one instance, a working mint, a systemctl that
// records its calls and a page with a head. `cli` is built from `api`, so `api` must stay declared
// before it. A test that needs another answer registers the same route again, and the later answer
// then counts.
struct AiFixture {
  FakeAPI api;
  CliRunner cli{api};
  AiFixture() {
    // One instance, because the token commands refuse to run with none or with several.
    api.on("GET", "/api/v1/instances", 200, nlohmann::json::array({{{"id", "inst-1"}, {"name", "box"}}}));
    api.on("POST", kTokens, 201, minted());
    cli.bin().add("systemctl");
    cli.home().write("apps/notes/public/index.html", kPage);
  }
};

TEST(AppAi, GenerateSendsCentsWritesFileTagAndReloads) {
  AiFixture f;
  // 0.015 euro is 1.5 cents and goes out as 1: the fraction is cut, not rounded up. The monthly
  // budget of -3 is not sent at all.
  auto r = f.cli.run({"app", "ai", "generate", "notes", "--daily-cap-eur", "0.015", "--monthly-budget-eur", "-3",
                      "--name", "main"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Parsed JSON is compared, so key order is free but an extra key fails. That is how the dropped
  // monthly budget shows, and that "public" is left out when the flag is not given.
  EXPECT_EQ(f.api.last("POST", kTokens).json(),
            (nlohmann::json{{"app_name", "notes"}, {"daily_cap_cents", 1}, {"name", "main"}}));
  // The raw text is compared, so key order, the two-space indent and the final line feed count as
  // well. The null monthly budget gets no line, and "synced_at" carries the reply's created_at.
  EXPECT_EQ(f.cli.home().read(".vandu/apps/notes/ai.json"),
            "{\n  \"version\": 1,\n  \"token\": \"" + token() +
                "\",\n  \"app\": \"notes\",\n  \"public\": false,\n  \"daily_cap_eur\": 0.01,\n"
                "  \"rate_limit_per_hour\": 60,\n  \"synced_at\": \"2026-12-14T10:00:00Z\"\n}\n");
  // The file holds the whole token in plain text, so the file and its folder are open to their
  // owner alone.
  EXPECT_EQ(bench::fileMode(f.cli.home().path(".vandu/apps/notes/ai.json")), 0600u);
  EXPECT_EQ(bench::fileMode(f.cli.home().path(".vandu/apps/notes")), 0700u);
  // The head's end starts its line in kPage, so all the spaces here come from the injection: four
  // before the tag, then a line feed and two before the head's end. Removal has to take out
  // exactly these bytes again.
  EXPECT_THAT(f.cli.home().read("apps/notes/public/index.html"),
              HasSubstr("></script>\n    <meta name=\"vandu-ai-token\" content=\"" + token() + "\">\n  </head>"));
  // The whole call list is compared, so a second systemctl call after a successful reload would
  // fail here.
  EXPECT_EQ(f.cli.bin().calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"--user", "reload", "vandu-api.service"}}));
  EXPECT_EQ(errText(r), "AI enabled for notes\n  token: " + token() +
                       " (saved to ~/.vandu/apps/notes/ai.json)\n  daily cap: €0.01\n  rate limit: 60/hour\n");
}

// The head's end is indented by two spaces here, and the injection adds its text right before it.
// The tag's line thus starts with 2 + 4 = 6 spaces. Removal takes four of them, the tag, the line
// feed and the two spaces after it, which leaves the original two.
TEST(AppAi, GenerateThenDeactivateRestoresThePageByteForByte) {
  AiFixture f;
  // The inner braces make a one-element array. Deactivate finds the id tok-1 in this list, and
  // that id leads to the DELETE route registered next.
  f.api.on("GET", kTokens, 200, nlohmann::json{{"tokens", {minted()}}});
  f.api.on("DELETE", kTokens + "/tok-1", 200, minted());
  std::string indented = "<html>\n  <head>\n    <title>x</title>\n  </head>\n</html>\n";
  f.cli.home().write("apps/notes/public/index.html", indented);
  ASSERT_EQ(f.cli.run({"app", "ai", "generate", "notes"}).exitCode, 0);
  // Without this check the test would also pass if generate had left the page alone.
  EXPECT_NE(f.cli.home().read("apps/notes/public/index.html"), indented);
  auto r = f.cli.run({"app", "ai", "deactivate", "notes"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The message names the token by its short prefix and id, not by its full value.
  EXPECT_EQ(errText(r), "Revoked " + std::string(buildinfo::AppAiTokenPrefix) + "sec (tok-1)\n");
  EXPECT_EQ(f.cli.home().read("apps/notes/public/index.html"), indented);
  EXPECT_FALSE(f.cli.home().exists(".vandu/apps/notes/ai.json"));
}

TEST(AppAi, ReloadFallsBackToHangupWhenTheUnitCannotReload) {
  AiFixture f;
  // Just the reload is scripted to fail; the kill that follows does not match the pattern and gets
  // the fake's default answer.
  f.cli.bin().add("systemctl").on("--user reload *", {.err = "Job type reload is not applicable\n", .exitCode = 1});
  ASSERT_EQ(f.cli.run({"app", "ai", "generate", "notes"}).exitCode, 0);
  // Both calls are expected in this order and for the same unit: the hangup is a second attempt
  // after the failed reload, not a replacement for it.
  EXPECT_EQ(f.cli.bin().calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"--user", "reload", "vandu-api.service"},
                                                   {"--user", "kill", "-s", "HUP", "vandu-api.service"}}));
}

// The question comes before any request, so a "no" leaves nothing to undo on the service. With
// --yes the question is skipped, but the public line is still printed.
TEST(AppAi, PublicAsksFirstAndNoAbortsWithoutAnyCall) {
  AiFixture f;
  auto no = f.cli.runWithInput({"app", "ai", "generate", "notes", "--public"}, "n\n");
  EXPECT_EQ(no.exitCode, 1) << no;
  EXPECT_THAT(no.err, HasSubstr("PUBLIC AI ACCESS"));
  EXPECT_THAT(no.err, HasSubstr("Continue? [y/N] "));
  EXPECT_THAT(no.err, HasSubstr("aborted"));
  EXPECT_EQ(f.api.count("POST", kTokens), 0u);
  // Even the instance lookup has to wait for the answer.
  EXPECT_EQ(f.api.count("GET", "/api/v1/instances"), 0u);

  // Takes the place of the fixture's private mint reply, so the second run gets a token marked
  // public with a rate of 20.
  f.api.on("POST", kTokens, 201, minted(true));
  auto yes = f.cli.run({"app", "ai", "generate", "notes", "--public", "--yes"});
  ASSERT_EQ(yes.exitCode, 0) << yes;
  EXPECT_THAT(yes.err, Not(HasSubstr("Continue?")));
  EXPECT_THAT(yes.err, HasSubstr("  public: yes (anyone on the internet can call this token)\n"));
  EXPECT_EQ(f.api.last("POST", kTokens).json(), (nlohmann::json{{"app_name", "notes"}, {"public", true}}));
}

// A budget of 0 counts as none set and brings the advice to set one; 7.5 is printed with two
// decimals as €7.50. The text ends without a line feed.
TEST(AppAi, PublicBannerNamesTheBudget) {
  EXPECT_THAT(apps::buildPublicTokenBanner(0), HasSubstr("You haven't set a monthly budget cap. Strongly recommended:\n"
                                                        "  --monthly-budget-eur 5    (cap at €5/month for this token only)\n\n"));
  std::string withBudget = apps::buildPublicTokenBanner(7.5);
  EXPECT_THAT(withBudget, HasSubstr("Monthly cap: €7.50. Per-IP rate limit: 20/hour by default.\n\n"));
  EXPECT_TRUE(withBudget.starts_with("⚠️  PUBLIC AI ACCESS\n\n"));
  EXPECT_TRUE(withBudget.ends_with("  vandu app ai deactivate <app>"));
}

TEST(AppAi, EveryTokenCommandNeedsExactlyOneInstance) {
  AiFixture f;
  // Replaces the fixture's single instance with two, so each subcommand below has to stop at the
  // lookup with the same message.
  f.api.on("GET", "/api/v1/instances", 200, nlohmann::json::array({{{"id", "a"}}, {{"id", "b"}}}));
  for (const auto& args : std::vector<std::vector<std::string>>{{"app", "ai", "generate", "notes"},
                                                               {"app", "ai", "deactivate", "notes"},
                                                               {"app", "ai", "regenerate", "notes"},
                                                               {"app", "ai", "list"},
                                                               {"app", "ai", "status"},
                                                               {"app", "ai", "show", "notes"}}) {
    auto r = f.cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    // args[2] is the subcommand, such as "generate", and tells a failing pass of the loop from the
    // others.
    EXPECT_EQ(errText(r), "expected 1 instance, got 2 — admin keys can't disambiguate which one to target\n") << args[2];
  }
  // An empty list has a message of its own, since the likely cause differs from that of having too
  // many.
  f.api.on("GET", "/api/v1/instances", 200, nlohmann::json::array());
  EXPECT_EQ(errText(f.cli.run({"app", "ai", "list"})), "no instance found for this API key (is the VM claimed?)\n");
}

TEST(AppAi, PageTagEdits) {
  // `ok` is the expected return value of injectMetaTagText and `after` the page once it has run.
  // Where no head end is found it returns false and the page must stay as it was.
  struct Case {
    std::string page;
    std::string token;
    bool ok;
    std::string after;
  } cases[] = {
      // An existing tag is replaced in place, with no extra indentation.
      {"<head>\n<meta name=\"vandu-ai-token\" content=\"old\">\n</head>", "T", true,
       "<head>\n<meta name=\"vandu-ai-token\" content=\"T\">\n</head>"},
      // </head> is found whatever its case.
      {"<HEAD>\n</HEAD>", "T", true, "<HEAD>\n    <meta name=\"vandu-ai-token\" content=\"T\">\n  </HEAD>"},
      {"<p>no head end</p>", "T", false, "<p>no head end</p>"},
      // The whole old tag goes, a ">" inside a quoted value included.
      {"<head><meta name=\"vandu-ai-token\" content=\"a>b\" data-x='c>d'></head>", "T", true,
       "<head><meta name=\"vandu-ai-token\" content=\"T\"></head>"},
      // The token is attribute text, never markup.
      {"<head></head>", "x\"><script>alert(1)</script>&'", true,
       "<head>    <meta name=\"vandu-ai-token\" content=\"x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#39;\">\n"
       "  </head>"},
  };
  for (auto c : cases) {
    // The function edits its argument in place, so it works on a copy and c.page can still name
    // the case in a failure.
    std::string page = c.page;
    EXPECT_EQ(apps::injectMetaTagText(page, c.token), c.ok) << c.page;
    EXPECT_EQ(page, c.after) << c.page;
  }
  // Every tag goes, each with one run of the indentation the injection added, and each up to the
  // ">" that closes it outside quoted values.
  EXPECT_EQ(apps::stripMetaTagText("a    <meta name=\"vandu-ai-token\" content=\"1\">\n  b<meta name=\"vandu-ai-token\" x>c"),
            "ab" "c");
  // Both kinds of quotes protect a ">", also with spaces around the equals sign, so the tag ends
  // at the third ">" and just "a" and "b" remain.
  EXPECT_EQ(apps::stripMetaTagText("a<meta name=\"vandu-ai-token\" content=\"x>y\" data-z = '1>2'>b"), "ab");
  // With the quote left open, the tag ends at the first ">" instead of swallowing the rest of the
  // page, so the "y" after it stays.
  EXPECT_EQ(apps::stripMetaTagText("a<meta name=\"vandu-ai-token\" content=\"x>y"), "ay") << "an unclosed value";
}

// A token from the service is checked before anything is written: the build's prefix, then only
// letters, digits, "-" and "_". A refused one is never written to ai.json or the page, and never
// reaches standard error.
TEST(AppAi, MalformedTokensAreRefusedAndNothingIsWritten) {
  const std::string prefix = buildinfo::AppAiTokenPrefix;
  // In order: markup, terminal control sequences, a space, a line feed, nothing after the prefix,
  // another prefix, and 600 allowed letters, which are refused for their length alone.
  const std::string tokens[] = {
      prefix + "x\"><script>alert(1)</script>",
      prefix + "abc\x1b]52;c;cHduZWQ=\x07\x1b[2J",
      prefix + "two words",
      prefix + "line\nbreak",
      prefix,
      "sk_" + std::string("abcdef123456"),
      prefix + std::string(600, 'a'),
  };
  for (const auto& bad : tokens) {
    // PrintToString escapes control characters, so a failing case cannot disturb the terminal that
    // shows it.
    SCOPED_TRACE(::testing::PrintToString(bad));
    AiFixture f;
    auto answer = minted();
    answer["token"] = bad;
    f.api.on("POST", kTokens, 201, answer);
    auto r = f.cli.run({"app", "ai", "generate", "notes"});
    EXPECT_EQ(r.exitCode, 1) << r;
    // Comparing the whole message also proves that the refused token is not quoted in it.
    EXPECT_EQ(errText(r), "the service returned a malformed token (expected \"" + prefix +
                              "\" followed by letters, digits, '-' or '_'); nothing was written — revoke it with "
                              "`vandu app ai deactivate notes`\n");
    EXPECT_FALSE(f.cli.home().exists(".vandu/apps/notes/ai.json"));
    EXPECT_EQ(f.cli.home().read("apps/notes/public/index.html"), kPage);
    EXPECT_TRUE(f.cli.bin().calls("systemctl").empty());

    // A rotation answered with such a token keeps the old ai.json and page.
    f.cli.home().write(".vandu/apps/notes/ai.json", "{\"token\": \"old\"}\n", 0600);
    // The rotation needs an active token to work on, and tok-1 leads it to the route that answers
    // with the same malformed value.
    f.api.on("GET", kTokens, 200, nlohmann::json{{"tokens", {minted()}}});
    f.api.on("POST", kTokens + "/tok-1/regenerate", 200, answer);
    auto rot = f.cli.run({"app", "ai", "regenerate", "notes"});
    EXPECT_EQ(rot.exitCode, 1) << rot;
    EXPECT_EQ(errText(rot), "the service returned a malformed token (expected \"" + prefix +
                                "\" followed by letters, digits, '-' or '_'); nothing was written — rotate again with "
                                "`vandu app ai regenerate notes`\n");
    EXPECT_EQ(f.cli.home().read(".vandu/apps/notes/ai.json"), "{\"token\": \"old\"}\n");
    EXPECT_EQ(f.cli.home().read("apps/notes/public/index.html"), kPage);
  }
}

// ai.json is rewritten with its owner and mode kept, but never readable by others: looser bits go.
TEST(AppAi, AnExistingAiJsonIsTightenedNeverLoosened) {
  // The second mode is the first with everything but the owner's read and write bits cleared: 0644
  // & 0600 is 0600, while 0400 stays 0400 and does not gain write permission.
  const std::pair<mode_t, mode_t> modes[] = {{0644, 0600}, {0604, 0600}, {0660, 0600}, {0600, 0600}, {0400, 0400}};
  for (auto [before, after] : modes) {
    AiFixture f;
    f.cli.home().write(".vandu/apps/notes/ai.json", "{}\n", before);
    auto r = f.cli.run({"app", "ai", "generate", "notes"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(bench::fileMode(f.cli.home().path(".vandu/apps/notes/ai.json")), after) << std::oct << before;
    EXPECT_THAT(f.cli.home().read(".vandu/apps/notes/ai.json"), HasSubstr(token()));
  }
}

// By the time the page is edited the token is minted and stored, so a page that cannot take the
// tag brings a warning and not a failed run.
TEST(AppAi, PageWithoutHeadEndWarnsAndStillSucceeds) {
  AiFixture f;
  f.cli.home().write("apps/notes/public/index.html", "<p>bare</p>");
  auto r = f.cli.run({"app", "ai", "generate", "notes"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("Warning: meta tag injection failed: no </head> in " +
                               f.cli.home().path("apps/notes/public/index.html") +
                               " — meta tag must be injected manually\n"
                               "The token is minted and saved — re-run `vandu app ai generate` or inject by hand.\n"));
  EXPECT_TRUE(f.cli.home().exists(".vandu/apps/notes/ai.json"));
}

TEST(AppAi, DeactivateWithTwoActiveTokensNeedsAFlag) {
  AiFixture f;
  auto second = minted();
  second["id"] = "tok-2";
  f.api.on("GET", kTokens, 200, nlohmann::json{{"tokens", {minted(), second}}});
  f.api.on("DELETE", kTokens + "/*", 200, minted());
  auto r = f.cli.run({"app", "ai", "deactivate", "notes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "found 2 active tokens for notes; pass --id <token-id> or --all\n");
  // The command has to refuse before the first DELETE, not after revoking one of the two.
  EXPECT_EQ(f.api.count("DELETE", kTokens + "/*"), 0u);
  auto all = f.cli.run({"app", "ai", "deactivate", "notes", "--all"});
  ASSERT_EQ(all.exitCode, 0) << all;
  // The refused run sent none, so both requests come from --all.
  EXPECT_EQ(f.api.count("DELETE", kTokens + "/*"), 2u);
}

TEST(AppAi, ShowRevealPrintsTheFileExactly) {
  AiFixture f;
  f.api.on("GET", kTokens, 200, nlohmann::json{{"tokens", {minted()}}});
  std::string file = "{\n  \"token\": \"x\"\n}\n";
  f.cli.home().write(".vandu/apps/notes/ai.json", file, 0600);
  // With --reveal the file's bytes go to standard output unchanged. Without it a summary goes to
  // standard error, showing just the token's prefix.
  auto r = f.cli.run({"app", "ai", "show", "notes", "--reveal"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, file);
  auto meta = f.cli.run({"app", "ai", "show", "notes"});
  EXPECT_EQ(errText(meta), "notes  " + std::string(buildinfo::AppAiTokenPrefix) + "sec  status=active public=false rate=60/h\n");
}

TEST(AppAi, ListPrintsTheTable) {
  AiFixture f;
  auto t = minted();
  t["daily_spend_cents"] = 123;
  f.api.on("GET", kTokens, 200, nlohmann::json{{"tokens", {t}}});
  // Runs `status` with an app name, which must reach the service as the app_name query parameter.
  // The 123 cents set above appear as €1.23.
  auto r = f.cli.run({"app", "ai", "status", "notes"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(f.api.last("GET", kTokens).param("app_name"), "notes");
  EXPECT_EQ(r.out, "APP                  PREFIX        STATUS  PUBLIC SPEND TODAY     CREATED\n"
                   "notes                " + std::string(buildinfo::AppAiTokenPrefix) +
                       "sec      active  no     €1.23           2026-12-14T10:00:00Z\n");
}

TEST(AppAi, RegenerateRotatesTheActiveTokenAndNeverLosesTheNewOne) {
  AiFixture f;
  // The revoked token stands first in the list, so code that simply took the first entry would
  // rotate tok-0 and fail the count below.
  auto revoked = minted();
  revoked["id"] = "tok-0";
  revoked["revoked"] = true;
  auto active = minted();
  active["id"] = "tok-2";
  f.api.on("GET", kTokens, 200, nlohmann::json{{"tokens", {revoked, active}}});
  const std::string fresh = std::string(buildinfo::AppAiTokenPrefix) + "freshfresh456";
  auto rotated = minted();
  rotated["id"] = "tok-3";
  rotated["token"] = fresh;
  rotated["token_prefix"] = std::string(buildinfo::AppAiTokenPrefix) + "fre";
  f.api.on("POST", kTokens + "/tok-2/regenerate", 200, rotated);

  auto r = f.cli.run({"app", "ai", "regenerate", "notes"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The body is compared as raw text: the app name goes out empty, and the id in the path picks
  // the token.
  EXPECT_EQ(f.api.last("POST", kTokens + "/tok-2/regenerate").body, R"({"app_name":""})");
  EXPECT_EQ(f.api.count("POST", kTokens + "/tok-0/regenerate"), 0u);
  EXPECT_EQ(errText(r), "Rotated " + std::string(buildinfo::AppAiTokenPrefix) + "sec → " +
                            std::string(buildinfo::AppAiTokenPrefix) + "fre\n");
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(f.cli.home().read(".vandu/apps/notes/ai.json"), HasSubstr("\"token\": \"" + fresh + "\""));
  EXPECT_EQ(bench::fileMode(f.cli.home().path(".vandu/apps/notes/ai.json")), 0600u);
  EXPECT_THAT(f.cli.home().read("apps/notes/public/index.html"), HasSubstr("content=\"" + fresh + "\""));

  // An old tag whose value holds a ">" is removed whole, leaving no tail of it in the page.
  f.cli.home().write("apps/notes/public/index.html",
                     "<html><head>\n    <meta name=\"vandu-ai-token\" content=\"" + token() + ">tail\">\n  </head></html>");
  // The second rotation gets the same reply as the first, so the page must again end up with the
  // fresh token, in one tag and with its indentation unchanged.
  ASSERT_EQ(f.cli.run({"app", "ai", "regenerate", "notes"}).exitCode, 0);
  EXPECT_EQ(f.cli.home().read("apps/notes/public/index.html"),
            "<html><head>\n    <meta name=\"vandu-ai-token\" content=\"" + fresh + "\">\n  </head></html>");

  // ai.json cannot be written (its folder's parent is a file): the service has already revoked
  // the old token, so the new one is shown once on standard error before the error.
  AiFixture broken;
  broken.api.on("GET", kTokens, 200, nlohmann::json{{"tokens", {active}}});
  broken.api.on("POST", kTokens + "/tok-2/regenerate", 200, rotated);
  broken.cli.home().write(".vandu/apps", "not a folder");
  auto lost = broken.cli.run({"app", "ai", "regenerate", "notes"});
  EXPECT_EQ(lost.exitCode, 1) << lost;
  EXPECT_THAT(errText(lost), ::testing::StartsWith("New token for notes (save it now; it could not be written to "
                                                   "ai.json): " + fresh + "\nrotated but failed to persist: "));
  EXPECT_EQ(lost.out, "");
  auto& err = lost.err;
  // If the token were missing, both searches would return npos and agree, so this relies on the
  // StartsWith check above to prove that it is there.
  EXPECT_EQ(err.find(fresh), err.rfind(fresh));  // once

  // The name becomes a folder: one that is not an app name is refused before any request.
  auto bad = f.cli.run({"app", "ai", "regenerate", "../x"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(errText(bad),
            "invalid app name \"../x\" (lowercase letters, digits, hyphens; must start with a letter)\n");
  // The two are the successful rotations on this fixture; `broken` counts its own requests, and
  // the refused name added none.
  EXPECT_EQ(f.api.count("POST", kTokens + "/*/regenerate"), 2u);
}

// ---- diagnose ----------------------------------------------------------------------------------

struct DiagnoseCase {
  std::string name;
  // What the fake systemctl prints; "active" passes the first check and "inactive" fails it.
  std::string unitState;
  std::string journal;
  // A nonzero exit makes the journal check warn that journalctl is unavailable, instead of
  // reporting no matches.
  int journalExit;
  // Writes a valid ai.json for notes. Without one the proxy probe is skipped and the last check
  // warns.
  bool withApp;
  // In order: the unit, the library, the proxy, the journal and ai.json.
  std::vector<std::string> statuses;  // of the five checks
  std::string detail3;                // of the journal check
};

// Runs inside a private network, where nothing listens on 3081.
RunResult diagnose(const CliRunner& cli, std::vector<std::string> args) {
  args.insert(args.begin(), {"app", "ai", "diagnose"});
  return cli.run(args, [](bench::RunOptions& o) { o.sandbox = true; });
}

TEST(AppAiDiagnose, ChecksWithoutTheServer) {
  VANDU_REQUIRE_SANDBOX();
  // No dashboard server listens here: the library and proxy probes fail with a transport error
  // unless they are skipped.
  DiagnoseCase cases[] = {
      {"bare", "active", "", 0, false, {"pass", "fail", "skip", "pass", "warn"},
       "no matching error patterns in last 300 lines"},
      {"journal", "inactive", "a invalid_token\nb ok\nc ECONNREFUSED\nd Failed to load x\ne Cannot find module y\nf upstream_unreachable\n",
       0, true, {"fail", "fail", "fail", "warn", "pass"},
       "5 matches; last: d Failed to load x | e Cannot find module y | f upstream_unreachable"},
      {"no journal", "active", "", 1, false, {"pass", "fail", "skip", "warn", "warn"},
       "journalctl unavailable: exit status 1"},
  };
  for (const auto& c : cases) {
    FakeAPI api;
    CliRunner cli(api);
    cli.bin().add("systemctl", {.out = c.unitState + "\n"});
    cli.bin().add("journalctl", {.out = c.journal, .exitCode = c.journalExit});
    if (c.withApp) cli.home().write(".vandu/apps/notes/ai.json", "{\"token\":\"" + token() + "\",\"app\":\"notes\"}", 0600);
    auto r = diagnose(cli, {"--json"});
    auto doc = r.json();
    std::vector<std::string> statuses;
    for (const auto& check : doc["checks"]) statuses.push_back(check["status"]);
    EXPECT_EQ(statuses, c.statuses) << c.name;
    // In the "journal" case five of the six lines match, "b ok" being the exception, and the
    // detail quotes the last three of them.
    EXPECT_EQ(doc["checks"][3]["detail"], c.detail3) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name;  // the library check fails without a server
    EXPECT_THAT(r.err, HasSubstr("check(s) failed")) << c.name;
    if (!c.withApp) {
      EXPECT_EQ(doc["apps"], nlohmann::json::object()) << c.name;
    }
  }
}

TEST(AppAiDiagnose, ScopeAndAppInspection) {
  VANDU_REQUIRE_SANDBOX();
  FakeAPI api;
  CliRunner cli(api);
  cli.bin().add("systemctl", {.out = "active\n"});
  cli.bin().add("journalctl");
  // The empty "app" value makes this file present but not valid, which the JSON report below tells
  // apart.
  cli.home().write(".vandu/apps/other/ai.json", "{\"token\":\"" + token() + "\",\"app\":\"\"}");
  cli.home().write("apps/other/index.html", "<script src='vandu-ai.js'></script>");
  // The two pages refer to the library differently. The report is expected to name the one
  // directly in the app's folder, hence "local".
  cli.home().write("apps/other/public/index.html", "<script src=\"/_/lib/vandu-ai.js\"></script>");
  auto scoped = diagnose(cli, {"notes", "--json"}).json();
  EXPECT_EQ(scoped["checks"][4]["status"], "fail");
  EXPECT_EQ(scoped["checks"][4]["detail"], "no ai.json for app notes — run: vandu app ai generate notes");
  EXPECT_EQ(scoped["checks"][2]["status"], "fail");  // the proxy probe still targets `other`

  auto all = diagnose(cli, {});
  EXPECT_THAT(all.out, HasSubstr("\nApps\n  other — ai.json:missing, index.html:local\n"));
  EXPECT_THAT(all.out, HasSubstr("Summary: 3 pass, 0 warn, 2 fail\n"));
  auto doc = diagnose(cli, {"--json"}).json();
  EXPECT_EQ(doc["apps"]["other"], (nlohmann::json{{"ai_json_present", true},
                                                  {"ai_json_valid", false},
                                                  {"index_script_ref", "local"},
                                                  {"index_html_location", cli.home().path("apps/other/index.html")}}));
  // The library and proxy probes fail without a server; the unit, the journal and the ai.json
  // check make up the three passes.
  EXPECT_EQ(doc["summary"], (nlohmann::json{{"pass", 3}, {"fail", 2}, {"warn", 0}}));
}

}  // namespace
}  // namespace vandu::commands
