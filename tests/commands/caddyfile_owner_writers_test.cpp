// The Caddyfile writers of `setup chat`, `domain add`/`remove` and `app public`/`private`, run as
// the real executable over the owner files that are not the standard layout, judged by the real
// `caddy adapt`: the file still loads, every owner line stays in order and what the command added
// is reachable (the web-chat route, the app's route, the domain's site); or the command changed
// nothing, said why and printed no tick for it.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "apps/caddy_route.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_adapt_check.hpp"
#include "support/app_database.hpp"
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
                                  const OwnerCaddyfile& file) {
  const bool marked = owner.starts_with(kOwnerBom);
  EXPECT_EQ(out.starts_with(kOwnerBom), marked);
  const std::size_t skip = marked && out.starts_with(kOwnerBom) ? 3 : 0;
  std::string lost;
  EXPECT_TRUE(keepsOwnerLines(owner.substr(marked ? 3 : 0), out.substr(skip), &lost)) << "lost: " << lost << "\n" << out;
  EXPECT_TRUE(keepsLineBreaks(owner, out)) << "a line without its CR:\n" << out;
  auto [loads, json] = adaptCaddyfileText(out, file.files);
  EXPECT_TRUE(loads) << json << "\n" << out;
  if (!loads) return "";
  for (const std::string& path : paths) {
    EXPECT_TRUE(routeReachable(json, path, file.listen, file.host)) << path << "\n" << json << "\n" << out;
  }
  return json;
}

