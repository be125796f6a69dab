// Every Caddyfile writer of this module over the owner files that are not the standard layout,
// judged by the real `caddy adapt`: the file still loads, every owner line stays in order, and
// each route the writer added is reachable at its own path; or the writer changed nothing and
// said why.
#include <fmt/format.h>

#include "caddy/caddy.hpp"
#include "caddy/caddy_adapt_check.hpp"
#include "caddy/caddy_reach.hpp"
#include "caddy/caddy_repair.hpp"
#include "support/bench.hpp"

namespace vandu::caddy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vandu::caddy::testing;

void writersExpectGood(const OwnerCaddyfile& owner, const std::string& out, const std::vector<std::string>& added) {
  // A byte-order mark stays first; the lines are compared without it.
  const std::string_view mark = "\xEF\xBB\xBF";
  const bool marked = owner.text.starts_with(mark);
  EXPECT_EQ(out.starts_with(mark), marked);
  std::string lost;
  EXPECT_TRUE(keepsOwnerLines(owner.text.substr(marked ? 3 : 0), out.substr(marked && out.starts_with(mark) ? 3 : 0), &lost))
      << "lost: " << lost << "\n" << out;
  EXPECT_TRUE(keepsLineBreaks(owner.text, out)) << "a line without its CR:\n" << out;
  // An owner's site outside the front is never touched.
  if (!owner.kept.empty()) {
    EXPECT_TRUE(base::contains(out, owner.kept)) << out;
  }
  auto [loads, json] = adaptCaddyfileText(out, owner.files);
  ASSERT_TRUE(loads) << json << "\n" << out;
  for (const std::string& path : added) {
    EXPECT_TRUE(routeReachable(json, path, owner.listen, owner.host)) << path << "\n" << json << "\n" << out;
  }
}

// Whether the adapted server listening on `listen` holds `text` anywhere in its routes.
bool writersServerHolds(const std::string& adapted, const std::string& listen, const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(adapted, nullptr, false);
  const nlohmann::json::json_pointer at("/apps/http/servers");
  if (j.is_discarded() || !j.contains(at)) return false;
  for (const auto& [name, server] : j.at(at).items()) {
    for (const auto& l : server.value("listen", nlohmann::json::array())) {
      if (l == listen && base::contains(server.dump(), text)) return true;
    }
  }
  return false;
}

