// The crawler pair of an app's route served by the real `caddy run`: which request paths a
// crawler's request may carry to the dashboard's preview listener (a stand-in that echoes the path)
// and which stay with the sign-in gate.
#include <gtest/gtest.h>

#include <sstream>

#include "caddy/caddy_repair.hpp"
#include "caddy/caddy_adapt_check.hpp"
#include "support/bench.hpp"

namespace vandu::caddy {
namespace {

using bench::RunResult;

// The local front with one private app "notes" as app creation writes it (its gate answers 401
// here instead of asking the dashboard) and the preview listener on its Unix socket.
std::string previewMatcherCaddyfile() {
  return "{\n    admin off\n}\n:3080 {\n" + linkPreviewBlock("notes", "    ") +
         "    @notes path /apps/notes /apps/notes/*\n"
         "    handle @notes {\n"
         "        respond \"gate\" 401\n"
         "    }\n"
         "    handle {\n"
         "        respond \"dashboard\" 404\n"
         "    }\n"
         "}\n"
         "http:// {\n"
         "    bind unix/{$HOME}/.vandu/run/dashboard-preview.sock\n"
         "    respond \"preview of {path}\" 200\n"
         "}\n";
}

// Sends each "METHOD PATH" line of $DIR/requests as written (no normalising by curl) with a
// crawler's User-Agent and prints "METHOD PATH -> STATUS BODY" for each.
constexpr const char* kPreviewProbeScript = R"sh(
mkdir -p "$HOME/.vandu/run"
caddy run --adapter caddyfile --config "$DIR/Caddyfile" > "$DIR/caddy.log" 2>&1 & cd=$!
for i in $(seq 1 "$UP_TRIES"); do
  [ "$(curl -s http://127.0.0.1:3080/elsewhere 2>/dev/null)" = dashboard ] &&
    [ -S "$HOME/.vandu/run/dashboard-preview.sock" ] && break
  sleep 0.1
done
while read -r method p; do
  if [ "$method" = HEAD ]; then how=-I; else how="-X$method"; fi
  status=$(curl -s --path-as-is "$how" -A 'Mozilla/5.0 (compatible; Slackbot 1.0)' -o "$DIR/body" -w '%{http_code}' \
    "http://127.0.0.1:3080$p")
  [ "$method" = HEAD ] && : > "$DIR/body"
  echo "$method $p -> $status $(cat "$DIR/body")"
done < "$DIR/requests"
kill $cd; wait 2>/dev/null
exit 0
)sh";

TEST(LinkPreviewMatcher, ApiPathsOfEverySpellingStayBehindTheGate) {
  VANDU_REQUIRE_SANDBOX();
  struct Case {
    const char* method;
    const char* path;
    bool preview;  // the preview listener answers; otherwise the gate
  };
  const Case cases[] = {
      // Pages, under the app's prefix in any letter case, and names that merely begin with "api".
      {"GET", "/apps/notes/", true},
      {"GET", "/apps/notes/list", true},
      {"HEAD", "/apps/notes/list", true},
      {"GET", "/apps/notes", true},
      {"GET", "/apps/notes/apiary", true},
      {"GET", "/apps/notes/docs/api-guide", true},
      // The app's API: the prefix written again (the app strips one itself), doubled slashes,
      // "." and "..", encoded slashes and letters, other letter cases.
      {"GET", "/apps/notes/api/items", false},
      {"GET", "/apps/notes/api", false},
      {"GET", "/apps/notes/apps/notes/api/items", false},
      {"GET", "/apps/notes/apps/notes/apps/notes/api/items", false},
      {"GET", "/apps/notes/apps/notes//api/items", false},
      {"GET", "/apps/notes//apps/notes/api/items", false},
      {"GET", "/apps/notes/apps/notes/api", false},
      {"GET", "/apps/notes/apps/notes/api/__errors", false},
      {"GET", "/apps/notes//api/items", false},
      {"GET", "/apps/notes/./api/items", false},
      {"GET", "/apps/notes/apps/notes/./api/items", false},
      {"GET", "/apps/notes/x/../api/items", false},
      {"GET", "/apps/notes/x/%2e%2e/api/items", false},
      {"GET", "/apps/notes/apps%2Fnotes%2Fapi%2Fitems", false},
      {"GET", "/apps/notes%2Fapps%2Fnotes/api/items", false},
      {"GET", "/apps/notes/%61pi/items", false},
      {"GET", "/apps/notes/apps/notes/%61pi/items", false},
      {"GET", "/apps/notes/apps/notes/%41PI", false},
      {"GET", "/apps/notes/API/items", false},
      {"GET", "/apps/notes/Apps/Notes/Api/items", false},
      {"GET", "/APPS/NOTES/apps/notes/api/items", false},
      {"HEAD", "/apps/notes/apps/notes/api/items", false},
      // Other methods are never previews.
      {"POST", "/apps/notes/", false},
      {"PUT", "/apps/notes/list", false},
  };
  bench::TempDir dir("preview-matcher");
  bench::writeFile(dir.path("Caddyfile"), previewMatcherCaddyfile());
  std::string requests;
  for (const Case& c : cases) requests += std::string(c.method) + " " + c.path + "\n";
  bench::writeFile(dir.path("requests"), requests);
  RunResult r = bench::runProgram("bash", {"-c", kPreviewProbeScript}, testing::caddyProbeOptions(dir.path()));
  ASSERT_EQ(r.exitCode, 0) << r;

  std::istringstream lines(r.out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line) && i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::string head = std::string(c.method) + " " + c.path + " -> ";
    ASSERT_EQ(line.substr(0, head.size()), head) << r;
    const std::string answer = line.substr(head.size());
    if (c.preview) {
      // HEAD has no body; the status says where it went.
      EXPECT_EQ(answer, std::string(c.method) == "GET" ? std::string("200 preview of ") + c.path : "200 ");
    } else {
      EXPECT_EQ(answer.substr(0, 3), "401") << answer;
      EXPECT_EQ(answer.find("preview"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(i, std::size(cases)) << "every request answered\n" << r << bench::readFile(dir.path("caddy.log"));
}

// Files written before carry the pair that refused only "/apps/<app>/api…" itself; the repair
// puts the current one in its place, once.
TEST(LinkPreviewMatcher, TheRepairRewritesTheEarlierPair) {
  const std::string current = linkPreviewBlock("notes", "    ");
  const std::string refusal = "    not path_regexp (?i)^/apps/notes/(.*/)?api(/|$)\n";
  ASSERT_NE(current.find(refusal), std::string::npos) << current;
  std::string earlier = current;
  earlier.replace(earlier.find(refusal), refusal.size(), "    not path /apps/notes/api /apps/notes/api/*\n");
  const std::string gated =
      "    @notes path /apps/notes /apps/notes/*\n"
      "    handle @notes {\n"
      "        reverse_proxy 127.0.0.1:3082\n"
      "    }\n";
  const auto site = [](const std::string& body) { return "{\n    admin off\n}\n:3080 {\n" + body + "}\n"; };
  BotBypassBackfill healed = backfillAppsBotBypass(site(earlier + gated));
  EXPECT_EQ(healed.Count, 1);
  EXPECT_EQ(healed.Content, site(current + gated));
  EXPECT_EQ(backfillAppsBotBypass(healed.Content).Count, 0);
}

}  // namespace
}  // namespace vandu::caddy
