// The Caddyfile writers of `setup chat`, `domain add`/`remove` and `app public`/`private`, run as
// the real executable over the owner files that are not the standard layout, judged by the real
// `caddy adapt`: the file still loads, every owner line stays in order and what the command added
// is reachable (the web-chat route, the app's route, the domain's site); or the command changed
// nothing, said why and printed no tick for it.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "apps/caddy_route.hpp"
#include "caddy/caddy_adapt_check.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu {
namespace {

using namespace vandu::bench;
using namespace vandu::caddy::testing;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kOwnerBom = "\xEF\xBB\xBF";

// Loads, keeps the owner's lines in order (a byte-order mark stays first) and reaches each path.
// Returns the adapted JSON.
std::string ownerWriterExpectGood(const std::string& owner, const std::string& out, const std::vector<std::string>& paths,
                                  const std::string& listen = ":3080") {
  const bool marked = owner.starts_with(kOwnerBom);
  EXPECT_EQ(out.starts_with(kOwnerBom), marked);
  const std::size_t skip = marked && out.starts_with(kOwnerBom) ? 3 : 0;
  std::string lost;
  EXPECT_TRUE(keepsOwnerLines(owner.substr(marked ? 3 : 0), out.substr(skip), &lost)) << "lost: " << lost << "\n" << out;
  auto [loads, json] = adaptCaddyfileText(out);
  EXPECT_TRUE(loads) << json << "\n" << out;
  if (!loads) return "";
  for (const std::string& path : paths) {
    EXPECT_TRUE(routeReachable(json, path, listen)) << path << "\n" << json << "\n" << out;
  }
  return json;
}

// Whether some server of the adapted JSON routes the host name `host` at its top level.
bool ownerHostServed(const std::string& adapted, const std::string& host) {
  const nlohmann::json j = nlohmann::json::parse(adapted, nullptr, false);
  if (j.is_discarded() || !j["apps"]["http"]["servers"].is_object()) return false;
  for (const auto& [name, server] : j["apps"]["http"]["servers"].items()) {
    for (const auto& route : server.value("routes", nlohmann::json::array())) {
      for (const auto& m : route.value("match", nlohmann::json::array())) {
        for (const auto& h : m.value("host", nlohmann::json::array())) {
          if (h == host) return true;
        }
      }
    }
  }
  return false;
}

// A `caddy` whose `validate` is the real one and whose other commands (reload, setcap's target)
// succeed without a running Caddy.
void ownerWritersFakeCaddy(CliRunner& cli) {
  cli.bin().addScript("caddy", "if [ \"$1\" = validate ]; then exec /usr/bin/caddy \"$@\"; fi\nexit 0\n");
  cli.bin().add("sudo");
  cli.bin().add("systemctl");
}

TEST(OwnerCaddyfileCommands, SetupChatAddsItsRouteOrSaysWhyNot) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  cli.options().inSandbox = &box;
  cli.bin().add("systemctl");
  cli.bin().add("sudo");
  cli.bin().addScript("fuser", "printf '42000/tcp:' >&2; printf '  4242'");
  cli.bin().add("journalctl");
  cli.home().write(".vandu/domain", "box.example.test\n");
  cli.home().write(".vandu/api-key", "key-123\n", 0600);
  cli.home().write(".vandu/gateway-token", "gwtok-0123456789abcdef\n", 0600);
  cli.home().write(".config/systemd/user/caddy.service", "[Service]\nExecStart=/usr/bin/caddy run --config %h/Caddyfile\n");
  cli.home().write(".npm-global/lib/node_modules/openclaw/package.json", "{\n  \"name\": \"openclaw\",\n  \"version\": \"2026.5.7\"\n}\n");

  for (const OwnerCaddyfile& owner : ownerCaddyfiles()) {
    SCOPED_TRACE(owner.name);
    cli.home().write("Caddyfile", owner.text);
    RunResult r = cli.run({"setup", "chat"});
    const std::string after = cli.home().read("Caddyfile");
    if (owner.hasPlace) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_THAT(r.out, HasSubstr("  [6/10] Patching Caddyfile... ✓ added /vanduchat route (port 42000)\n")) << r;
      ownerWriterExpectGood(owner.text, after, {"/vanduchat*"}, owner.listen);
      if (!owner.kept.empty()) {
        EXPECT_THAT(after, HasSubstr(owner.kept));
      }
    } else {
      // The set-up stops at this step: its error, with the block to add by hand.
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.out, HasSubstr("  [6/10] Patching Caddyfile... \n")) << r;
      EXPECT_THAT(r.out, Not(HasSubstr("added /vanduchat route"))) << r;
      EXPECT_THAT(r.err, HasSubstr("✗ VanduChat setup failed: Could not find insertion point in Caddyfile (" + owner.why +
                                   ") — add this manually:\n"
                                   "    handle_path /vanduchat* {\n"))
          << r;
      EXPECT_EQ(after, owner.text) << "nothing changed";
    }
  }
}