TEST(CaddyfileWriters, EveryOwnerFileStaysLoadedWithItsLinesAndReachableRoutes) {
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  for (const OwnerCaddyfile& owner : ownerCaddyfiles()) {
    SCOPED_TRACE(owner.name);
    auto [loads, why] = adaptCaddyfileText(owner.text, owner.files);
    ASSERT_TRUE(loads) << why;
    // Caddy's reading of the file where it lives, as the writers read it before they edit.
    bench::TempDir dir("owner");
    writeFile(dir.path("Caddyfile"), owner.text);
    for (const auto& [name, content] : owner.files) writeFile(dir.path(name), content);
    const CaddyFront front = readCaddyFront(dir.path("Caddyfile"), owner.text, {"/gateway", std::string(kVanduchatPath), "/"});

    // The web-chat route (setup chat, magic-fix on custom files).
    const VanduchatPatch chat = patchCaddyfileText(owner.text, kWebChatPort, &front);
    if (!owner.noFront.empty()) {
      EXPECT_EQ(chat.Step.Status, "error");
      EXPECT_THAT(chat.Step.Detail, HasSubstr(owner.noFront));
      EXPECT_THAT(chat.Step.Detail, HasSubstr(owner.remedy));
      EXPECT_EQ(chat.Content, owner.text);
    } else if (owner.hasPlace) {
      EXPECT_EQ(chat.Step.Status, "fixed") << chat.Step.Detail;
      writersExpectGood(owner, chat.Content, {"/vanduchat*"});
    } else {
      EXPECT_EQ(chat.Step.Status, "error");
      EXPECT_THAT(chat.Step.Detail, HasSubstr("(" + owner.why + ")"));
      EXPECT_EQ(chat.Content, owner.text);
    }

    // Magic-fix's repair: the gateway route, admin off, the web-chat route.
    const CaddyfileRepairPlan plan = planCaddyfileRepair(owner.text, {3000, true, {}, false, &front});
    std::vector<std::string> added;
    if (base::contains(plan.Message, "added /gateway route")) added.push_back("/gateway");
    if (base::contains(plan.Message, "added /vanduchat route") || base::contains(plan.Message, "Added vanduchat route")) {
      added.push_back("/vanduchat*");
    }
    if (!owner.noFront.empty()) {
      EXPECT_TRUE(plan.NotAdded);
      EXPECT_THAT(plan.Message, HasSubstr(owner.noFront)) << plan.Message;
      EXPECT_THAT(plan.Message, HasSubstr(owner.remedy)) << plan.Message;
      EXPECT_THAT(plan.Message, Not(HasSubstr("OK"))) << plan.Message;
    } else if (!owner.hasPlace) {
      // Never "OK": the routes that had no place are named with the reason.
      EXPECT_TRUE(plan.NotAdded);
      EXPECT_THAT(plan.Message, HasSubstr("Could not add /gateway route and vanduchat route to Caddyfile: " +
                                          owner.repairedWhy + " — write "))
          << plan.Message;
      EXPECT_THAT(plan.Message, Not(HasSubstr("OK"))) << plan.Message;
    } else {
      EXPECT_FALSE(plan.NotAdded) << plan.Message;
      EXPECT_FALSE(added.empty()) << plan.Message;
    }
    writersExpectGood(owner, plan.Content, added);

    // Magic-fix's repair of the system Caddyfile: the web-chat route alone, or the patcher's reason.
    const CaddyfileRepairPlan system = planCaddyfileRepair(owner.text, {3000, true, {}, true, &front});
    if (owner.hasPlace && owner.noFront.empty()) {
      EXPECT_EQ(system.Message, "Added vanduchat route to system Caddyfile");
      EXPECT_EQ(system.Content, chat.Content) << "the web-chat route alone, as setup chat adds it";
    } else {
      EXPECT_TRUE(system.NotAdded);
      EXPECT_EQ(system.Message, chat.Step.Detail);
      EXPECT_EQ(system.Content, owner.text);
    }

    // The trusted proxies of the dashboard route (magic-fix, the update heal, setup instance) go
    // only into the front site's own dashboard proxy.
    const TrustedProxiesEdit proxies = setDashboardTrustedProxies(owner.text, {"10.0.0.7"}, &front);
    if (proxies.Changed) {
      EXPECT_THAT(proxies.Content, HasSubstr("trusted_proxies 10.0.0.7" + std::string(lineBreakOf(owner.text))));
      if (!owner.kept.empty()) {
        EXPECT_THAT(proxies.Content, HasSubstr(owner.kept));
      }
      auto [loads, json] = adaptCaddyfileText(proxies.Content, owner.files);
      ASSERT_TRUE(loads) << json;
      EXPECT_TRUE(writersServerHolds(json, owner.listen, "10.0.0.7")) << json;
      if (owner.listen == ":3080") {
        // The front's own dashboard route: the one a request for http://127.0.0.1:3080/ reaches.
        const FrontReach reach = followFrontRequest(json, "/");
        EXPECT_EQ(reach.trustedProxies, std::vector<std::string>{"10.0.0.7"}) << json;
      }
    }
    if (base::contains(owner.text, "@notes_bot")) {
      // The owner's own blocks of the crawler pair's name are never rewritten.
      EXPECT_THAT(plan.Content, Not(HasSubstr("dashboard-preview.sock")));
    }
    // A second run changes nothing.
    EXPECT_FALSE(planCaddyfileRepair(plan.Content, {3000, true, {}, false, &front}).Changed);
  }
}

// Each change of the file a writer gives as the remedy, made by the owner as given: the same
// writer then adds its route, Caddy loads the file, the route answers for Host 127.0.0.1:3080 and
// localhost:3080, the owner's lines stay, and a second run has nothing left to add.
TEST(CaddyfileWriters, EachGivenRemedyMadeLetsTheSameWriterAddARouteThatAnswersBothHosts) {
  bench::CaddyHome caddyHome;
  for (const OwnerCaddyfile& owner : ownerCaddyfiles()) {
    if (owner.applied.first.empty()) continue;
    SCOPED_TRACE(owner.name);
    const std::size_t at = owner.text.find(owner.applied.first);
    ASSERT_NE(at, std::string::npos);
    std::string mended = owner.text;
    mended.replace(at, owner.applied.first.size(), owner.applied.second);
    bench::TempDir dir("mended");
    writeFile(dir.path("Caddyfile"), mended);
    const CaddyFront front = readCaddyFront(dir.path("Caddyfile"), mended, {std::string(kVanduchatPath)});
    const VanduchatPatch chat = patchCaddyfileText(mended, kWebChatPort, &front);
    ASSERT_EQ(chat.Step.Status, "fixed") << chat.Step.Detail;
    std::string lost;
    EXPECT_TRUE(keepsOwnerLines(mended, chat.Content, &lost)) << "lost: " << lost;
    auto [loads, json] = adaptCaddyfileText(chat.Content, owner.files);
    ASSERT_TRUE(loads) << json;
    for (const char* host : {"127.0.0.1", "localhost"}) {
      EXPECT_TRUE(routeReachable(json, "/vanduchat*", ":3080", host)) << host << "\n" << chat.Content;
    }
    const CaddyFront again = readCaddyFront(dir.path("Caddyfile"), chat.Content, {std::string(kVanduchatPath)});
    EXPECT_EQ(patchCaddyfileText(chat.Content, kWebChatPort, &again).Step.Status, "skip");
  }
}

