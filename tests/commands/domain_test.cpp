// `vandu domain add|list|remove` run as the real executable: refusals before anything changes, a
// Caddy validation that refuses the new file, and a full add, list and remove inside a sandbox
// where the real `caddy validate` checks the file and a listener stands in for the dashboard on
// 127.0.0.1:3080.
#include <filesystem>
#include <optional>

#include "base/json.hpp"
#include "support/bench.hpp"

namespace vandu {
namespace {

using namespace vandu::bench;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCaddyfile =
    "{\n\tadmin off\n}\n:3080 {\n\thandle_path /gateway* {\n\t\treverse_proxy 127.0.0.1:3000\n\t}\n"
    "\treverse_proxy 127.0.0.1:3081\n}\n";

// A caddy whose `validate` is the real one (or refuses with "bad") and whose `reload` succeeds.
void fakeCaddy(CliRunner& cli, bool refuse) {
  cli.bin().addScript("caddy", refuse ? "if [ \"$1\" = validate ]; then echo bad; exit 1; fi\nexit 0\n"
                                      : "if [ \"$1\" = validate ]; then exec /usr/bin/caddy \"$@\"; fi\nexit 0\n");
  cli.bin().add("sudo");
  cli.bin().add("systemctl");
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// `domain remove example.com` in the sandbox `box` (whose dashboard answers) on a home holding
// `caddyfile` and, when given, the registry `registry`: what it said, the files afterwards, and
// whether it reloaded Caddy.
struct DomainRemoveRun {
  RunResult r;
  std::string caddyfile, registry;
  bool reloaded = false;
};
DomainRemoveRun removeExampleCom(const Sandbox& box, const std::string& caddyfile,
                                 const std::optional<std::string>& registry) {
  FakeAPI api({.sandbox = &box});
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  fakeCaddy(cli, false);
  cli.home().write("Caddyfile", caddyfile);
  if (registry) cli.home().write(".vandu/custom-domains.json", *registry);
  RunResult r = cli.run({"domain", "remove", "example.com"});
  return {std::move(r), cli.home().read("Caddyfile"),
          cli.home().exists(".vandu/custom-domains.json") ? cli.home().read(".vandu/custom-domains.json") : "",
          !cli.bin().calls("systemctl").empty()};
}

TEST(DomainAdd, RefusesBadNamesAndAppsBeforeChangingAnything) {
  FakeAPI api;
  CliRunner cli(api);
  fakeCaddy(cli, false);
  cli.home().write("Caddyfile", kCaddyfile);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"domain", "add", "shop_1.test"}, "\"shop_1.test\" is not a valid domain name\n"},
      {{"domain", "add", "box.instances.vandu.example"},
       "\"box.instances.vandu.example\" is a vandu instance domain (served via the central proxy) — use your own "
       "domain or a vandu.example vanity subdomain\n"},
      {{"domain", "add", "a.test", "--app", "../../.ssh/x"},
       "invalid app name \"../../.ssh/x\" (lowercase letters, digits, hyphens; must start with a letter)\n"},
      {{"domain", "add", "a.test", "--app", "shop"}, "no app \"shop\" found (create it first with `vandu app create shop`)\n"},
  };
  for (const Case& c : cases) {
    RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, EndsWith(c.err)) << r;
  }
  EXPECT_TRUE(cli.bin().calls("sudo").empty());
  EXPECT_TRUE(cli.bin().calls("caddy").empty());
  EXPECT_EQ(cli.home().read("Caddyfile"), kCaddyfile);
  EXPECT_FALSE(exists(cli.home().path(".vandu/custom-domains.json")));
}

