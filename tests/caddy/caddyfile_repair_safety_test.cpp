// The Caddyfile repair on files that are not the standard layout (a site without braces, an
// empty file, a global options block of the owner's, quoted and escaped braces, comments,
// snippets, app routes with and without crawler pairs), judged by the real `caddy adapt`: every
// result loads, keeps every line of the owner's, routes /gateway inside the site, and a second
// run changes nothing. Also the trusted proxies the repair writes into the dashboard route.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_repair.hpp"
#include "host/host_bench.hpp"

namespace vandu::caddy {
namespace {

using namespace vandu::host::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// `caddy adapt` of a Caddyfile on disk: (accepted, the JSON or Caddy's complaint).
std::pair<bool, std::string> safetyCaddyAdapt(const std::string& path) {
  RunOptions o;
  o.home = std::filesystem::path(path).parent_path().string();
  RunResult r = runProgram("caddy", {"adapt", "--config", path, "--adapter", "caddyfile"}, o);
  return {r.exitCode == 0, r.exitCode == 0 ? r.out : r.out + r.err};
}

// Whether the lines of `want` (blank ones aside) appear in `got` in the same order.
bool safetyKeepsLines(const std::string& want, const std::string& got) {
  std::vector<std::string> have = base::splitLines(got);
  std::size_t at = 0;
  for (const std::string& line : base::splitLines(want)) {
    if (base::trimSpace(line).empty()) continue;
    while (at < have.size() && have[at] != line) ++at;
    if (at == have.size()) {
      ADD_FAILURE() << "lost the owner's line: " << line;
      return false;
    }
    ++at;
  }
  return true;
}

// An older crawler pair of app `name` around `inside` (the body of its handle block).
std::string safetyOldPair(const std::string& name, const std::string& inside) {
  return fmt::format(
      "\t@{0}_bot {{\n\t\tpath /apps/{0} /apps/{0}/*\n\t\theader_regexp User-Agent (?i)slackbot\n\t}}\n"
      "\thandle @{0}_bot {{\n{1}\t}}\n",
      name, inside);
}

std::string safetyGatedApp(const std::string& name, int port) {
  return fmt::format(
      "\t@{0} path /apps/{0} /apps/{0}/*\n\thandle @{0} {{\n\t\tforward_auth 127.0.0.1:3081 {{\n"
      "\t\t\turi /api/auth/verify\n\t\t\tcopy_headers Cookie\n\t\t\theader_up X-Forwarded-Uri {{http.request.orig_uri}}\n"
      "\t\t}}\n\t\turi strip_prefix /apps/{0}\n\t\treverse_proxy 127.0.0.1:{1}\n\t}}\n",
      name, port);
}

const std::string kOwnerTail =
    "\thandle /owner/* {\n\t\trespond \"owner\" 200\n\t}\n\thandle_path /gateway {\n\t\treverse_proxy 127.0.0.1:3000\n\t}\n"
    "\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";

struct SafetyCase {
  const char* name;
  std::string before;  // the owner's text before the crawler pair
  std::string pair;    // a crawler pair the repair may rewrite (not the owner's lines)
  std::string after;   // the owner's text after it
  bool plugin;
  const char* message;    // the first run's report line
  bool gatewayInSite;     // the result routes /gateway
  const char* previewApp;  // the app whose current crawler pair the result holds (none: no pair at all)
};

TEST(FixCaddyfileSafety, EveryResultLoadsKeepsTheOwnersLinesAndSettles) {
  const std::string admin = "{\n\tadmin off\n}\n";
  const std::string appNotes = safetyGatedApp("notes", 3105);
  const SafetyCase cases[] = {
      {"site without braces", ":3080\nreverse_proxy 127.0.0.1:3081\n", "", "", false,
       "Caddyfile fixed (added admin off block). Could not add /gateway route to Caddyfile: the site \":3080\" (line 4) "
       "is written without braces — write the site \":3080\" (line 4) with braces: its address, then \"{\", its "
       "directives and \"}\" on a line of its own",
       false, nullptr},
      {"site without braces, web-chat plugin", ":3080\nreverse_proxy 127.0.0.1:3081\n", "", "", true,
       "Caddyfile fixed (added admin off block). Could not add /gateway route and vanduchat route to Caddyfile: the "
       "site \":3080\" (line 4) is written without braces — write the site \":3080\" (line 4) with braces: its "
       "address, then \"{\", its directives and \"}\" on a line of its own",
       false, nullptr},
      {"empty file", "", "", "", false, "Caddyfile was empty — created standard config", true, nullptr},
      {"blank file, web-chat plugin", " \n\t\n\n", "", "", true, "Caddyfile was empty — created standard config",
       true, nullptr},
      {"the owner's global options without admin off",
       "{\n\temail ops@example.com\n}\n:3080 {\n\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n", "", "", true,
       "Caddyfile fixed (added /gateway route, added admin off block, added /vanduchat route)", true, nullptr},
      {"a catch-all comment outside the site",
       admin + "# catch-all site for the box\n:3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n", "", "", false,
       "Caddyfile fixed (added /gateway route)", true, nullptr},
      {"a fallback comment inside a snippet",
       admin + "(common) {\n\t# fallback headers {\n\theader X-Frame-Options DENY\n}\n:3080 {\n"
               "\treverse_proxy 127.0.0.1:3081\n}\n",
       "", "", false, "Caddyfile fixed (added /gateway route)", true, nullptr},
      {"braces in quotes, backquotes, comments and escapes of the owner's",
       admin + ":3080 {\n\t# a { that opens nothing\n\trespond /a \"x{\" 200\n\trespond /b `y{` 200\n"
               "\trespond /c \\{ 200\n\treverse_proxy 127.0.0.1:3081\n}\n",
       "", "", false, "Caddyfile fixed (added /gateway route)", true, nullptr},
      {"an app route without a crawler pair stays without", admin + ":3080 {\n" + appNotes, "", kOwnerTail, false,
       "Caddyfile OK (custom config preserved)", true, nullptr},
      {"an owner's pair holding a quoted brace, after the app's matcher, stays",
       admin + ":3080 {\n" + appNotes + safetyOldPair("notes", "\t\trespond \"a{\" 200\n"), "", kOwnerTail, false,
       "Caddyfile OK (custom config preserved)", true, nullptr},
      {"an owner's pair holding a backquoted brace and a comment, before the matcher, stays",
       admin + ":3080 {\n" + safetyOldPair("notes", "\t\t# } not the end\n\t\trespond `}{` 200\n"), "",
       appNotes + kOwnerTail, false, "Caddyfile OK (custom config preserved)", true, nullptr},
      {"the first pair vandu wrote, before the matcher, is renewed", admin + ":3080 {\n",
       "\t@notes_bot {\n\t\tpath /apps/notes /apps/notes/*\n\t\theader_regexp User-Agent (?i)twitterbot|"
       "facebookexternalhit|linkedinbot|slackbot|discordbot|whatsapp|telegrambot|skypeuripreview|googlebot|bingbot|"
       "duckduckbot|pinterest\n\t}\n\thandle @notes_bot {\n\t\turi strip_prefix /apps/notes\n"
       "\t\treverse_proxy 127.0.0.1:3105\n\t}\n",
       appNotes + kOwnerTail, false, "Caddyfile fixed (healed link-preview routes of 1 app(s): notes)", true, "notes"},
      {"an app named like another's crawler pair is no pair", admin + ":3080 {\n" + safetyGatedApp("notes_bot", 3107),
       "", appNotes + kOwnerTail, false, "Caddyfile OK (custom config preserved)", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    if (c.plugin) env.user.home.write(".openclaw/extensions/vanduchat/index.ts", "export {}\n");
    const std::string path = env.path("Caddyfile");
    writeFile(path, c.before + c.pair + c.after);

    CaddyfileFix first = fixCaddyfile(path, env.home(), 3002);
    EXPECT_EQ(first.Message, c.message);
    const std::string once = readFile(path);
    auto [loads, json] = safetyCaddyAdapt(path);
    EXPECT_TRUE(loads) << json << "\n" << once;
    safetyKeepsLines(c.before + c.after, once);
    EXPECT_EQ(base::contains(json, "\"/gateway\""), c.gatewayInSite) << json;
    // Every case has one site: a second server means a route was read as a site of its own.
    EXPECT_THAT(json, Not(HasSubstr("\"srv1\""))) << once;
    if (c.previewApp) {
      EXPECT_THAT(once, HasSubstr(linkPreviewBlock(c.previewApp, "\t")));
    } else {
      EXPECT_THAT(once, Not(HasSubstr("dashboard-preview.sock")));
    }

    CaddyfileFix second = fixCaddyfile(path, env.home(), 3002);
    EXPECT_FALSE(second.Changed) << second.Message;
    EXPECT_EQ(readFile(path), once) << "a second run changes nothing";
    auto [stillLoads, out] = safetyCaddyAdapt(path);
    EXPECT_TRUE(stillLoads) << out;
  }
}

// A repair that Caddy would refuse (the owner's file already holds a directive Caddy does not
// know) is never written: the file keeps its bytes and the outcome says why.
TEST(FixCaddyfileSafety, ARefusedRepairLeavesTheFileAsItWas) {
  HostEnv env;
  const std::string path = env.path("Caddyfile");
  const std::string broken = ":3080 {\n\tnot_a_directive yes\n\treverse_proxy 127.0.0.1:3081\n}\n";
  writeFile(path, broken);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  CaddyfileFix fix = fixCaddyfile(path, env.home(), 3000);
  EXPECT_FALSE(fix.Changed);
  // The owner's file is refused as it stands: said so, with Caddy's own line naming the file.
  EXPECT_THAT(fix.Message, HasSubstr("Caddy refuses the Caddyfile " + path + " as it stands: Error: adapting config "
                                     "using caddyfile: " + path + ":2: unrecognized directive: not_a_directive"));
  EXPECT_EQ(readFile(path), broken);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live file was never replaced";
  for (const auto& e : std::filesystem::directory_iterator(env.home())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp"))) << "no staged text left behind";
  }
}

// The instance's trusted proxies reach the dashboard route whole, host-sized ranges included,
// and writing them is a change the caller must act on (restart Caddy).
TEST(FixCaddyfileSafety, TrustedProxiesAreWrittenWholeAndReportedAsAChange) {
  HostEnv env;
  const std::string path = env.path("Caddyfile");
  writeFile(path, standardCaddyfile(3000, false));
  env.user.home.write(".vandu/trusted-proxy", "10.0.0.7/32\n2001:db8::1/128\n");
  CaddyfileFix fix = fixCaddyfile(path, env.home(), 3000);
  EXPECT_TRUE(fix.Changed);
  EXPECT_EQ(fix.Message, "Caddyfile fixed (set the trusted proxies of the dashboard route)");
  const std::string text = readFile(path);
  EXPECT_THAT(text, HasSubstr("\n            trusted_proxies 10.0.0.7/32 2001:db8::1/128\n"));
  auto [loads, json] = safetyCaddyAdapt(path);
  EXPECT_TRUE(loads) << json;
  EXPECT_THAT(json, HasSubstr("\"10.0.0.7/32\""));
  EXPECT_THAT(json, HasSubstr("\"2001:db8::1/128\""));
  EXPECT_FALSE(fixCaddyfile(path, env.home(), 3000).Changed);
}

// The inputs the repair's fuzz target kept (tests/fuzz/regressions/caddyfile_repair; the first
// byte picks the web-chat plugin and trusted proxies, the rest is the Caddyfile), run through the
// repair on disk: a file Caddy loads still loads afterwards and settles; one it refuses stays
// byte for byte.
TEST(FixCaddyfileSafety, TheFuzzFindingsUnderTheRealCaddy) {
  const std::filesystem::path dir = std::filesystem::path(VANDU_SOURCE_DIR) / "tests/fuzz/regressions/caddyfile_repair";
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string raw = readFile(entry.path().string());
    ASSERT_FALSE(raw.empty());
    ++inputs;
    HostEnv env;
    if ((raw[0] & 1) != 0) env.user.home.write(".openclaw/extensions/vanduchat/index.ts", "export {}\n");
    if ((raw[0] & 2) != 0) env.user.home.write(".vandu/trusted-proxy", "10.0.0.7/32 2001:db8::/48\n");
    const std::string path = env.path("Caddyfile");
    const std::string text = raw.substr(1);
    writeFile(path, text);
    const bool loadedBefore = safetyCaddyAdapt(path).first;
    CaddyfileFix first = fixCaddyfile(path, env.home(), 3000);
    const std::string once = readFile(path);
    if (!loadedBefore) {
      EXPECT_FALSE(first.Changed) << first.Message;
      EXPECT_EQ(once, text);
      continue;
    }
    auto [loads, json] = safetyCaddyAdapt(path);
    EXPECT_TRUE(loads) << json << "\n" << once;
    EXPECT_FALSE(fixCaddyfile(path, env.home(), 3000).Changed);
    EXPECT_EQ(readFile(path), once);
  }
  EXPECT_GT(inputs, 0) << "no inputs in " << dir;
}

TEST(TrustedProxyEntriesSafety, AnEntryIsTheWholeAddress) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10.0.0.7/32 2001:db8::1/128", {"10.0.0.7/32", "2001:db8::1/128"}},
      {std::string("10.0.0.7\0junk\n", 14), {}},
      {std::string("10.0.0.8\0", 9), {}},
      {std::string("2001:db8::1\0/48", 15), {}},
      {"10.0.0.9\x7f 10.0.0.10", {"10.0.0.10"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got = trustedProxyEntries(c.text);
    EXPECT_EQ(got, c.want) << base::quote(c.text);
    for (const std::string& e : got) EXPECT_EQ(e.find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace vandu::caddy