// Routes that Caddy already serves on the front from their upstreams, through a site the file
// imports, are neither added nor reported missing: nothing "could not add" a route that answers.
TEST(CaddyfileWriters, RoutesThatAnswerThroughAnImportAreNeitherAddedNorMissing) {
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  bench::TempDir dir("owner");
  const std::string text = "import front.caddy\n";
  writeFile(dir.path("Caddyfile"), text);
  writeFile(dir.path("front.caddy"),
            ":3080 {\n\thandle_path /gateway {\n\t\treverse_proxy 127.0.0.1:3000\n\t}\n"
            "\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000\n\t}\n"
            "\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n");
  const CaddyFront front = readCaddyFront(dir.path("Caddyfile"), text, {"/gateway", std::string(kVanduchatPath), "/"});
  ASSERT_TRUE(front.known);

  const VanduchatPatch chat = patchCaddyfileText(text, kWebChatPort, &front);
  EXPECT_EQ(chat.Step.Status, "skip") << chat.Step.Detail;
  EXPECT_EQ(chat.Step.Detail, "vanduchat route already present");
  for (const bool system : {false, true}) {
    SCOPED_TRACE(system ? "the system file" : "a user file");
    const CaddyfileRepairPlan plan = planCaddyfileRepair(text, {3000, true, {}, system, &front});
    EXPECT_FALSE(plan.NotAdded) << plan.Message;
    EXPECT_THAT(plan.Message, Not(HasSubstr("Could not add"))) << plan.Message;
    EXPECT_THAT(plan.Message, Not(HasSubstr("added /"))) << plan.Message;
    EXPECT_THAT(plan.Message, Not(HasSubstr("Added vanduchat"))) << plan.Message;
    EXPECT_THAT(plan.Content, Not(HasSubstr("/gateway"))) << plan.Content;
  }
}

// On a file of CRLF lines the heals of the update and the trusted-proxy edit (a second one too)
// write CRLF lines, one CR each, and leave every owner's line as it was.
TEST(CaddyfileWriters, CrlfLinesStayCrlf) {
  const std::string gate = "\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /api/auth/verify\n\t\t\tcopy_headers Cookie\n\t\t}\n";
  const std::string gateBraceOnly = "\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /api/auth/verify\n\t\t}\n";
  const std::string owner = crlf(":3080 {\n\t@notes path /apps/notes /apps/notes/*\n\thandle @notes {\n" + gate +
                                 "\t\treverse_proxy 127.0.0.1:3085\n\t}\n\t@shop path /apps/shop /apps/shop/*\n\thandle @shop {\n" +
                                 gateBraceOnly + "\t\treverse_proxy 127.0.0.1:3086\n\t}\n\thandle {\n\t\treverse_proxy "
                                 "127.0.0.1:3081\n\t}\n\treverse_proxy /api/* 127.0.0.1:3081\n}\n");
  const ForwardAuthBackfill uri = backfillForwardAuthReturn(owner);
  EXPECT_EQ(uri.Count, 2);
  const TrustedProxiesEdit proxies = setDashboardTrustedProxies(uri.Content, {"10.0.0.7"});
  EXPECT_TRUE(proxies.Changed);
  const BotBypassBackfill pairs = backfillAppsBotBypass(proxies.Content);
  EXPECT_EQ(pairs.Count, 2);
  // A second trusted-proxy write, with other entries, replaces the line it wrote.
  const TrustedProxiesEdit again = setDashboardTrustedProxies(pairs.Content, {"10.9.9.9"});
  EXPECT_TRUE(again.Changed);
  // Every owner's line stays, CR and all, but the dashboard proxies the trusted proxies rewrite.
  std::string kept = owner;
  for (std::size_t at = kept.find("reverse_proxy 127.0.0.1:3081\r\n"); at != std::string::npos;
       at = kept.find("reverse_proxy 127.0.0.1:3081\r\n")) {
    const std::size_t line = kept.rfind('\n', at) + 1;
    kept.erase(line, at - line + std::string_view("reverse_proxy 127.0.0.1:3081\r\n").size());
  }
  for (const std::string* out : {&uri.Content, &proxies.Content, &pairs.Content, &again.Content}) {
    EXPECT_TRUE(keepsLineBreaks(owner, *out)) << *out;
    std::string lost;
    EXPECT_TRUE(keepsOwnerLines(out == &uri.Content ? owner : kept, *out, &lost)) << lost << "\n" << *out;
  }
  EXPECT_THAT(pairs.Content, HasSubstr("\r\n\t\t\theader_up X-Forwarded-Uri {http.request.orig_uri}\r\n"));
  EXPECT_THAT(pairs.Content, HasSubstr("\t\treverse_proxy 127.0.0.1:3081 {\r\n\t\t\ttrusted_proxies 10.0.0.7\r\n"));
  EXPECT_THAT(again.Content, HasSubstr("\t\treverse_proxy 127.0.0.1:3081 {\r\n\t\t\ttrusted_proxies 10.9.9.9\r\n"));
  // A second pass changes nothing.
  EXPECT_EQ(backfillForwardAuthReturn(pairs.Content).Count, 0);
  EXPECT_FALSE(setDashboardTrustedProxies(pairs.Content, {"10.0.0.7"}).Changed);
  EXPECT_EQ(backfillAppsBotBypass(pairs.Content).Count, 0);
}

