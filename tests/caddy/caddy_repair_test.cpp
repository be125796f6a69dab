// The Caddyfile base repair over a fixture per rule (missing, standard, each custom kind, the
// system file), the back-fills, and the Caddy unit check. Every file the repair writes must pass
// the real `caddy validate`.
#include "caddy/caddy_repair.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "caddy/caddy.hpp"
#include "host/repair_tools.hpp"
#include "host/host_bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::caddy {

using host::backupFile;
using host::kBackupsKept;
namespace {

using namespace vandu::host::testing;
using ::testing::HasSubstr;

// Compared byte for byte with repaired files, so its four-space indents and line order are part of
// the expectation. The gateway port is 3000 while the repair is called with 3002; that difference
// shows whether the repair leaves an existing port alone.
constexpr const char* kStandard =
    "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3000 {\n"
    "            header_up X-Forwarded-Proto https\n        }\n    }\n    handle {\n"
    "        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n        }\n    }\n}\n";

// Expected text of a newly created file with the plugin installed, hence gateway port 3002. Its
// route is written `/vanduchat`, without the `*` that the route added to an existing file carries
// in kChatRoute.
constexpr const char* kStandardWithChat =
    "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3002 {\n"
    "            header_up X-Forwarded-Proto https\n        }\n    }\n    handle_path /vanduchat {\n"
    "        reverse_proxy 127.0.0.1:42000 {\n            header_up X-Forwarded-Proto https\n        }\n    }\n"
    "    handle {\n        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n        }\n"
    "    }\n}\n";

// Ends with an empty line, which separates the added route from the catch-all `handle {` it is put
// in front of.
constexpr const char* kChatRoute =
    "    handle_path /vanduchat* {\n        reverse_proxy 127.0.0.1:42000 {\n"
    "            header_up X-Forwarded-Proto https\n        }\n    }\n\n";

// Indented with tabs, unlike kStandard, so added blocks have to follow the file's own indent. The
// named matcher and the forward_auth gate make it a custom file.
constexpr const char* kAppRoute =
    "{\n\tadmin off\n}\n:3080 {\n\t@notes path /apps/notes /apps/notes/*\n\thandle @notes {\n"
    "\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /api/auth/verify\n\t\t\tcopy_headers Cookie\n\t\t}\n"
    "\t\turi strip_prefix /apps/notes\n\t\treverse_proxy 127.0.0.1:3105\n\t}\n\thandle_path /gateway {\n"
    "\t\treverse_proxy 127.0.0.1:3000\n\t}\n\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";

// Cuts a fixed number of characters without looking at them, so it fits only a text that starts
// with the four-space admin block. kAppRoute opens with a tab-indented block, three characters
// shorter, and would lose part of its site line.
std::string withoutAdmin(std::string s) { return s.substr(std::string("{\n    admin off\n}\n").size()); }

// Counts files in the same folder whose names begin with the file's own name plus ".backup."; the
// file itself is not counted. The folder must exist, since directory_iterator throws otherwise.
int backupsBeside(const std::string& path) {
  namespace fs = std::filesystem;
  int n = 0;
  std::string prefix = fs::path(path).filename().string() + ".backup.";
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

// ---- fixCaddyfile ---------------------------------------------------------------------------------

struct FixCase {
  const char* name;
  // Nothing means that the home folder has no Caddyfile.
  std::optional<std::string> user;    // ~/Caddyfile
  std::optional<std::string> system;  // /etc/caddy/Caddyfile
  // True puts the plugin's index.ts into the home folder, which is how the repair learns that the
  // web-chat route is needed.
  bool plugin;
  bool changed;
  const char* message;
  std::optional<std::string> result;  // the exact file afterwards; nothing: checked by parts
  std::vector<std::string> holds;     // texts the file must hold afterwards
  // Copies after the first run. The table holds to one rule: changing an existing file leaves one
  // copy, while creating a file or leaving it alone leaves none.
  int backups;
  const char* secondMessage;  // a second run changes nothing
};

// Each row goes through detection, a first repair and a second one, and the resulting text is then
// validated. The second run is what proves the repair settles: it must neither edit the file nor
// add a backup.
TEST(FixCaddyfile, EveryKindOfFile) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  // The added /gateway route takes the port passed in, 3002, and sets the proto header. The
  // existing bare proxy line to 3081 stays as it was written, without a header block.
  const std::string gatewayAndAdminFixed =
      "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3002 {\n"
      "            header_up X-Forwarded-Proto https\n        }\n    }\n    handle {\n"
      "        reverse_proxy 127.0.0.1:3081\n    }\n}\n";
  std::string stdWithRoute = kStandard;
  // The search text includes the space and brace after `handle`, so it skips `handle_path
  // /gateway` and finds the catch-all. The gateway port in this expectation stays 3000.
  stdWithRoute.insert(stdWithRoute.find("    handle {"), kChatRoute);
  std::string withPreview = kAppRoute;
  // The preview pair belongs directly above the app's own matcher, which is the position the
  // repair is expected to choose.
  withPreview.insert(withPreview.find("\t@notes path"), linkPreviewBlock("notes", "\t"));
  // The pair an earlier release wrote: crawlers straight to the app's port.
  std::string oldPairApp = kAppRoute;
  // Differs from withPreview only in the pair's content, so the row using it shows a replacement
  // in place, with nothing of the old pair left over.
  oldPairApp.insert(oldPairApp.find("\t@notes path"),
                    "\t@notes_bot {\n\t    path /apps/notes /apps/notes/*\n\t    header_regexp User-Agent (?i)twitterbot|"
                    "facebookexternalhit|linkedinbot|slackbot|discordbot|whatsapp|telegrambot|skypeuripreview|googlebot|"
                    "bingbot|duckduckbot|pinterest\n"
                    "\t}\n\thandle @notes_bot {\n\t    uri strip_prefix /apps/notes\n\t    reverse_proxy 127.0.0.1:3105\n\t}\n");
  std::string appRouteWithChat = kAppRoute;
  // The tab-indented `handle {` is the catch-all; `handle @notes {` does not match because the
  // matcher name stands before the brace.
  appRouteWithChat.insert(appRouteWithChat.find("\thandle {"),
                          "\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000 {\n"
                          "\t\t\theader_up X-Forwarded-Proto https\n\t\t}\n\t}\n\n");

  // Standard files get their gaps filled: admin block, gateway route and, with the plugin, the
  // web-chat route. Custom files get less: those without `admin off` here do not gain it, and the
  // web-chat route is added only when the plugin is installed and the route is absent. In the
  // first row, replace swaps the four characters "3000" for "3002".
  const FixCase cases[] = {
      {"missing: standard file to the gateway port given", std::nullopt, std::nullopt, false, true,
       "Caddyfile was missing — created standard config",
       std::string(kStandard).replace(std::string(kStandard).find("3000"), 4, "3002"), {}, 0, "Caddyfile OK"},
      {"missing with the web-chat plugin", std::nullopt, std::nullopt, true, true,
       "Caddyfile was missing — created standard config", std::string(kStandardWithChat), {}, 0, "Caddyfile OK"},
      {"standard and complete", std::string(kStandard), std::nullopt, false, false, "Caddyfile OK",
       std::string(kStandard), {}, 0, "Caddyfile OK"},
      {"standard without admin off", withoutAdmin(kStandard), std::nullopt, false, true,
       "Caddyfile fixed (added admin off block)", std::string(kStandard), {}, 1, "Caddyfile OK"},
      {"standard without gateway route and admin off",
       ":3080 {\n    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n", std::nullopt, false, true,
       "Caddyfile fixed (added /gateway route, added admin off block)", gatewayAndAdminFixed, {}, 1, "Caddyfile OK"},
      {"standard, plugin installed, no web-chat route", std::string(kStandard), std::nullopt, true, true,
       "Caddyfile fixed (added /vanduchat route)", stdWithRoute, {}, 1, "Caddyfile OK"},
      {"base paths written with * and /* stay standard",
       "{\n\tadmin off\n}\n:3080 {\n\thandle_path /gateway/* {\n\t\treverse_proxy 127.0.0.1:3000\n\t}\n"
       "\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000\n\t}\n\thandle {\n"
       "\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n",
       std::nullopt, true, false, "Caddyfile OK", std::nullopt, {}, 0, "Caddyfile OK"},
      {"custom (app route without a crawler pair), no plugin: left alone", std::string(kAppRoute), std::nullopt,
       false, false, "Caddyfile OK (custom config preserved)", std::string(kAppRoute), {}, 0,
       "Caddyfile OK (custom config preserved)"},
      {"custom (app route without a crawler pair), plugin: only the web-chat route", std::string(kAppRoute),
       std::nullopt, true, true, "Added vanduchat route to custom Caddyfile", appRouteWithChat, {}, 1,
       "Caddyfile OK (custom config, vanduchat route present)"},
      {"custom (app route with an older crawler pair): the pair renewed", oldPairApp, std::nullopt, false, true,
       "Caddyfile fixed (healed link-preview routes of 1 app(s): notes)", withPreview, {}, 1,
       "Caddyfile OK (custom config preserved)"},
      {"custom (other handle path), route present",
       ":3080 {\n\thandle_path /docs/* {\n\t\troot * /srv\n\t\tfile_server\n\t}\n\thandle_path /vanduchat* {\n"
       "\t\treverse_proxy 127.0.0.1:42000\n\t}\n\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n",
       std::nullopt, true, false, "Caddyfile OK (custom config, vanduchat route present)", std::nullopt, {}, 0,
       "Caddyfile OK (custom config, vanduchat route present)"},
      {"custom (handle with a path)", ":3080 {\n\thandle /api/* {\n\t\treverse_proxy 127.0.0.1:9000\n\t}\n}\n",
       std::nullopt, false, false, "Caddyfile OK (custom config preserved)", std::nullopt, {}, 0,
       "Caddyfile OK (custom config preserved)"},
      {"custom (handle with a named matcher)",
       ":3080 {\n\t@m host a.test\n\thandle @m {\n\t\trespond ok\n\t}\n\thandle {\n\t\trespond no\n\t}\n}\n",
       std::nullopt, true, true, "Added vanduchat route to custom Caddyfile", std::nullopt,
       {"\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000 {\n"}, 1,
       "Caddyfile OK (custom config, vanduchat route present)"},
      {"custom (route block)", ":3080 {\n\troute {\n\t\trespond ok\n\t}\n}\n", std::nullopt, false, false,
       "Caddyfile OK (custom config preserved)", std::nullopt, {}, 0, "Caddyfile OK (custom config preserved)"},
      {"system file, no plugin", std::nullopt, std::string(kStandard), false, false,
       "Caddyfile OK (system, no vanduchat needed)", std::string(kStandard), {}, 0,
       "Caddyfile OK (system, no vanduchat needed)"},
      {"system file, plugin", std::nullopt, std::string(kStandard), true, true,
       "Added vanduchat route to system Caddyfile", stdWithRoute, {}, 1,
       "Caddyfile OK (system, vanduchat route present)"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Only the presence of this file varies between rows; its one-line content is a placeholder
    // module.
    if (c.plugin) home.write(".openclaw/extensions/vanduchat/index.ts", "export {}\n");
    if (c.user) home.write("Caddyfile", *c.user);

    // Inside the private /etc/caddy: find the file as the repair's caller does, repair it twice,
    // and hand back the outcome.
    std::string got = inPrivateEtcCaddy(c.system, [&] {
      // The path comes from detection rather than from the test, so a row also covers the choice
      // between the home file and the system file. With neither present, detection still yields a
      // "user" path, and the repair creates the file there.
      CaddyfileLocation loc = detectCaddyfile(home.path());
      CaddyfileFix first = fixCaddyfile(loc.Path, home.path(), 3002);
      // The content and the number of backups must be read before the second run; otherwise there
      // would be nothing to compare that run with.
      std::string content = readFile(loc.Path);
      int backups = backupsBeside(loc.Path);
      CaddyfileFix second = fixCaddyfile(loc.Path, home.path(), 3002);
      bool untouched = readFile(loc.Path) == content && backupsBeside(loc.Path) == backups;
      // The callback's result travels as one string, so the findings are packed as JSON and
      // unpacked again by the checks outside.
      return nlohmann::json{{"kind", loc.Kind},         {"changed", first.Changed}, {"message", first.Message},
                            {"content", content},       {"backups", backups},       {"second", second.Message},
                            {"secondChanged", second.Changed}, {"untouched", untouched}}
          .dump();
    });
    auto r = nlohmann::json::parse(got);
    EXPECT_EQ(r["kind"], c.system ? "system" : "user");
    EXPECT_EQ(r["changed"], c.changed);
    EXPECT_EQ(r["message"], c.message);
    std::string content = r["content"];
    // Rows without an exact result rely on the message, the backup count, the listed parts and
    // validation.
    if (c.result) {
      EXPECT_EQ(content, *c.result);
    }
    for (const auto& part : c.holds) EXPECT_THAT(content, HasSubstr(part));
    EXPECT_EQ(r["backups"], c.backups);
    EXPECT_EQ(r["second"], c.secondMessage);
    EXPECT_EQ(r["secondChanged"], false);
    EXPECT_EQ(r["untouched"], true);
    // Files that the repair left alone are validated too, so a fixture with broken syntax would
    // show up here and not pass as a preserved custom config.
    auto [valid, out] = caddyValidate(content);
    EXPECT_TRUE(valid) << out << "\n" << content;
  }
}

// An unreadable path must not be taken for a missing one, because a missing file leads to writing
// a new standard config. Failed is separate from Changed so that a caller can tell this case from
// a file that needed no repair.
TEST(FixCaddyfile, NeverOverwritesAFileItCannotRead) {
  HostEnv env;
  makeDirs(env.path("Caddyfile"));  // a folder stands where the file should be
  // The file inside shows afterwards that the folder was neither removed nor replaced.
  writeFile(env.path("Caddyfile/keep"), "x");
  CaddyfileFix fix = fixCaddyfile(env.path("Caddyfile"), env.home(), 3000);
  EXPECT_FALSE(fix.Changed);
  EXPECT_TRUE(fix.Failed) << "a file that was not read is no file repaired";
  EXPECT_EQ(fix.Message, "Caddyfile not readable: is a directory");
  EXPECT_EQ(readFile(env.path("Caddyfile/keep")), "x");
}

// Most rows are bare fragments, not complete Caddyfiles, so the function has to judge by the text
// of the lines and cannot depend on a valid file.
TEST(IsCustomCaddyfile, Rules) {
  struct Case {
    const char* text;
    bool custom;
  };
  const Case cases[] = {
      {kStandard, false},
      {kStandardWithChat, false},
      {"handle_path /vanduchat/* {\n}\nhandle_path /gateway{\n}", false},
      {"  @api path /api/*", true},
      {"handle_path /docs {", true},
      {"handle_path /gateway/x {", true},
      {"handle /x {", true},
      {"handle @m {", true},
      {"route {\n}", true},
      {"x {\n forward_auth a {\n }\n}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isCustomCaddyfile(c.text), c.custom) << c.text;
}

// ---- Back-fills -------------------------------------------------------------------------------------

std::string inSite(const std::string& body) { return "{\n\tadmin off\n}\n:3080 {\n" + body + "}\n"; }

// Builds the gated route of one app; for ("notes", 3105) it gives the same lines as the app
// section of kAppRoute. The indent applies to the outer lines and one more tab to each level
// inside, so with a four-space indent the body mixes spaces and tabs.
std::string appRoute(const std::string& name, int port, const std::string& indent = "\t") {
  return indent + "@" + name + " path /apps/" + name + " /apps/" + name + "/*\n" + indent + "handle @" + name +
         " {\n" + indent + "\tforward_auth 127.0.0.1:3081 {\n" + indent + "\t\turi /api/auth/verify\n" + indent +
         "\t\tcopy_headers Cookie\n" + indent + "\t}\n" + indent + "\turi strip_prefix /apps/" + name + "\n" +
         indent + "\treverse_proxy 127.0.0.1:" + std::to_string(port) + "\n" + indent + "}\n";
}

// The pair that older releases wrote: every request of a crawler, any method and path, went
// straight to the app's port.
std::string oldBypass(const std::string& name, int port, const std::string& I = "\t") {
  // The lines inside the blocks are indented by four more spaces, not by a tab. There is no
  // `method` line, and the handle names the app's port, which are the two marks that set it apart
  // from the current pair.
  return I + "@" + name + "_bot {\n" + I + "    path /apps/" + name + " /apps/" + name + "/*\n" + I +
         "    header_regexp User-Agent (?i)twitterbot|facebookexternalhit|linkedinbot|slackbot|discordbot|whatsapp|"
         "telegrambot|skypeuripreview|googlebot|bingbot|duckduckbot|pinterest\n" +
         I + "}\n" + I + "handle @" + name + "_bot {\n" + I + "    uri strip_prefix /apps/" + name + "\n" + I +
         "    reverse_proxy 127.0.0.1:" + std::to_string(port) + "\n" + I + "}\n";
}

// Conditions in one named matcher must hold together, so only GET or HEAD requests by a listed
// crawler reach the preview socket. The negated pattern leaves out api segments at any depth:
// `/apps/notes/v1/api/x` is excluded, while `/apps/notes/apiary` is not, because `api` must be
// followed by a slash or the end. Excluded requests do not match this handle and go on to the
// app's own route.
TEST(LinkPreviewBlock, PagesOnlyThroughTheDashboard) {
  EXPECT_EQ(linkPreviewBlock("notes", "\t"),
            "\t@notes_bot {\n"
            "\t    method GET HEAD\n"
            "\t    path /apps/notes /apps/notes/*\n"
            "\t    not path_regexp (?i)^/apps/notes/(.*/)?api(/|$)\n"
            "\t    header_regexp User-Agent (?i)twitterbot|facebookexternalhit|linkedinbot|slackbot|discordbot|whatsapp|"
            "telegrambot|skypeuripreview|googlebot|bingbot|duckduckbot|pinterest\n"
            "\t}\n"
            "\thandle @notes_bot {\n"
            "\t    reverse_proxy unix/{$HOME}/.vandu/run/dashboard-preview.sock\n"
            "\t}\n");
}

// The back-fill must place one current pair above each app's matcher, drop older pairs wherever
// they stand, and leave the remaining text byte for byte as it was.
TEST(BackfillAppsBotBypass, PutsTheCurrentPairAboveEachAppOnce) {
  struct Case {
    const char* name;
    std::string body;
    // Body expected inside the site block; an empty text means that the content must come back
    // unchanged.
    std::string want;
    // Apps whose pair was added or replaced, in file order. The expected Count is the length of
    // this list, so an app with a current pair must not appear.
    std::vector<std::string> names;
  };
  const auto pair = [](const std::string& n, const std::string& indent = "\t") { return linkPreviewBlock(n, indent); };
  // An app is recognised by a matcher named after it: `@gate` over `/apps/notes` is left alone. In
  // the row with "app" and "app2", the first app has no pair and gains one, while the second has
  // its old pair replaced, so both names are reported and neither block ends up under the other
  // app.
  const Case cases[] = {
      {"two apps in file order", appRoute("notes", 3105) + appRoute("my-shop", 3106),
       pair("notes") + appRoute("notes", 3105) + pair("my-shop") + appRoute("my-shop", 3106), {"notes", "my-shop"}},
      {"matcher name differs from the app", "\t@gate path /apps/notes /apps/notes/*\n\thandle @gate {\n"
                                            "\t\treverse_proxy 127.0.0.1:1\n\t}\n",
       "", {}},
      {"current pair there already", pair("notes") + appRoute("notes", 3105), "", {}},
      {"older pair sending crawlers to the app is replaced", oldBypass("notes", 3105) + appRoute("notes", 3105),
       pair("notes") + appRoute("notes", 3105), {"notes"}},
      // "@app" is no prefix of "@app2": each app keeps to its own blocks, and the old pair of
      // app2 (pointing at app2's port) is not taken for app's.
      {"a name that begins another", appRoute("app", 3201) + oldBypass("app2", 3202) + appRoute("app2", 3202),
       pair("app") + appRoute("app", 3201) + pair("app2") + appRoute("app2", 3202), {"app", "app2"}},
      {"an older pair elsewhere in the file moves to its app", oldBypass("far", 3300) + "\trespond /x 200\n" +
                                                                    appRoute("far", 3300),
       "\trespond /x 200\n" + pair("far") + appRoute("far", 3300), {"far"}},
      {"blank line above the matcher stays", "\trespond /x 200\n\n" + appRoute("notes", 3105),
       "\trespond /x 200\n\n" + pair("notes") + appRoute("notes", 3105), {"notes"}},
      {"indent of the matcher's own line", appRoute("notes", 3105, "    "),
       pair("notes", "    ") + appRoute("notes", 3105, "    "), {"notes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The global block and the `:3080` site are added around the body, so the text can go through
    // the real validator below.
    std::string content = inSite(c.body);
    BotBypassBackfill b = backfillAppsBotBypass(content);
    EXPECT_EQ(b.Count, static_cast<int>(c.names.size()));
    EXPECT_EQ(b.Names, c.names);
    EXPECT_EQ(b.Content, c.want.empty() ? content : inSite(c.want));
    // Feeding the result back in checks that the function recognises its own output; without that,
    // repeated repairs would stack up pairs.
    BotBypassBackfill again = backfillAppsBotBypass(b.Content);
    EXPECT_EQ(again.Count, 0) << "a second pass changes nothing";
    EXPECT_EQ(again.Content, b.Content);
    auto [valid, out] = caddyValidate(b.Content);
    EXPECT_TRUE(valid) << out << "\n" << b.Content;
  }
}

TEST(TrustedProxyEntries, OnlyAddressesAndRangesReachTheCaddyfile) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10.10.10.1", {"10.10.10.1"}},
      {" 10.0.0.7,2001:db8::/48\n10.0.0.7\n", {"10.0.0.7", "2001:db8::/48"}},
      {"10.0.0.0/8 10.0.0.0/33 ::1/129 10.0.0.1/x 10.0.0.1/ 10.1//8", {"10.0.0.0/8"}},
      // Caddyfile syntax never passes: the entries go into the file as they are.
      {"10.0.0.7 }\nimport /etc/passwd {\n", {"10.0.0.7"}},
      {"box.example 10.0.0.7{", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedProxyEntries(c.text), c.want) << c.text;
}

// Covers the forms the dashboard proxy takes in the fixtures, a block and a bare line, and that a
// second application changes nothing once the wanted entries are there.
TEST(SetDashboardTrustedProxies, EveryDashboardRouteOfTheSiteTrustsTheFront) {
  const std::string proxies = "trusted_proxies 10.0.0.7 2001:db8::/48";
  // Proxies to the same port 3081 but under another site address, so matching on the port alone
  // would wrongly edit it.
  const std::string other = "shop.example {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // empty: unchanged
  };
  std::string standard(kStandard);
  // The expected line goes directly below the opening line of the block, ahead of the existing
  // header_up, with the block's twelve-space indent.
  const std::string standardWant = std::string(kStandard).insert(
      std::string(kStandard).find("reverse_proxy 127.0.0.1:3081 {\n") + std::string("reverse_proxy 127.0.0.1:3081 {\n").size(),
      "            " + proxies + "\n");
  std::string appRoute(kAppRoute);
  // The bare line has to become a block before it can hold a subdirective. The search text
  // contains both `reverse_proxy` and port 3081, so it passes over the forward_auth gate to 3081
  // and the app's proxy to 3105.
  const std::string appWant = std::string(kAppRoute).replace(
      std::string(kAppRoute).rfind("\t\treverse_proxy 127.0.0.1:3081\n"), std::string("\t\treverse_proxy 127.0.0.1:3081\n").size(),
      "\t\treverse_proxy 127.0.0.1:3081 {\n\t\t\t" + proxies + "\n\t\t}\n");
  const Case cases[] = {
      {"the standard file's block", standard, standardWant},
      {"a bare proxy line gets a block; the gate and the app's proxy stay", appRoute, appWant},
      {"other entries are replaced",
       std::string(standardWant).replace(standardWant.find(proxies), proxies.size(), "trusted_proxies 10.9.9.9"),
       standardWant},
      {"already trusted", standardWant, ""},
      {"other sites are not the front's", standard + other, standardWant + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedProxiesEdit e = setDashboardTrustedProxies(c.content, {"10.0.0.7", "2001:db8::/48"});
    EXPECT_EQ(e.Changed, !c.want.empty());
    EXPECT_EQ(e.Content, c.want.empty() ? c.content : c.want);
    auto [valid, out] = caddyValidate(e.Content);
    EXPECT_TRUE(valid) << out << "\n" << e.Content;
  }
  // With no entries to trust there is nothing to write, and the file must stay as it is; a
  // trusted_proxies line without addresses is not an acceptable result.
  EXPECT_FALSE(setDashboardTrustedProxies(standard, {}).Changed);
}

// The dashboard route is found as Caddy reads the file: in the site that serves the front (also
// written "http://:3080" or among other addresses), as its top-level reverse_proxy or directly
// inside its catch-all "handle {"; an owner's nested block, a commented line and a line a comment
// shares stay as they are.
TEST(SetDashboardTrustedProxies, OnlyTheFrontSitesOwnDashboardRoute) {
  const std::string trusted = "trusted_proxies 10.0.0.7";
  // Expected form for a bare proxy line one tab deep: the new block takes the line's indent, and
  // its content goes one tab further in.
  const std::string bareWant = "\treverse_proxy 127.0.0.1:3081 {\n\t\t" + trusted + "\n\t}\n";
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // empty: unchanged
  };
  // The first three rows are edited, and `localhost:3081` counts as the dashboard just like the
  // numeric address. The others come back untouched. In the continued-line row the trailing
  // backslash joins the next line to `header`, so the text `reverse_proxy` there is an argument
  // and not a directive, although it stands alone on its line.
  const Case cases[] = {
      {"a top-level proxy of the front site", ":3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n", ":3080 {\n" + bareWant + "}\n"},
      {"the front written with its scheme", "http://:3080 {\n\treverse_proxy localhost:3081\n}\n",
       "http://:3080 {\n\treverse_proxy localhost:3081 {\n\t\t" + trusted + "\n\t}\n}\n"},
      {"the front among other addresses", ":3090, :3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n",
       ":3090, :3080 {\n" + bareWant + "}\n"},
      {"an owner's nested block", ":3080 {\n\thandle /admin/* {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n\trespond 404\n}\n", ""},
      {"a commented proxy", ":3080 {\n\t# reverse_proxy 127.0.0.1:3081\n\trespond 404\n}\n", ""},
      {"a comment after the address", ":3080 {\n\treverse_proxy 127.0.0.1:3081 # the dashboard\n}\n", ""},
      {"a quoted address", ":3080 {\n\treverse_proxy \"127.0.0.1:3081\"\n}\n", ""},
      {"the proxy on a continued line", ":3080 {\n\trespond /x 200\n\thandle {\n\t\theader X-A b \\\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n", ""},
      {"the dashboard only in another site", ":4000 {\n\treverse_proxy 127.0.0.1:3081\n}\n:3080 {\n\trespond 404\n}\n", ""},
      {"a site without braces", ":3080\nreverse_proxy 127.0.0.1:3081\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedProxiesEdit e = setDashboardTrustedProxies(c.content, {"10.0.0.7"});
    EXPECT_EQ(e.Changed, !c.want.empty());
    EXPECT_EQ(e.Content, c.want.empty() ? c.content : c.want);
    // Unchanged rows are validated as well, which confirms that the unusual spellings are real
    // Caddyfile syntax and not merely broken input.
    auto [valid, out] = caddyValidate(e.Content);
    EXPECT_TRUE(valid) << out << "\n" << e.Content;
  }
}

TEST(BackfillForwardAuthReturn, AddsTheOriginalURIHeaderOnce) {
  // The placeholder holds the request URI from before any rewriting, so the verifying service is
  // told the address the client asked for and not a stripped path.
  const std::string header = "header_up X-Forwarded-Uri {http.request.orig_uri}";
  struct Case {
    const char* name;
    std::string block;
    std::string want;
    // Additions per single block; the test doubles the block, so 1 here means a Count of 2.
    int count;
  };
  // The preferred place is below `copy_headers Cookie`, with that line's indent. Without a cookie
  // line, the header goes straight after the opening brace with a fixed indent of four spaces,
  // whatever the file uses; Caddy ignores that difference, but the exact comparison does not.
  const Case cases[] = {
      {"below copy_headers Cookie, same indent",
       "\thandle {\n\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /verify\n\t\t\tcopy_headers Cookie\n\t\t}\n\t}\n",
       "\thandle {\n\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /verify\n\t\t\tcopy_headers Cookie\n\t\t\t" + header +
           "\n\t\t}\n\t}\n",
       1},
      {"after the brace when there is no cookie line",
       "\thandle {\n\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /verify\n\t\t}\n\t}\n",
       "\thandle {\n\t\tforward_auth 127.0.0.1:3081 {\n    " + header + "\n\t\t\turi /verify\n\t\t}\n\t}\n", 1},
      {"already passing it",
       "\thandle {\n\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /verify\n\t\t\t" + header + "\n\t\t}\n\t}\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = inSite(c.block + c.block);  // two blocks: each one counts
    ForwardAuthBackfill b = backfillForwardAuthReturn(content);
    EXPECT_EQ(b.Count, 2 * c.count);
    EXPECT_EQ(b.Content, c.want.empty() ? content : inSite(c.want + c.want));
    // The check for an existing header must hold for each block by itself, or a repeated repair
    // would add the same line again.
    EXPECT_EQ(backfillForwardAuthReturn(b.Content).Count, 0) << "a second pass finds nothing";
    auto [valid, out] = caddyValidate(b.Content);
    EXPECT_TRUE(valid) << out << "\n" << b.Content;
  }
}

// ---- ensureCaddyActive ------------------------------------------------------------------------------

struct ActiveCase {
  const char* name;
  // Selects which Caddy is checked, and with it the wording of the messages: "user" for the local
  // unit, "system" for the machine's own.
  const char* kind;
  bool unit;          // the unit is installed
  const char* state;  // is-active answer before a start
  const char* after;  // is-active answer after a start
  // Shown by ss from the beginning, before and after a start alike; empty text means that no
  // address is listed.
  const char* ports;  // listening local addresses shown by ss
  const char* status;
  const char* message;
  // Number of two-second waits expected: none without a start, one when the unit is active at the
  // first look after it, and three when it does not come up.
  std::size_t sleeps;
};

TEST(EnsureCaddyActive, StartsAStoppedCaddyAndChecksItsOwnPort) {
  // The row with port 30800 guards against a prefix match, since ":3080" is also the beginning of
  // ":30800". The last row has a listener on the gateway's port 3000, which must not pass for
  // Caddy's. A unit that already runs is reported as ok even with nothing listed by ss, because
  // the port is examined only after a start.
  const ActiveCase cases[] = {
      {"user: no unit", "user", false, "inactive", "active", "", "skipped", "No local Caddy unit installed", 0},
      {"user: running, port not looked at", "user", true, "active", "active", "", "ok", "Local Caddy active", 0},
      {"user: started and listening", "user", true, "inactive", "active", "127.0.0.1:3080", "fixed",
       "Local Caddy was inactive — started (listening on :3080)", 1},
      {"user: started, no listener", "user", true, "inactive", "active", "127.0.0.1:30800", "error",
       "Local Caddy shows active but no listener on :3080", 1},
      {"user: never active", "user", true, "inactive", "failed", "", "error",
       "Local Caddy failed to start: journal line", 3},
      {"system: no unit", "system", false, "inactive", "active", "", "skipped", "No system Caddy unit installed", 0},
      {"system: running", "system", true, "active", "active", "", "ok", "System Caddy active", 0},
      {"system: started, Caddy's port listening", "system", true, "inactive", "active", "*:3080", "fixed",
       "System Caddy was inactive — started (listening on :3080)", 1},
      {"system: only the gateway's port listening", "system", true, "inactive", "active", "127.0.0.1:3000", "error",
       "System Caddy shows active but no listener on :3080", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    // The user unit is recognised by its file in the home folder. A system unit has no such file
    // here and is announced by the fake `systemctl cat` instead.
    if (c.unit && std::string(c.kind) == "user") env.user.home.write(".config/systemd/user/caddy.service", "x");
    const std::string state = env.path("state");
    writeFile(state, std::string(c.state) + "\n");
    // For an absent unit the `cat` branch runs `:`, which prints nothing but succeeds, so the
    // system check has to judge by the output and not by the exit status. The start branch
    // replaces the state file, which is what the following is-active calls read.
    env.bin.addScript("systemctl",
                      fmt::format("case \"$*\" in\n"
                                  "  'cat caddy.service') {} ;;\n"
                                  "  *is-active*) cat {} ;;\n"
                                  "  *start*) echo {} > {} ;;\n"
                                  "esac",
                                  c.unit ? "echo '# /lib/systemd/system/caddy.service'" : ":", state, c.after, state));
    // Runs its arguments as they are, so a systemctl call made through sudo ends up in the same
    // fake and its state file.
    env.bin.add("sudo").script("exec \"$@\"");
    env.bin.add("ss", {.out = fmt::format("State Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
                                          "LISTEN 0 4096 {} 0.0.0.0:*\n",
                                          c.ports)});
    // The text reappears at the end of the "failed to start" message without its line break, so
    // the journal's output is trimmed before use.
    env.bin.add("journalctl", {.out = "journal line\n"});
    CaddyActiveCheck r = ensureCaddyActive(env.home(), c.kind, env.clock());
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, c.message);
    // The waits are recorded by the environment's clock, so their number shows how often the check
    // looked again before giving an answer.
    EXPECT_EQ(env.slept.size(), c.sleeps);
    for (auto d : env.slept) EXPECT_EQ(d, std::chrono::seconds(2));
  }
}

// The command prints "head", then 399 zeros and a 7, then two spaces and a line break. Trimming
// has to come before cutting: cutting first would spend three of the 400 bytes on blanks and leave
// 397. After trimming there are 404 bytes, and the cut removes exactly "head".
TEST(TrailJournal, KeepsTheLast400Bytes) {
  std::string out = trailJournal("printf 'head'; printf '%0400d' 7; echo '  '");
  EXPECT_EQ(out.size(), 400u);
  EXPECT_EQ(out.back(), '7');
  EXPECT_EQ(out.substr(0, 4), "0000");
}

// ---- backupFile ---------------------------------------------------------------------------------------

TEST(BackupFile, SecretsAre0600AndOnlyTheNewestFiveStay) {
  struct Case {
    const char* name;
    // The kind sets both the mode of the copy and whether older copies are pruned; the file names
    // in the rows do not decide it.
    host::BackupKind kind;
    mode_t mode;
    // Copies left once the new one has joined the seven older ones. Plain files are not pruned,
    // hence 7 + 1.
    int keptOfSeven;
  };
  const Case cases[] = {{"openclaw.json", host::BackupKind::Secrets, 0600, kBackupsKept},
                        {".env", host::BackupKind::Secrets, 0600, kBackupsKept},
                        {"auth-profiles.json", host::BackupKind::Secrets, 0600, kBackupsKept},
                        {"exec-approvals.json", host::BackupKind::Secrets, 0600, kBackupsKept},
                        {"Caddyfile", host::BackupKind::Plain, 0644, 7 + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path(c.name);
    // The source is 0600 in each row, yet the Plain copy is expected as 0644, so the copy's mode
    // follows the kind and is not taken from the source.
    writeFile(path, "secret", 0600);
    // Seven older copies, the oldest first.
    for (int i = 1; i <= 7; ++i) writeFile(path + ".backup." + std::to_string(1000 + i), "old", 0644);
    std::string copy = backupFile(path, c.kind);
    EXPECT_EQ(readFile(copy), "secret");
    EXPECT_EQ(fileMode(copy), c.mode);
    EXPECT_EQ(backupsBeside(path), c.keptOfSeven);
    // Eight copies cut down to five leave the new one and 1007 to 1004, so 1003 is the newest that
    // has to go. Checking 1007 too shows that pruning starts at the oldest end.
    if (c.mode == 0600) {
      EXPECT_FALSE(fileExists(path + ".backup.1003")) << "older copies went";
      EXPECT_TRUE(fileExists(path + ".backup.1007"));
    }
  }
}

// Runs over an unchanged file make no new copies, so the last copy that differs (keys an earlier
// regeneration dropped) is never pruned away by them.
TEST(BackupFile, ACopyEqualToTheNewestIsNotMadeAgain) {
  TempDir dir;
  const std::string path = dir.path("openclaw.json");
  // The oldest copy and the only one with different content, so it is the first to be lost if a
  // needless copy is made.
  writeFile(path + ".backup.1000", R"({"keys":"the only copy"})", 0600);
  // Adds 1001 to 1004, all equal to the current file. Together with 1000 that makes five, exactly
  // the limit, so one more copy would push 1000 out.
  for (int i = 1; i <= kBackupsKept - 1; ++i) writeFile(path + ".backup." + std::to_string(1000 + i), "{}", 0600);
  writeFile(path, "{}", 0600);
  for (int run = 0; run < kBackupsKept + 1; ++run) {
    // With nothing new to save, the path of the newest existing copy, 1004, is returned, so a
    // caller still gets a file holding the current content.
    EXPECT_EQ(backupFile(path, host::BackupKind::Secrets), path + ".backup." + std::to_string(1000 + kBackupsKept - 1));
  }
  EXPECT_EQ(backupsBeside(path), kBackupsKept);
  EXPECT_EQ(readFile(path + ".backup.1000"), R"({"keys":"the only copy"})");
  // A changed file is copied again.
  writeFile(path, R"({"changed":true})", 0600);
  // The comparison is with the newest copy's content, so the edit just above has to produce a new
  // path that holds the changed text.
  const std::string copy = backupFile(path, host::BackupKind::Secrets);
  EXPECT_NE(copy, path + ".backup." + std::to_string(1000 + kBackupsKept - 1));
  EXPECT_EQ(readFile(copy), R"({"changed":true})");
}

}  // namespace
}  // namespace vandu::caddy