TEST(OwnerCaddyfileCommands, DomainAddAndRemoveKeepTheOwnersFile) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  // Stands in for the local web front that must still answer after each change.
  FakeAPI front(FakeAPI::Options{.sandbox = &box, .port = 3080});
  front.on("GET", "/", Reply::text(302, ""));
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  ownerWritersFakeCaddy(cli);

  for (const OwnerCaddyfile& owner : ownerCaddyfiles()) {
    SCOPED_TRACE(owner.name);
    cli.home().write("Caddyfile", owner.text);
    std::filesystem::remove(cli.home().path(".vandu/custom-domains.json"));
    RunResult add = cli.run({"domain", "add", "shop.example.test", "--skip-dns-check"});
    const std::string added = cli.home().read("Caddyfile");
    if (!owner.hasPlace) {
      // A site after one written without braces is no site to Caddy: the text is refused.
      EXPECT_EQ(add.exitCode, 1) << add;
      EXPECT_THAT(add.err, HasSubstr("Caddy config invalid: ")) << add;
      EXPECT_THAT(add.err, HasSubstr("restored previous Caddyfile, no changes applied")) << add;
      EXPECT_THAT(add.out, Not(HasSubstr("✓"))) << add;
      EXPECT_EQ(added, owner.text) << "nothing changed";
      continue;
    }
    ASSERT_EQ(add.exitCode, 0) << add;
    EXPECT_THAT(add.out, HasSubstr("✓ Domain shop.example.test is configured\n")) << add;
    const std::string json = ownerWriterExpectGood(owner.text, added, {});
    EXPECT_TRUE(ownerHostServed(json, "shop.example.test")) << json << "\n" << added;

    RunResult rm = cli.run({"domain", "remove", "shop.example.test"});
    ASSERT_EQ(rm.exitCode, 0) << rm;
    EXPECT_EQ(cli.home().read("Caddyfile"), owner.text) << "the owner's file, byte for byte";
  }
}

TEST(OwnerCaddyfileCommands, AppPublicAndPrivateKeepTheRouteReachable) {
  bench::CaddyHome caddyHome;  // the real caddy runs from this process
  FakeAPI api;
  CliRunner cli(api);
  ownerWritersFakeCaddy(cli);
  const std::string path = cli.home().path("Caddyfile");

  for (const OwnerCaddyfile& owner : ownerCaddyfiles()) {
    SCOPED_TRACE(owner.name);
    cli.home().write("Caddyfile", owner.text);
    if (!owner.hasPlace) {
      // No route could be added for the app, so there is none to open: nothing changes.
      EXPECT_THROW(apps::addCaddyRoute(path, "ledger", 3090), Error);
      RunResult pub = cli.run({"app", "public", "ledger"});
      EXPECT_EQ(pub.exitCode, 1) << pub;
      // Why there is none, and what to do.
      EXPECT_THAT(pub.err, HasSubstr("no Caddy route for app \"ledger\": " + owner.why + ", so none could be added — "))
          << pub;
      EXPECT_THAT(pub.err, HasSubstr("then run `vandu app create ledger` again\n")) << pub;
      EXPECT_THAT(pub.out, Not(HasSubstr("✓"))) << pub;
      EXPECT_EQ(cli.home().read("Caddyfile"), owner.text);
      continue;
    }
    ASSERT_EQ(apps::addCaddyRoute(path, "ledger", 3090), apps::CaddyRouteChange::Added);
    const std::string created = cli.home().read("Caddyfile");

    RunResult pub = cli.run({"app", "public", "ledger"});
    ASSERT_EQ(pub.exitCode, 0) << pub;
    EXPECT_EQ(pub.out, "✓ App \"ledger\" is now PUBLIC — anyone can open /apps/ledger/ without logging in\n");
    const std::string opened = cli.home().read("Caddyfile");
    EXPECT_NE(opened, created);
    ownerWriterExpectGood(owner.text, opened, {"/apps/ledger"}, owner.listen);

    RunResult priv = cli.run({"app", "private", "ledger"});
    ASSERT_EQ(priv.exitCode, 0) << priv;
    EXPECT_EQ(priv.out, "✓ App \"ledger\" is now PRIVATE — visitors are redirected to login\n");
    EXPECT_EQ(cli.home().read("Caddyfile"), created) << "the gate is back as app create wrote it";
    ownerWriterExpectGood(owner.text, created, {"/apps/ledger"}, owner.listen);
  }
}

}  // namespace
}  // namespace vandu
