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

void ownerFileExpectGood(const std::string& owner, const std::string& out) {
  const std::string_view mark = "\xEF\xBB\xBF";
  const std::size_t skip = owner.starts_with(mark) ? 3 : 0;
  std::string lost;
  EXPECT_TRUE(keepsOwnerLines(owner.substr(skip), out.substr(skip), &lost)) << "lost: " << lost << "\n" << out;
  auto [loads, json] = adaptCaddyfileText(out);
  ASSERT_TRUE(loads) << json << "\n" << out;
  EXPECT_TRUE(routeReachable(json, "/apps/ledger")) << json << "\n" << out;
}

TEST(CaddyRouteOwnerFiles, RouteGateAndRemovalKeepEveryOwnerFileWhole) {
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  for (const OwnerCaddyfile& owner : ownerCaddyfiles()) {
    SCOPED_TRACE(owner.name);
    bench::TempHome home;
    home.write("Caddyfile", owner.text);
    if (!owner.hasPlace) {
      try {
        addCaddyRoute(home.path("Caddyfile"), "ledger", 3090);
        ADD_FAILURE() << "a route was added";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("written without braces (nothing changed)"));
      }
      EXPECT_EQ(home.read("Caddyfile"), owner.text);
      continue;
    }
    ASSERT_EQ(addCaddyRoute(home.path("Caddyfile"), "ledger", 3090), CaddyRouteChange::Added);
    const std::string created = home.read("Caddyfile");
    ownerFileExpectGood(owner.text, created);

    const CaddyAuthEdit opened = setCaddyAppAuth(created, "ledger", true);
    ASSERT_TRUE(opened.changed);
    ownerFileExpectGood(owner.text, opened.content);
    const CaddyAuthEdit closed = setCaddyAppAuth(opened.content, "ledger", false);
    EXPECT_EQ(closed.content, created);

    const CaddyAuthEdit removed = removeCaddyAppRoute(created, "ledger");
    ASSERT_TRUE(removed.changed);
    EXPECT_EQ(removed.content, owner.text) << "the owner's file, byte for byte";
  }
}

}  // namespace
}  // namespace vandu::apps