// A Caddyfile that Caddy would refuse with the domain's site (refused outright, or a site written
// without braces, which the new site would become a part of), or one where the new site would
// read two ways, stops `domain add` before any sudo step: no port opened, no capability granted,
// the file byte for byte.
TEST(DomainAdd, ARefusedValidationLeavesTheCaddyfileByteIdenticalAndRunsNoSudo) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  struct Case {
    const char* name;
    bool refuse;
    std::string caddyfile;
    std::string output;  // Caddy's words in the message
    std::string says = "Caddy config invalid: ";
    std::string ending = " — restored previous Caddyfile, no changes applied\n";
  };
  const Case cases[] = {
      {"refused", true, kCaddyfile, "bad"},
      {"braceless site", false, ":3080\nreverse_proxy 127.0.0.1:3081\n", "you must use curly braces"},
      // Accepted by Caddy 2.6, which closes the handle at the quoted "}"; a later Caddy would read
      // the new site inside the front, and no `domain remove` could take it out again.
      {"a quoted brace that reads the new site two ways", false,
       ":3080 {\n\thandle /x {\n\t\trespond \"}\"\n\treverse_proxy 127.0.0.1:3081\n}\n",
       "the quoted \"}\" on line 3 is a brace to Caddy 2.6 and text to later versions",
       "the site of \"shop.example.test\" would read two ways in the Caddyfile: ", " (write it without quotes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    CliRunner cli(api);
    fakeCaddy(cli, c.refuse);
    cli.bin().add("ufw");
    cli.home().write("Caddyfile", c.caddyfile);
    RunResult r = cli.run({"domain", "add", "shop.example.test", "--public", "--skip-dns-check"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("\n" + c.says)) << r;
    EXPECT_THAT(r.err, HasSubstr(c.output)) << r;
    EXPECT_THAT(r.err, EndsWith(c.ending)) << r;
    EXPECT_THAT(r.out, HasSubstr("! " + c.says)) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("✓"))) << r;
    EXPECT_EQ(cli.home().read("Caddyfile"), c.caddyfile);
    EXPECT_FALSE(exists(cli.home().path("Caddyfile.vandu-bak")));
    EXPECT_FALSE(exists(cli.home().path(".vandu/custom-domains.json")));
    EXPECT_TRUE(cli.bin().calls("sudo").empty()) << "no sudo step before the Caddyfile check";
    EXPECT_TRUE(cli.bin().calls("ufw").empty());
    // Only validated; no reload of the unchanged file.
    ASSERT_EQ(cli.bin().calls("caddy").size(), 1u);
    EXPECT_EQ(cli.bin().calls("caddy")[0][0], "validate");
  }
}

// The apply makes the domain's site again on the file as it stands then: a file changed after the
// check into one where the new site would read two ways (a quoted brace) fails the add with the
// reason, instead of a tick for a site that was not written, and nothing is registered.
TEST(DomainAdd, AFileChangedAfterTheCheckIsJudgedAgain) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  const std::string quoted = ":3080 {\n\thandle /x {\n\t\trespond \"}\"\n\treverse_proxy 127.0.0.1:3081\n}\n";
  FakeAPI api;
  CliRunner cli(api);
  cli.home().write("Caddyfile", kCaddyfile);
  cli.home().write("quoted", quoted);
  // The check's validation puts the owner's new text in place, as an editor that takes no lock.
  cli.bin().addScript("caddy", "if [ \"$1\" = validate ]; then\n  if [ ! -e '" + cli.home().path("edited") +
                                   "' ]; then : > '" + cli.home().path("edited") + "'; cp '" +
                                   cli.home().path("quoted") + "' '" + cli.home().path("Caddyfile") +
                                   "'; fi\n  exec /usr/bin/caddy \"$@\"\nfi\nexit 0\n");
  cli.bin().add("sudo");
  cli.bin().add("systemctl");
  cli.bin().add("ufw");
  RunResult r = cli.run({"domain", "add", "shop.example.test", "--public", "--skip-dns-check"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, EndsWith("the site of \"shop.example.test\" would read two ways in the Caddyfile: the quoted \"}\" "
                              "on line 3 is a brace to Caddy 2.6 and text to later versions (write it without quotes)\n"))
      << r;
  EXPECT_THAT(r.out, Not(HasSubstr("✓"))) << r;
  EXPECT_EQ(cli.home().read("Caddyfile"), quoted);
  EXPECT_FALSE(exists(cli.home().path(".vandu/custom-domains.json")));
  EXPECT_TRUE(cli.bin().calls("systemctl").empty()) << "nothing reloaded";
}