// The renewal rewrites only pairs in a form vandu wrote, in the site that holds the app's route.
TEST(CaddyfileWriters, TheCrawlerPairRenewalTouchesOnlyVandusOwnPairs) {
  const std::string gated =
      "\t@notes path /apps/notes /apps/notes/*\n\thandle @notes {\n\t\turi strip_prefix /apps/notes\n"
      "\t\treverse_proxy 127.0.0.1:3105\n\t}\n";
  const std::string crawlers =
      "(?i)twitterbot|facebookexternalhit|linkedinbot|slackbot|discordbot|whatsapp|telegrambot|skypeuripreview|"
      "googlebot|bingbot|duckduckbot|pinterest";
  const std::string earlier = fmt::format(
      "\t@notes_bot {{\n\t\tmethod GET HEAD\n\t\tpath /apps/notes /apps/notes/*\n\t\tnot path /apps/notes/api "
      "/apps/notes/api/*\n\t\theader_regexp User-Agent {}\n\t}}\n\thandle @notes_bot {{\n\t\trewrite * /_/preview{{uri}}\n"
      "\t\treverse_proxy 127.0.0.1:3081\n\t}}\n",
      crawlers);
  std::string edited = earlier;
  edited.replace(edited.find("\t\trewrite * /_/preview{uri}\n\t\treverse_proxy 127.0.0.1:3081\n"),
                 std::string("\t\trewrite * /_/preview{uri}\n\t\treverse_proxy 127.0.0.1:3081\n").size(), "\t\trespond 403\n");
  // The same words as vandu's matcher, two of its lines joined into one: the owner's.
  std::string relined = earlier;
  relined.replace(relined.find("\n\t\tpath /apps/notes /apps/notes/*"), 3, " ");
  const std::string tail = "\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";
  struct Case {
    const char* name;
    std::string text;
    bool renewed;
    std::string after{};  // the whole renewed text, where the test pins it
  };
  const Case cases[] = {
      {"an earlier form of vandu's pair", ":3080 {\n" + earlier + gated + tail, true},
      {"the owner changed the handle to answer 403", ":3080 {\n" + edited + gated + tail, false},
      {"the owner's own deny block", ":3080 {\n\t@notes_bot header_regexp User-Agent (?i)bot\n\thandle @notes_bot {\n"
                                     "\t\trespond 403\n\t}\n" + gated + tail, false},
      {"vandu's earlier pair, but in another site", ":4000 {\n" + earlier + "}\n:3080 {\n" + gated + tail, false},
      {"the owner's copy of the pair with its words on other lines", ":3080 {\n" + relined + gated + tail, false},
      {"the app's own pair is renewed, one of its name in a later site stays",
       ":3080 {\n" + earlier + gated + tail + ":4000 {\n" + earlier + "}\n", true,
       ":3080 {\n" + linkPreviewBlock("notes", "\t") + gated + tail + ":4000 {\n" + earlier + "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BotBypassBackfill renewal = renewAppsBotBypass(c.text);
    EXPECT_EQ(renewal.Count, c.renewed ? 1 : 0);
    if (!c.renewed) {
      EXPECT_EQ(renewal.Content, c.text) << "byte for byte";
      continue;
    }
    EXPECT_THAT(renewal.Content, HasSubstr(linkPreviewBlock("notes", "\t") + gated));
    if (!c.after.empty()) {
      EXPECT_EQ(renewal.Content, c.after);
    }
    auto [loads, json] = adaptCaddyfileText(renewal.Content);
    EXPECT_TRUE(loads) << json;
  }
}

}  // namespace
}  // namespace vandu::caddy