// Writes the owner's Caddyfile, and the files it imports beside it, into the home.
void ownerWriteFiles(const TempHome& home, const OwnerCaddyfile& owner) {
  home.write("Caddyfile", owner.text);
  for (const auto& [name, content] : owner.files) home.write(name, content);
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

// A `caddy` whose `validate` and `adapt` are the real ones and whose other commands (reload,
// setcap's target) succeed without a running Caddy.
void ownerWritersFakeCaddy(CliRunner& cli) {
  cli.bin().addScript("caddy", "case \"$1\" in validate|adapt) exec /usr/bin/caddy \"$@\";; esac\nexit 0\n");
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
    ownerWriteFiles(cli.home(), owner);
    RunResult r = cli.run({"setup", "chat"});
    const std::string after = cli.home().read("Caddyfile");
    if (owner.hasPlace && !owner.noFront.empty()) {
      // Caddy sends /vanduchat/ to no site of the file: the step fails, saying why, nothing changed.
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.out, Not(HasSubstr("added /vanduchat route"))) << r;
      EXPECT_THAT(r.err, HasSubstr("✗ VanduChat setup failed: Could not find insertion point in Caddyfile (")) << r;
      EXPECT_THAT(r.err, HasSubstr(owner.noFront)) << r;
      // What to change, then the block.
      EXPECT_THAT(r.err, HasSubstr(owner.remedy)) << r;
      EXPECT_THAT(r.err, HasSubstr(", then add this manually (or run this command again):\n    handle_path /vanduchat* {\n"))
          << r;
      EXPECT_EQ(after, owner.text) << "nothing changed";
    } else if (owner.hasPlace) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_THAT(r.out, HasSubstr("  [6/10] Patching Caddyfile... ✓ added /vanduchat route (port 42000)\n")) << r;
      ownerWriterExpectGood(owner.text, after, {"/vanduchat*"}, owner);
      if (!owner.kept.empty()) {
        EXPECT_THAT(after, HasSubstr(owner.kept));
      }
    } else {
      // The set-up stops at this step: its error, with the block to add by hand.
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.out, HasSubstr("  [6/10] Patching Caddyfile... \n")) << r;
      EXPECT_THAT(r.out, Not(HasSubstr("added /vanduchat route"))) << r;
      EXPECT_THAT(r.err, HasSubstr("✗ VanduChat setup failed: Could not find insertion point in Caddyfile (" + owner.why +
                                   ") — write "))
          << r;
      EXPECT_THAT(r.err, HasSubstr(" with braces: its address, then \"{\", its directives and \"}\" on a line of its own, "
                                   "then add this manually (or run this command again):\n"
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
    ownerWriteFiles(cli.home(), owner);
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
    const std::string json = ownerWriterExpectGood(owner.text, added, {}, owner);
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
    ownerWriteFiles(cli.home(), owner);
    if (!owner.hasPlace || !owner.noFront.empty()) {
      // No route could be added for the app, so there is none to open: nothing changes.
      EXPECT_THROW(apps::addCaddyRoute(path, "ledger", 3090), Error);
      RunResult pub = cli.run({"app", "public", "ledger"});
      EXPECT_EQ(pub.exitCode, 1) << pub;
      // Why there is none, and what to do.
      EXPECT_THAT(pub.err, HasSubstr("no Caddy route for app \"ledger\": " +
                                     (owner.noFront.empty() ? owner.why : std::string()) ))
          << pub;
      EXPECT_THAT(pub.err, HasSubstr(owner.noFront.empty() ? owner.why : owner.noFront)) << pub;
      EXPECT_THAT(pub.err, HasSubstr(owner.remedy)) << pub;
      EXPECT_THAT(pub.err, HasSubstr(", so none could be added — ")) << pub;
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
    ownerWriterExpectGood(owner.text, opened, {"/apps/ledger"}, owner);

    RunResult priv = cli.run({"app", "private", "ledger"});
    ASSERT_EQ(priv.exitCode, 0) << priv;
    EXPECT_EQ(priv.out, "✓ App \"ledger\" is now PRIVATE — visitors are redirected to login\n");
    EXPECT_EQ(cli.home().read("Caddyfile"), created) << "the gate is back as app create wrote it";
    ownerWriterExpectGood(owner.text, created, {"/apps/ledger"}, owner);
  }
}

// `app private` writes the login gate only where the app's requests pass it: where an owner's
// route answers them before the app's gated handle (a duplicate of it, a shadowing handle with
// another upstream), the command refuses, says what to change, and the file stays as it was; a
// gate already in the app's handle is not reported as "already private" then either.
TEST(OwnerCaddyfileCommands, AppPrivateOnlyWhereTheAppsRequestsPassTheGate) {
  bench::CaddyHome caddyHome;
  FakeAPI api;
  CliRunner cli(api);
  ownerWritersFakeCaddy(cli);
  const std::string open = "\t@ledger path /apps/ledger /apps/ledger/*\n\thandle @ledger {\n"
                           "\t\turi strip_prefix /apps/ledger\n\t\treverse_proxy 127.0.0.1:3090\n\t}\n";
  const std::string gated = "\t@ledger path /apps/ledger /apps/ledger/*\n\thandle @ledger {\n"
                            "\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /api/auth/verify\n\t\t\tcopy_headers Cookie\n"
                            "\t\t\theader_up X-Forwarded-Uri {http.request.orig_uri}\n\t\t}\n"
                            "\t\turi strip_prefix /apps/ledger\n\t\treverse_proxy 127.0.0.1:3090\n\t}\n";
  const std::string tail = "\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";
  // An owner's route for the app's path, ahead of its handle.
  const std::string duplicate = "\thandle /apps/ledger/* {\n\t\treverse_proxy 127.0.0.1:3090\n\t}\n";
  const std::string elsewhere =
      "\thandle /apps/ledger/* {\n\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /api/auth/verify\n\t\t}\n"
      "\t\treverse_proxy 127.0.0.1:3999\n\t}\n";
  struct Case {
    const char* name;
    std::string text;
    std::string why;  // a part of the refusal
  };
  const Case cases[] = {
      {"a duplicate open handle before the public route", ":3080 {\n" + duplicate + open + tail, "without the login check"},
      {"a gated handle to another upstream before the public route", ":3080 {\n" + elsewhere + open + tail,
       "reverse_proxy 127.0.0.1:3999 in the site :3080 answers it first"},
      {"the gate already there, a duplicate open handle before it", ":3080 {\n" + duplicate + gated + tail,
       "without the login check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli.home().write("Caddyfile", c.text);
    RunResult priv = cli.run({"app", "private", "ledger"});
    EXPECT_EQ(priv.exitCode, 1) << priv;
    EXPECT_THAT(priv.err, HasSubstr("app \"ledger\" ")) << priv;
    EXPECT_THAT(priv.err, HasSubstr(c.why)) << priv;
    // The owner's block is named as written, with its line.
    EXPECT_THAT(priv.err, HasSubstr("(nothing changed) — remove or change the block \"handle /apps/ledger/* {\" (line 2) "
                                    "of the site \":3080\" (line 1), which answers /apps/ledger/ before the app's handle"))
        << priv;
    EXPECT_THAT(priv.out, Not(HasSubstr("PRIVATE"))) << priv;
    EXPECT_THAT(priv.out, Not(HasSubstr("private"))) << priv;
    EXPECT_EQ(cli.home().read("Caddyfile"), c.text) << "nothing changed";
  }
}

// Every route the web-chat set-up and app create report added answers through the real Caddy
// on http://127.0.0.1:3080<path>, for Host 127.0.0.1:3080 and localhost:3080, from the upstream
// it names: the web chat's on 127.0.0.1:42000, the app's on its port behind the dashboard's login
// check. Where Caddy would send those requests to no site of the file, the writers refuse and the
// file stays as it was.
TEST(OwnerCaddyfileCommands, EveryReportedRouteAnswersOnTheFront) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  bench::CaddyHome caddyHome;  // the writers' caddy runs from this process
  FakeAPI chat(FakeAPI::Options{.sandbox = &box, .port = caddy::kWebChatPort});
  chat.on("GET", "/", Reply::text(200, "web chat"));
  FakeAPI dashboard(FakeAPI::Options{.sandbox = &box, .port = 3081});
  dashboard.on("GET", "/api/auth/verify", Reply::text(200, ""));
  dashboard.on("GET", "/", Reply::text(200, "dashboard"));
  FakeAPI app(FakeAPI::Options{.sandbox = &box, .port = 3090});
  app.on("GET", "/", Reply::text(200, "ledger app"));

  for (const OwnerCaddyfile& owner : ownerCaddyfiles()) {
    if (!owner.hasPlace || owner.listen != ":3080") continue;
    SCOPED_TRACE(owner.name);
    TempHome home;
    ownerWriteFiles(home, owner);
    const std::string path = home.path("Caddyfile");
    const caddy::chatSetupStep chatStep = caddy::patchCaddyfile(path, caddy::kWebChatPort);
    std::optional<std::string> appError;
    try {
      EXPECT_EQ(apps::addCaddyRoute(path, "ledger", 3090), apps::CaddyRouteChange::Added);
    } catch (const Error& e) {
      appError = e.what();
    }
    if (!owner.noFront.empty()) {
      EXPECT_EQ(chatStep.Status, "error") << chatStep.Detail;
      EXPECT_THAT(chatStep.Detail, HasSubstr(owner.noFront));
      EXPECT_THAT(chatStep.Detail, HasSubstr(owner.remedy));
      ASSERT_TRUE(appError);
      EXPECT_THAT(*appError, HasSubstr(owner.noFront));
      EXPECT_THAT(*appError, HasSubstr(owner.remedy));
      EXPECT_EQ(home.read("Caddyfile"), owner.text) << "nothing changed";
      continue;
    }
    ASSERT_EQ(chatStep.Status, "fixed") << chatStep.Detail;
    ASSERT_FALSE(appError) << *appError;

    std::filesystem::create_directories(home.path(".vandu/run"));
    NetProcess front(box, {"/usr/bin/caddy", "run", "--adapter", "caddyfile", "--config", path}, home.path());
    bench::HttpResult got;
    // Until Caddy listens and relays (502 while an upstream's site is not up yet).
    const auto answer = [&](const std::string& url, const std::string& host) {
      bench::pollUntil(
          [&] {
            got = bench::httpRequest("GET", url, "", {.headers = {{"Host", host}}, .sandbox = &box});
            return got.status != 0 && got.status != 502;
          },
          std::chrono::seconds(10), std::chrono::milliseconds(100));
      return got.body;
    };
    for (const char* host : {"127.0.0.1:3080", "localhost:3080"}) {
      SCOPED_TRACE(host);
      EXPECT_EQ(answer("http://127.0.0.1:3080/vanduchat/", host), "web chat") << got.status << got.error << "\n"
                                                                              << home.read("Caddyfile");
      EXPECT_EQ(answer("http://127.0.0.1:3080/apps/ledger/", host), "ledger app") << got.status << got.error << "\n"
                                                                                  << home.read("Caddyfile");
    }
  }
}

}  // namespace
}  // namespace vandu
