// The app route writers (app create's route, app public/private, app delete) over owner
// Caddyfiles that are not the standard layout, judged by the real `caddy adapt`: each file still
// loads with every owner line in order and the app reachable at its own path, or the writer
// changed nothing and said why; the delete gives back the owner's file byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/caddy_route.hpp"
#include "base/error.hpp"
#include "caddy/caddy_adapt_check.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::apps {
namespace {

using ::testing::HasSubstr;
using namespace vandu::caddy::testing;

void ownerFileExpectGood(const OwnerCaddyfile& owner, const std::string& out) {
  const std::string_view mark = "\xEF\xBB\xBF";
  const std::size_t skip = owner.text.starts_with(mark) ? 3 : 0;
  std::string lost;
  EXPECT_TRUE(keepsOwnerLines(owner.text.substr(skip), out.substr(skip), &lost)) << "lost: " << lost << "\n" << out;
  EXPECT_TRUE(keepsLineBreaks(owner.text, out)) << "a line without its CR:\n" << out;
  // An owner's site outside the front is never touched.
  if (!owner.kept.empty()) {
    EXPECT_TRUE(base::contains(out, owner.kept)) << out;
  }
  auto [loads, json] = adaptCaddyfileText(out, owner.files);
  ASSERT_TRUE(loads) << json << "\n" << out;
  EXPECT_TRUE(routeReachable(json, "/apps/ledger", owner.listen, owner.host)) << json << "\n" << out;
}

TEST(CaddyRouteOwnerFiles, RouteGateAndRemovalKeepEveryOwnerFileWhole) {
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  for (const OwnerCaddyfile& owner : ownerCaddyfiles()) {
    SCOPED_TRACE(owner.name);
    bench::TempHome home;
    home.write("Caddyfile", owner.text);
    for (const auto& [name, content] : owner.files) home.write(name, content);
    if (!owner.noFront.empty()) {
      // Caddy sends the app's requests to no site of the file: nothing changes, and the error says why.
      try {
        addCaddyRoute(home.path("Caddyfile"), "ledger", 3090);
        ADD_FAILURE() << "a route was added";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("no place for the route of app \"ledger\" in " + home.path("Caddyfile") + ": "));
        EXPECT_THAT(e.what(), HasSubstr(owner.noFront));
        EXPECT_THAT(e.what(), HasSubstr(" (nothing changed) — "));
        EXPECT_THAT(e.what(), HasSubstr(owner.remedy));
        EXPECT_THAT(e.what(), HasSubstr(", then run `vandu app create ledger` again"));
      }
      EXPECT_EQ(home.read("Caddyfile"), owner.text);
      continue;
    }
    if (!owner.hasPlace) {
      try {
        addCaddyRoute(home.path("Caddyfile"), "ledger", 3090);
        ADD_FAILURE() << "a route was added";
      } catch (const Error& e) {
        // The cause, and what to do about it.
        EXPECT_THAT(e.what(), HasSubstr(": " + owner.why + " (nothing changed) — write "));
        EXPECT_THAT(e.what(), HasSubstr(" with braces: its address, then \"{\", its directives and \"}\" on a line of its "
                                        "own, then run `vandu app create ledger` again"));
      }
      EXPECT_EQ(home.read("Caddyfile"), owner.text);
      // The follow-up commands say why the app has no route and what to do.
      try {
        setCaddyAppAuth(owner.text, "ledger", true);
        ADD_FAILURE() << "a gate was opened";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("no Caddy route for app \"ledger\": " + owner.why + ", so none could be added — "));
        EXPECT_THAT(e.what(), HasSubstr(", then run `vandu app create ledger` again"));
      }
      continue;
    }
    try {
      ASSERT_EQ(addCaddyRoute(home.path("Caddyfile"), "ledger", 3090), CaddyRouteChange::Added);
    } catch (const Error& e) {
      ADD_FAILURE() << "no route added: " << e.what();
      continue;
    }
    const std::string created = home.read("Caddyfile");
    ownerFileExpectGood(owner, created);

    const CaddyAuthEdit opened = setCaddyAppAuth(created, "ledger", true);
    ASSERT_TRUE(opened.changed);
    ownerFileExpectGood(owner, opened.content);
    const CaddyAuthEdit closed = setCaddyAppAuth(opened.content, "ledger", false);
    EXPECT_EQ(closed.content, created);

    const CaddyAuthEdit removed = removeCaddyAppRoute(created, "ledger");
    ASSERT_TRUE(removed.changed);
    EXPECT_EQ(removed.content, owner.text) << "the owner's file, byte for byte";
  }
}

}  // namespace
}  // namespace vandu::apps