// `domain remove` takes out only the domain's own site (vandu's form, with or without its marker)
// or a marker whose site is gone; the owner's sites stay byte for byte. A site of the domain that
// vandu did not write stays, and so does the domain's registration: no tick, exit 1.
TEST(DomainRemove, RemovesOnlyItsOwnSite) {
  VANDU_REQUIRE_SANDBOX();
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  const std::string owners = "shop.example.net {\n\trespond \"shop\"\n}\n";
  const std::string marker = "# vandu-custom-domain: example.com\n";
  const std::string ownSite = "example.com {\n\tencode gzip\n\treverse_proxy 127.0.0.1:3081\n}\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // equal to before: nothing removed, and the command says so
  };
  const Case cases[] = {
      {"orphan marker above the owner's site", std::string(kCaddyfile) + "\n" + marker + owners,
       std::string(kCaddyfile) + "\n" + owners},
      {"vandu's site without its marker",
       std::string(kCaddyfile) + "\n" + owners + "\nexample.com {\n\treverse_proxy 127.0.0.1:3081\n}\n\n",
       std::string(kCaddyfile) + "\n" + owners + "\n"},
      {"the owner's site of the domain, without a marker", std::string(kCaddyfile) + "\n" + ownSite + "\n" + owners,
       std::string(kCaddyfile) + "\n" + ownSite + "\n" + owners},
      {"the owner's site of the domain under vandu's marker", std::string(kCaddyfile) + "\n" + marker + ownSite,
       std::string(kCaddyfile) + "\n" + marker + ownSite},
  };
  const std::string registry =
      "[\n  {\n    \"domain\": \"example.com\",\n    \"app_slug\": \"\",\n    \"port\": 3081,\n"
      "    \"public\": true,\n    \"include_www\": false\n  }\n]\n";
  Sandbox box;
  FakeAPI dashboard({.sandbox = &box, .port = 3080});
  dashboard.on("GET", "/", Reply::text(302, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DomainRemoveRun run = removeExampleCom(box, c.before, registry);
    const RunResult& r = run.r;
    EXPECT_EQ(run.caddyfile, c.after);
    if (c.after != c.before) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_EQ(r.out, "✓ Domain \"example.com\" removed (your built-in vandu domain is unaffected)\n") << r;
      EXPECT_EQ(run.registry, "[]\n");
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("✓"))) << r;
    EXPECT_THAT(r.err, HasSubstr("the site of \"example.com\" in the Caddyfile is not the one vandu writes: nothing "
                                 "removed, \"example.com\" stays configured")) << r;
    EXPECT_EQ(run.registry, registry);
    EXPECT_FALSE(run.reloaded) << "nothing reloaded";
  }
}

// A domain that is neither registered nor in the Caddyfile: nothing to remove, so a warning and no
// tick, and still exit 0 (a script making sure the domain is gone goes on). A site of the domain
// that vandu wrote but whose registration is gone is removed, and that is said with the tick alone.
TEST(DomainRemove, ADomainNotConfiguredGetsAWarningAndNoTick) {
  VANDU_REQUIRE_SANDBOX();
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  const std::string site = "\n# vandu-custom-domain: example.com\nexample.com {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  struct Case {
    const char* name;
    std::string before;
    const char* out;
  };
  const Case cases[] = {
      {"nowhere", kCaddyfile, "! Domain \"example.com\" is not configured here\n"},
      {"in the Caddyfile only", std::string(kCaddyfile) + site,
       "✓ Domain \"example.com\" removed (your built-in vandu domain is unaffected)\n"},
  };
  Sandbox box;
  FakeAPI dashboard({.sandbox = &box, .port = 3080});
  dashboard.on("GET", "/", Reply::text(302, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DomainRemoveRun run = removeExampleCom(box, c.before, std::nullopt);
    EXPECT_EQ(run.r.exitCode, 0) << run.r;
    EXPECT_EQ(run.r.out, c.out) << run.r;
    EXPECT_EQ(run.caddyfile, kCaddyfile);
  }
}

// A site of the domain that the owner wrote is refused by `domain add` before Caddy is asked (whose
// own "ambiguous site definition" would come as a refused validation), and a site that vandu
// cannot read whole (a quoted brace in the front: a brace to one Caddy, text to another) is not
// vandu's to remove: exit 1, the file and the registry as they were, the site named.
TEST(Domain, AnOwnersSiteOfTheDomainIsNamedAndLeftAlone) {
  const std::string marker = "# vandu-custom-domain: example.com\n";
  const std::string vandus = "example.com {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  const std::string registry =
      "[\n  {\n    \"domain\": \"example.com\",\n    \"app_slug\": \"\",\n    \"port\": 3081,\n"
      "    \"public\": true,\n    \"include_www\": false\n  }\n]\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string caddyfile;
    std::string err;  // what the message ends with
  };
  const Case cases[] = {
      {"add beside the owner's site",
       {"domain", "add", "example.com", "--public", "--skip-dns-check"},
       std::string(kCaddyfile) + "\nexample.com {\n\tencode gzip\n\treverse_proxy 127.0.0.1:3081\n}\n",
       "the site of \"example.com\" in the Caddyfile is not the one vandu writes\n"},
      {"remove with a quoted brace in the front",
       {"domain", "remove", "example.com"},
       ":3080 {\n\trespond \"}\" 200\n}\n\n" + marker + vandus,
       "the site of \"example.com\" in the Caddyfile reads two ways: the quoted \"}\" on line 2 is a brace to Caddy "
       "2.6 and text to later versions (write it without quotes): nothing removed, \"example.com\" stays configured "
       "— remove that site from ~/Caddyfile by hand, then run `vandu domain remove example.com` again\n"},
      // The owner's site to a later Caddy, a part of the front to Caddy 2.6: not vandu's either way.
      {"add beside a site that a quoted brace hides from Caddy 2.6",
       {"domain", "add", "example.com", "--public", "--skip-dns-check"},
       ":3080 {\n\trespond \"{\" 200\n}\n\nexample.com {\n\tencode gzip\n}\n",
       "the site of \"example.com\" in the Caddyfile reads two ways: the quoted \"{\" on line 2 is a brace to Caddy "
       "2.6 and text to later versions (write it without quotes)\n"},
      {"remove a site that a quoted brace hides from Caddy 2.6",
       {"domain", "remove", "example.com"},
       ":3080 {\n\trespond \"{\" 200\n}\n\nexample.com {\n\tencode gzip\n}\n",
       "the site of \"example.com\" in the Caddyfile reads two ways: the quoted \"{\" on line 2 is a brace to Caddy "
       "2.6 and text to later versions (write it without quotes): nothing removed, \"example.com\" stays configured "
       "— remove that site from ~/Caddyfile by hand, then run `vandu domain remove example.com` again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    CliRunner cli(api);
    fakeCaddy(cli, false);
    cli.bin().add("ufw");
    cli.home().write("Caddyfile", c.caddyfile);
    cli.home().write(".vandu/custom-domains.json", registry);
    RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, EndsWith(c.err)) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("✓"))) << r;
    EXPECT_EQ(cli.home().read("Caddyfile"), c.caddyfile);
    EXPECT_EQ(cli.home().read(".vandu/custom-domains.json"), registry);
    EXPECT_TRUE(cli.bin().calls("caddy").empty()) << "Caddy is never asked";
    EXPECT_TRUE(cli.bin().calls("sudo").empty());
    EXPECT_TRUE(cli.bin().calls("ufw").empty());
  }
}

TEST(Domain, AddListRemoveWithRealValidationAndALiveDashboard) {
  VANDU_REQUIRE_SANDBOX();
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  std::optional<FakeAPI> dashboard;
  dashboard.emplace(FakeAPI::Options{.sandbox = &box, .port = 3080});
  dashboard->on("GET", "/", Reply::text(302, ""));

  CliRunner cli(api);
  cli.options().inSandbox = &box;
  fakeCaddy(cli, false);
  cli.home().write("Caddyfile", kCaddyfile);

  RunResult r = cli.run({"domain", "add", "Shop.Example.test.", "--public", "--skip-dns-check"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Domain shop.example.test is configured\n"
                               "  Serving this instance (dashboard) at the domain root\n"
                               "  Access:    public (no login)\n"
                               "Checking HTTPS (the certificate may take a few seconds on first use)...\n"
                               "! Could not reach https://shop.example.test yet: "));
  EXPECT_THAT(r.out, EndsWith("! "
                              "  This is normal right after adding a domain — give DNS + the certificate a minute, "
                              "then retry in a browser.\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("DNS:")));
  EXPECT_EQ(cli.home().read("Caddyfile"),
            std::string(kCaddyfile) +
                "\n# vandu-custom-domain: shop.example.test\nshop.example.test {\n\treverse_proxy 127.0.0.1:3081\n}\n");
  EXPECT_FALSE(exists(cli.home().path("Caddyfile.vandu-bak")));
  std::string registry = cli.home().read(".vandu/custom-domains.json");
  EXPECT_THAT(registry, ContainsRegex("^\\[\n  \\{\n    \"domain\": \"shop.example.test\",\n    \"app_slug\": \"\",\n"
                                      "    \"port\": 3081,\n    \"public\": true,\n    \"include_www\": false,\n"
                                      "    \"created_at\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"\n"
                                      "  \\}\n\\]\n$"));
  EXPECT_EQ(cli.bin().calls("sudo"),
            (std::vector<std::vector<std::string>>{{"-n", "setcap", "cap_net_bind_service=+ep", cli.bin().dir() + "/caddy"}}));
  // The Caddyfile has `admin off`: Caddy is restarted to take it, no reload is tried.
  EXPECT_EQ(cli.bin().calls("caddy").back()[0], "validate");
  EXPECT_EQ(cli.bin().calls("systemctl").back(),
            (std::vector<std::string>{"--user", "restart", "caddy.service"}));

  RunResult list = cli.run({"domain", "list"});
  EXPECT_EQ(list.out, "• shop.example.test\n    → instance (dashboard), public\n") << list;

  // A second domain while the dashboard is gone: rolled back to the exact bytes before it.
  const std::string withShop = cli.home().read("Caddyfile");
  dashboard.reset();
  RunResult down = cli.run({"domain", "add", "b.example.test", "--www", "--skip-dns-check"});
  EXPECT_EQ(down.exitCode, 1) << down;
  EXPECT_THAT(down.err, EndsWith("dashboard (:3080) stopped responding after reload — restored previous Caddyfile, "
                                 "no changes applied\n"));
  EXPECT_EQ(cli.home().read("Caddyfile"), withShop);
  EXPECT_EQ(cli.home().read(".vandu/custom-domains.json"), registry);
  dashboard.emplace(FakeAPI::Options{.sandbox = &box, .port = 3080});

  RunResult rm = cli.run({"domain", "rm", "shop.example.test"});
  ASSERT_EQ(rm.exitCode, 0) << rm;
  EXPECT_EQ(rm.out, "✓ Domain \"shop.example.test\" removed (your built-in vandu domain is unaffected)\n");
  EXPECT_EQ(cli.home().read("Caddyfile"), kCaddyfile);
  EXPECT_EQ(cli.home().read(".vandu/custom-domains.json"), "[]\n");
  EXPECT_EQ(cli.run({"domain", "list"}).out,
            "No custom domains configured. Add one with: vandu domain add <domain> --app <slug>\n");

  RunResult again = cli.run({"domain", "remove", "shop.example.test"});
  EXPECT_EQ(again.exitCode, 0) << again;
  EXPECT_EQ(again.out, "! Domain \"shop.example.test\" is not configured here\n");
}

}  // namespace
}  // namespace vandu
