// Custom domains on the host: names, the registry file, the site blocks, and the guarded apply of
// ~/Caddyfile (real `caddy validate` where it decides, a fake caddy where a refusal is forced).
#include "caddy/custom_domain_caddy.hpp"
#include "caddy/custom_domains.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "host/host_bench.hpp"
#include "support/faults.hpp"
#include "support/poll.hpp"

namespace vandu::caddy {
namespace {

using namespace vandu::host::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

CustomDomainEntry entry(std::string domain, int port = 3081, bool isPublic = true, bool www = false) {
  CustomDomainEntry e;
  e.Domain = std::move(domain);
  e.Port = port;
  e.Public = isPublic;
  e.IncludeWWW = www;
  return e;
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- Names -----------------------------------------------------------------------------------------

TEST(NormalizeDomain, SchemePathCaseAndOneTrailingDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Shop.Example.com/path/", "shop.example.com"},
      {"  http://a.test  ", "a.test"},
      {"https://http://a.test", "a.test"},
      {"a.test.", "a.test"},
      {"a.test..", "a.test."},
      {"a.test:8080/x", "a.test:8080"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeDomain(in), want) << in;
}

TEST(CheckCustomDomainName, RefusesNonDomainsAndTheServicesOwnNames) {
  for (const char* bad : {"a.test.", "a.test:8080", "10.0.0.1", "localhost", "a_b.test", "a.b.123", "-a.test", ""}) {
    EXPECT_EQ(errorOf([&] { checkCustomDomainName(bad); }), base::quote(bad) + " is not a valid domain name") << bad;
  }
  const std::string web = buildinfo::WebDomain;
  const std::string inZone = std::string("box") + buildinfo::InstanceZone;
  for (const std::string& own : {web, inZone}) {
    EXPECT_EQ(errorOf([&] { checkCustomDomainName(own); }),
              base::quote(own) + " is a vandu instance domain (served via the central proxy) — use your own domain or a " +
                  web + " vanity subdomain");
  }
  EXPECT_EQ(errorOf([&] { checkCustomDomainName("shop." + web); }), "");
  EXPECT_EQ(errorOf([&] { checkCustomDomainName("shop.example.test"); }), "");
}

TEST(CheckDomainDNS, ComparesEachNameWithThePublicAddress) {
  FakeAPI echo;
  echo.on("GET", "/ip", Reply::text(200, " 127.0.0.1\n"));
  echo.on("GET", "/other", Reply::text(200, "192.0.2.7"));
  echo.on("GET", "/junk", Reply::text(200, "<html>nope</html>"));
  auto here = checkDomainDNS("localhost", false, echo.url() + "/ip");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_TRUE(here[0].Ok);
  EXPECT_EQ(here[0].Text, "DNS: localhost → 127.0.0.1 ✓");

  auto elsewhere = checkDomainDNS("localhost", false, echo.url() + "/other");
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_FALSE(elsewhere[0].Ok);
  EXPECT_THAT(elsewhere[0].Text, StartsWith("DNS: localhost points to "));
  EXPECT_THAT(elsewhere[0].Text, HasSubstr("127.0.0.1"));
  EXPECT_THAT(elsewhere[0].Text, ::testing::EndsWith(", not this VM (192.0.2.7). Update the A record or the certificate won't issue."));

  auto unknown = checkDomainDNS("localhost", true, echo.url() + "/junk");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Text, "Could not determine this VM's public IP — skipping DNS check");
}

// ---- Registry ----------------------------------------------------------------------------------------

TEST(CustomDomainsRegistry, SavesSortedWithFinalLineFeedAndReadsBack) {
  HostEnv env;
  auto a = entry("b.test", 3085, false, true);
  a.AppSlug = "shop";
  a.CreatedAt = "2026-01-02T03:04:05Z";
  auto b = entry("a.test");
  saveCustomDomains(env.home(), {a, b});
  EXPECT_EQ(readFile(env.path(".vandu/custom-domains.json")),
            "[\n  {\n    \"domain\": \"a.test\",\n    \"app_slug\": \"\",\n    \"port\": 3081,\n    \"public\": true,\n"
            "    \"include_www\": false\n  },\n  {\n    \"domain\": \"b.test\",\n    \"app_slug\": \"shop\",\n"
            "    \"port\": 3085,\n    \"public\": false,\n    \"include_www\": true,\n"
            "    \"created_at\": \"2026-01-02T03:04:05Z\"\n  }\n]\n");
  EXPECT_EQ(fileMode(env.path(".vandu/custom-domains.json")), 0644);
  auto back = loadCustomDomains(env.home());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].hostnames(), (std::vector<std::string>{"b.test", "www.b.test"}));

  saveCustomDomains(env.home(), {});
  EXPECT_EQ(readFile(env.path(".vandu/custom-domains.json")), "[]\n");
  writeFile(env.path(".vandu/custom-domains.json"), " \n");
  EXPECT_TRUE(loadCustomDomains(env.home()).empty());
  writeFile(env.path(".vandu/custom-domains.json"), "{");
  EXPECT_THAT(errorOf([&] { loadCustomDomains(env.home()); }), StartsWith("parse custom-domains registry: "));
}

TEST(CustomDomainsRegistry, UpsertReplacesInPlaceAndRemoveTellsWhetherItDropped) {
  auto rows = upsertCustomDomainEntry({entry("a.test"), entry("b.test")}, entry("a.test", 3090));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Port, 3090);
  rows = upsertCustomDomainEntry(rows, entry("c.test"));
  EXPECT_EQ(rows.back().Domain, "c.test");
  auto [left, removed] = removeCustomDomainEntry(rows, "b.test");
  EXPECT_TRUE(removed);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_FALSE(removeCustomDomainEntry(left, "b.test").second);
}

// ---- Site blocks -------------------------------------------------------------------------------------

constexpr const char* kPublicBlock =
    "# vandu-custom-domain: example.com\nexample.com, www.example.com {\n\treverse_proxy 127.0.0.1:3085\n}\n";

TEST(CustomDomainBlock, PublicHasFourLinesPrivateEight) {
  EXPECT_EQ(renderCustomDomainBlock(entry("example.com", 3085, true, true)), kPublicBlock);
  EXPECT_EQ(renderCustomDomainBlock(entry("shop.test", 3081, false)),
            "# vandu-custom-domain: shop.test\nshop.test {\n\tforward_auth 127.0.0.1:3081 {\n\t\turi /api/auth/verify\n"
            "\t\tcopy_headers Cookie\n\t}\n\treverse_proxy 127.0.0.1:3081\n}\n");
}

TEST(CustomDomainBlock, UpsertAndRemoveKeepOneBlankLineBetweenParts) {
  const std::string base = ":3080 {\n\trespond ok\n}\n";
  const std::string a = renderCustomDomainBlock(entry("a.test"));
  const std::string b = renderCustomDomainBlock(entry("b.test"));
  const std::string au = renderCustomDomainBlock(entry("example.com.au"));
  const std::string ex = renderCustomDomainBlock(entry("example.com"));
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      // One blank line before the block; the file's own trailing blank lines stay after it.
      {"upsert after several blank lines", upsertCustomDomainBlock(base + "\n\n\n", entry("a.test")),
       base + "\n" + a + "\n\n\n"},
      {"upsert into empty text", upsertCustomDomainBlock("", entry("a.test")), a},
      {"upsert moves the block to the end", upsertCustomDomainBlock(base + "\n" + a + "\n" + b, entry("a.test")),
       base + "\n" + b + "\n" + a},
      {"blocks already last in order stay unchanged", upsertCustomDomainBlock(base + "\n" + a, entry("a.test")),
       base + "\n" + a},
      {"remove between two parts", removeCustomDomainBlock(base + "\n" + a + "\n" + b, "a.test"), base + "\n" + b},
      {"remove the last block", removeCustomDomainBlock(base + "\n" + a, "a.test"), base},
      {"remove the only content", removeCustomDomainBlock(a, "a.test"), ""},
      {"a longer name that begins with the domain stays",
       removeCustomDomainBlock(base + "\n" + au + "\n" + ex, "example.com"), base + "\n" + au},
      // Blocks cut short (a write that stopped part-way) go up to the next block or the end; a
      // marker with no site of its domain below goes alone.
      {"marker without a brace", removeCustomDomainBlock("# vandu-custom-domain: a.test\nno brace\n", "a.test"),
       "no brace\n"},
      {"marker alone at the end", removeCustomDomainBlock(base + "\n# vandu-custom-domain: a.test", "a.test"), base},
      {"marker without a closing brace", removeCustomDomainBlock("# vandu-custom-domain: a.test\na.test {\n", "a.test"), ""},
      {"unclosed block before another block",
       removeCustomDomainBlock(base + "\n# vandu-custom-domain: a.test\na.test {\n\treverse_pro\n" + b, "a.test"),
       base + "\n" + b},
      {"upsert replaces an unclosed block",
       upsertCustomDomainBlock(base + "\n# vandu-custom-domain: a.test\na.test {\n\treverse_proxy 127.0.0.1:3", entry("a.test")),
       base + "\n" + a},
      // Caddy reads b.test's lines as a part of the unclosed a.test block: no site of b.test.
      {"a block inside an unclosed one is no site",
       removeCustomDomainBlock("# vandu-custom-domain: a.test\na.test {\n" + b + "\n" + a, "b.test"),
       "# vandu-custom-domain: a.test\na.test {\n" + b + "\n" + a},
      {"not there", removeCustomDomainBlock(base, "a.test"), base},
      {"only the first of two blocks goes", removeCustomDomainBlock(a + "\n" + a, "a.test"), a},
      // Caddy 2.6 closes the handle at the quoted "}", a later Caddy reads the block added after
      // the front inside it: no removal could take it out again, so it is not written.
      {"upsert leaves a front whose quoted brace reads the new block two ways",
       upsertCustomDomainBlock(":3080 {\n\thandle /x {\n\t\trespond \"}\"\n\treverse_proxy 127.0.0.1:3081\n}\n",
                               entry("a.test")),
       ":3080 {\n\thandle /x {\n\t\trespond \"}\"\n\treverse_proxy 127.0.0.1:3081\n}\n"},
      {"add says why it leaves that front",
       errorOf([] {
         addCustomDomainBlock(":3080 {\n\thandle /x {\n\t\trespond \"}\"\n\treverse_proxy 127.0.0.1:3081\n}\n",
                              entry("a.test"));
       }),
       "the site of \"a.test\" would read two ways in the Caddyfile: the quoted \"}\" on line 3 is a brace to Caddy 2.6 "
       "and text to later versions (write it without quotes)"},
      // A blank first line is a line: the quoted brace is on line 4.
      {"add names the line of a quoted brace below a blank first line",
       errorOf([] {
         addCustomDomainBlock("\n:3080 {\n\thandle /x {\n\t\trespond \"}\"\n\treverse_proxy 127.0.0.1:3081\n}\n",
                              entry("a.test"));
       }),
       "the site of \"a.test\" would read two ways in the Caddyfile: the quoted \"}\" on line 4 is a brace to Caddy 2.6 "
       "and text to later versions (write it without quotes)"},
      // The last line ends in a lone CR (no LF), which the removal of a block after it would take
      // away with the block: no later removal could give the file back as it was, so it is not written.
      {"upsert leaves a file whose last line ends in a lone CR", upsertCustomDomainBlock(":3080 {\n\trespond ok\n}\r", entry("a.test")),
       ":3080 {\n\trespond ok\n}\r"},
      {"add says why it leaves a file whose last line ends in a lone CR",
       errorOf([] { addCustomDomainBlock(":3080 {\n\trespond ok\n}\r", entry("a.test")); }),
       "the site of \"a.test\" would not read back from the end of the Caddyfile as the one vandu writes"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// `domain remove` takes out only the domain's own site: the one whose address is the domain, in a
// form `domain add` writes, with its marker right above it; a marker whose site is gone goes
// alone; a site of the domain in any other form stays and nothing is removed.
TEST(CustomDomainBlock, RemovalTakesOnlyTheDomainsOwnSite) {
  const std::string base = ":3080 {\n\trespond ok\n}\n";
  const std::string owners = "shop.example.net {\n\trespond \"shop\"\n}\n";
  const std::string marker = "# vandu-custom-domain: example.com\n";
  const std::string gate = "\tforward_auth 127.0.0.1:3081 {\n\t\turi /api/auth/verify\n\t\tcopy_headers Cookie\n\t}\n";
  const std::string healedGate =
      "\tforward_auth 127.0.0.1:3081 {\n\t\turi /api/auth/verify\n\t\tcopy_headers Cookie\n"
      "\t\theader_up X-Forwarded-Uri {http.request.orig_uri}\n\t}\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // the same as before: nothing removed
    bool kept;          // the domain's site is not one vandu writes
  };
  const Case cases[] = {
      {"an orphan marker goes alone, the owner's site after it stays", base + "\n" + marker + owners, base + "\n" + owners,
       false},
      {"an orphan marker last in the file", base + "\n" + owners + "\n" + marker, base + "\n" + owners + "\n", false},
      {"a marker-less site in vandu's form goes",
       base + "\nexample.com {\n\treverse_proxy 127.0.0.1:3081\n}\n" + "\n" + owners, base + "\n" + owners, false},
      {"a marker-less private site with www, another port",
       base + "\nexample.com, www.example.com {\n" + gate + "\treverse_proxy 127.0.0.1:3085\n}\n", base, false},
      {"the gate as the update heal leaves it, in four-space indentation",
       base + "\n" + marker + "example.com {\n    forward_auth 127.0.0.1:3081 {\n        uri /api/auth/verify\n"
                                "        copy_headers Cookie\n        header_up X-Forwarded-Uri {http.request.orig_uri}\n"
                                "    }\n    reverse_proxy 127.0.0.1:3081\n}\n",
       base, false},
      {"healed gate with tabs, marker kept apart from it by the owner",
       base + "\n" + marker + "\nexample.com {\n" + healedGate + "\treverse_proxy 127.0.0.1:3081\n}\n" + owners,
       base + "\n" + marker + owners, false},
      {"a marker-less site the owner wrote stays",
       base + "\nexample.com {\n\tencode gzip\n\treverse_proxy 127.0.0.1:3081\n}\n",
       base + "\nexample.com {\n\tencode gzip\n\treverse_proxy 127.0.0.1:3081\n}\n", true},
      {"a marked site the owner changed stays",
       base + "\n" + marker + "example.com {\n\troot * /srv\n\tfile_server\n}\n",
       base + "\n" + marker + "example.com {\n\troot * /srv\n\tfile_server\n}\n", true},
      {"a site serving the domain with another address stays",
       base + "\n" + marker + "example.com, shop.example.net {\n\treverse_proxy 127.0.0.1:3081\n}\n",
       base + "\n" + marker + "example.com, shop.example.net {\n\treverse_proxy 127.0.0.1:3081\n}\n", true},
      {"vandu's form with a comment after its brace stays",
       base + "\nexample.com {\n\treverse_proxy 127.0.0.1:3081\n} # mine now\n",
       base + "\nexample.com {\n\treverse_proxy 127.0.0.1:3081\n} # mine now\n", true},
      {"a marker inside the owner's site is the owner's",
       base + "\nshop.example.net {\n\t" + marker + "\trespond \"shop\"\n}\n",
       base + "\nshop.example.net {\n\t" + marker + "\trespond \"shop\"\n}\n", false},
      // Caddy 2.6 takes a quoted "}" for a brace, later versions for text: what the file holds
      // depends on the Caddy that reads it, so nothing goes that either reading keeps.
      {"a quoted brace in the front: the domain's site read two ways",
       ":3080 {\n\trespond \"}\" 200\n}\n\n" + marker + "example.com {\n\treverse_proxy 127.0.0.1:3081\n}\n",
       ":3080 {\n\trespond \"}\" 200\n}\n\n" + marker + "example.com {\n\treverse_proxy 127.0.0.1:3081\n}\n", true},
      {"a quoted \"{\" puts the owner's site inside the front for Caddy 2.6 only",
       ":3080 {\n\trespond \"{\" 200\n}\n\nexample.com {\n\tencode gzip\n}\n",
       ":3080 {\n\trespond \"{\" 200\n}\n\nexample.com {\n\tencode gzip\n}\n", true},
      {"a quoted brace read the same both ways: vandu's site goes",
       ":3080 {\n\trespond \"}{\" 200\n}\n\n" + marker + "example.com {\n\treverse_proxy 127.0.0.1:3081\n}\n",
       ":3080 {\n\trespond \"}{\" 200\n}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CustomDomainRemoval r = removeCustomDomainSite(c.before, "example.com");
    EXPECT_EQ(r.Content, c.after);
    EXPECT_EQ(r.Removed, c.after != c.before);
    EXPECT_EQ(r.Kept.empty(), !c.kept) << r.Kept;
    // An upsert never adds a second site of the domain beside the owner's.
    if (c.kept) {
      EXPECT_EQ(upsertCustomDomainBlock(c.before, entry("example.com")), c.before);
      EXPECT_EQ(errorOf([&] { addCustomDomainBlock(c.before, entry("example.com")); }), r.Kept);
    }
  }
}

// Adding a domain and removing it again gives the file back byte for byte, whatever its end.
TEST(CustomDomainBlock, AddThenRemoveGivesTheFileBackByteForByte) {
  const std::string site = "{\n\tadmin off\n}\n:3080 {\n\treverse_proxy 127.0.0.1:3081\n}";
  const std::string files[] = {
      "",
      "\n",
      "\n\n\n",
      site,
      site + "\n",
      site + "\n\n",
      site + "\n\n\n\n",
      site + "\n   \n\t\n",
      site + "\n# the end\n\n",
      site + "\r\n\r\n",
      "\xEF\xBB\xBF" + site + "\n\n",
      site + "\n\n" + renderCustomDomainBlock(entry("other.test")) + "\n\n",
      // Quoted braces that Caddy 2.6 reads as a block and later versions as text, closed the same.
      ":3080 {\n\theader \"{\"\n\t\tX-A \"b\"\n\t\"}\"\n}\n",
  };
  const CustomDomainEntry entries[] = {entry("a.test"), entry("a.test", 3085, false, true)};
  for (const std::string& file : files) {
    for (const CustomDomainEntry& e : entries) {
      SCOPED_TRACE(::testing::PrintToString(file) + (e.Public ? " public" : " private"));
      const std::string added = upsertCustomDomainBlock(file, e);
      EXPECT_THAT(added, HasSubstr(renderCustomDomainBlock(e).substr(0, renderCustomDomainBlock(e).size() - 1)));
      EXPECT_EQ(upsertCustomDomainBlock(added, e), added) << "a second add changes nothing";
      EXPECT_EQ(removeCustomDomainBlock(added, "a.test"), file);
      // Two domains, taken out in either order.
      const std::string both = upsertCustomDomainBlock(added, entry("b.test"));
      EXPECT_EQ(removeCustomDomainBlock(removeCustomDomainBlock(both, "b.test"), "a.test"), file);
      EXPECT_EQ(removeCustomDomainBlock(removeCustomDomainBlock(both, "a.test"), "b.test"), file);
    }
  }
}

// ---- Safe apply ----------------------------------------------------------------------------------------

constexpr const char* kCaddyfile = "{\n\tadmin off\n}\n:3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n";

// A caddy whose `validate` is the real one (or a refusal) and whose `reload` succeeds.
// A caddy whose validate is the real one (or refuses), and a systemctl for the restart that takes
// the place of a reload, since the instance's Caddyfile switches the admin endpoint off.
void fakeCaddy(HostEnv& env, bool refuse) {
  env.bin.addScript("caddy", refuse ? "if [ \"$1\" = validate ]; then echo bad; exit 1; fi\nexit 0\n"
                                    : "if [ \"$1\" = validate ]; then exec /usr/bin/caddy \"$@\"; fi\nexit 0\n");
  env.bin.add("systemctl");
}

std::vector<std::string> homeEntries(const HostEnv& env) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(env.home())) {
    std::string n = e.path().filename().string();
    if (n != ".config" && n != ".cache") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Dashboard {
  FakeAPI api;
  Dashboard() { api.on("GET", "/", Reply::text(302, "")); }
  std::string url() const { return api.url() + "/"; }
};

TEST(SafeApplyCaddyfile, UnchangedTextTouchesNothing) {
  HostEnv env;
  fakeCaddy(env, false);
  writeFile(env.path("Caddyfile"), kCaddyfile);
  EXPECT_FALSE(safeApplyCaddyfile(env.home(), [](const std::string& s) { return s; }));
  EXPECT_TRUE(env.bin.calls("caddy").empty());
  EXPECT_FALSE(std::filesystem::exists(env.path("Caddyfile.vandu-bak")));
}

TEST(SafeApplyCaddyfile, RefusedTextNeverReachesTheLiveFile) {
  HostEnv env;
  fakeCaddy(env, true);
  writeFile(env.path("Caddyfile"), kCaddyfile);
  std::vector<std::string> warned;
  CaddyApplyOptions o;
  o.clock = env.clock();
  o.warn = [&](const std::string& w) { warned.push_back(w); };
  std::string err = errorOf([&] {
    applyCaddyfileChange(env.home(), [](const std::string& s) { return upsertCustomDomainBlock(s, entry("a.test")); }, o);
  });
  EXPECT_EQ(err, "Caddy config invalid: bad — restored previous Caddyfile, no changes applied");
  EXPECT_THAT(warned, ElementsAre(err));
  EXPECT_EQ(readFile(env.path("Caddyfile")), kCaddyfile);
  EXPECT_EQ(readFile(env.path("Caddyfile.vandu-bak")), kCaddyfile);
  // Only validated (a temporary file beside the live one, gone again), never reloaded.
  auto calls = env.bin.calls("caddy");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "validate");
  EXPECT_THAT(calls[0][2], StartsWith(env.home() + "/.Caddyfile.tmp-"));
  // The lock is the home folder's own: no lock file.
  EXPECT_EQ(homeEntries(env), (std::vector<std::string>{"Caddyfile", "Caddyfile.vandu-bak"}));
}

TEST(SafeApplyCaddyfile, ValidTextGoesLiveAndTheBackupGoes) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  HostEnv env;
  fakeCaddy(env, false);
  writeFile(env.path("Caddyfile"), kCaddyfile);
  Dashboard dash;
  CaddyApplyOptions o;
  o.clock = env.clock();
  o.dashboardURL = dash.url();
  auto e = entry("shop.example.test", 3081, false, true);
  EXPECT_TRUE(safeApplyCaddyfile(env.home(), [&](const std::string& s) { return upsertCustomDomainBlock(s, e); }, o));
  EXPECT_EQ(readFile(env.path("Caddyfile")), std::string(kCaddyfile) + "\n" + renderCustomDomainBlock(e));
  EXPECT_FALSE(std::filesystem::exists(env.path("Caddyfile.vandu-bak")));
  // Validated, then loaded by a restart: with `admin off` a reload cannot work and is not tried.
  // (Caddy is asked again about the live file right before the restart.)
  auto calls = env.bin.calls("caddy");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "validate");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"validate", "--config", env.path("Caddyfile"), "--adapter", "caddyfile"}));
  EXPECT_EQ(env.bin.calls("systemctl"), (std::vector<std::vector<std::string>>{{"--user", "restart", "caddy.service"}}));
  EXPECT_TRUE(env.slept.empty());
}

TEST(SafeApplyCaddyfile, SilentDashboardRestoresTheExactEarlierBytes) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  HostEnv env;
  fakeCaddy(env, false);
  const std::string before = std::string(kCaddyfile) + "\n\n# trailing blank lines stay\n\n";
  writeFile(env.path("Caddyfile"), before);
  CaddyApplyOptions o;
  o.clock = env.clock();
  {
    Dashboard gone;
    o.dashboardURL = gone.url();
  }  // nothing listens there any more
  std::string err = errorOf(
      [&] { safeApplyCaddyfile(env.home(), [&](const std::string& s) { return upsertCustomDomainBlock(s, entry("a.test")); }, o); });
  EXPECT_EQ(err, "dashboard (:3080) stopped responding after reload — restored previous Caddyfile, no changes applied");
  EXPECT_EQ(readFile(env.path("Caddyfile")), before);
  EXPECT_EQ(readFile(env.path("Caddyfile.vandu-bak")), before);
  EXPECT_EQ(env.slept, (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1))));
  // Restarted with the new text, then again with the restored one (each checked first).
  EXPECT_EQ(env.bin.calls("caddy").size(), 3u);
  EXPECT_EQ(env.bin.calls("systemctl").size(), 2u);
}

// `domain add` and `domain remove` read the live file again right before their rename: a line
// an editor that takes no lock appended while Caddy checked the new text stays, and the change is
// made again on top of it.
TEST(SafeApplyCaddyfile, AnEditMadeWhileCaddyChecksTheTextStays) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  const std::string site = renderCustomDomainBlock(entry("a.test"));
  struct Case {
    const char* name;
    std::string before;
    CaddyfileTransform transform;
    std::string after;
  };
  const Case cases[] = {
      {"domain add", kCaddyfile, [](const std::string& s) { return upsertCustomDomainBlock(s, entry("a.test")); },
       std::string(kCaddyfile) + "# changed by hand\n\n" + site},
      {"domain remove", std::string(kCaddyfile) + "\n" + site,
       [](const std::string& s) { return removeCustomDomainBlock(s, "a.test"); },
       std::string(kCaddyfile) + "# changed by hand\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    const std::string live = env.path("Caddyfile");
    env.bin.addScript("caddy", fmt::format(R"(if [ "$1" = validate ] && [ ! -e '{1}' ]; then
  case "$3" in */.Caddyfile.tmp-*) : > '{1}'; printf '# changed by hand\n' >> '{0}' ;; esac
  exec /usr/bin/caddy "$@"
fi
exit 0
)",
                                           live, env.path("edited")));
    env.bin.add("systemctl");
    writeFile(live, c.before);
    Dashboard dash;
    CaddyApplyOptions o;
    o.clock = env.clock();
    o.dashboardURL = dash.url();
    EXPECT_TRUE(safeApplyCaddyfile(env.home(), c.transform, o));
    EXPECT_EQ(readFile(live), c.after);
    EXPECT_FALSE(std::filesystem::exists(env.path("Caddyfile.vandu-bak")));
  }
}

// `domain add`'s check holds the Caddyfile's lock: its copy waits beside the live file, where a
// writer meanwhile (setup chat's route here) would sweep it as a killed writer's leftover. The
// writer waits for the check instead, and both end well.
TEST(CheckCustomDomainBlock, AWriterMeanwhileWaitsForTheCheck) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  HostEnv env;
  const std::string flags = env.path("flags");
  std::filesystem::create_directories(flags);
  // The first validate (the check's) stops until "go", saying so by "paused".
  env.bin.addScript("caddy", fmt::format(R"(if [ "$1" = validate ] && mv '{0}/pause' '{0}/pause.taken' 2>/dev/null; then
  : > '{0}/paused'
  while [ ! -e '{0}/go' ]; do sleep 0.01; done
fi
exec /usr/bin/caddy "$@"
)",
                                         flags));
  writeFile(env.path("Caddyfile"), kCaddyfile);
  writeFile(flags + "/pause", "");
  const auto inChild = [](const std::function<bool()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = false;
      try {
        ok = fn();
      } catch (...) {
      }
      ::_exit(ok ? 0 : 1);
    }
    return pid;
  };
  const pid_t check = inChild([&] {
    checkCustomDomainBlock(env.home(), entry("a.test"));
    return true;
  });
  ASSERT_TRUE(bench::pollUntil([&] { return std::filesystem::exists(flags + "/paused"); }, std::chrono::seconds(60)));
  const pid_t writer = inChild([&] { return patchCaddyfile(env.path("Caddyfile"), kWebChatPort).Status == "fixed"; });
  int checkStatus = 0, writerStatus = 0;
  bool writerDone = false;
  const bool waited = bench::waitUntilEndedOrBlockedOnALock(writer, writerStatus, writerDone) && !writerDone;
  writeFile(flags + "/go", "");
  ::waitpid(check, &checkStatus, 0);
  if (!writerDone) ::waitpid(writer, &writerStatus, 0);
  EXPECT_TRUE(waited) << "the writer went ahead during the check";
  EXPECT_TRUE(WIFEXITED(checkStatus) && WEXITSTATUS(checkStatus) == 0) << "the check failed";
  EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0) << "the writer failed";
  EXPECT_THAT(readFile(env.path("Caddyfile")), HasSubstr("handle_path /vanduchat* {"));
  for (const std::string& name : homeEntries(env)) EXPECT_FALSE(name.starts_with(".Caddyfile.tmp-")) << name;
}

TEST(SafeApplyCaddyfile, MissingCaddyfileIsAReadError) {
  HostEnv env;
  EXPECT_THAT(errorOf([&] { safeApplyCaddyfile(env.home(), [](const std::string& s) { return s + "x"; }); }),
              StartsWith("read Caddyfile: open " + env.path("Caddyfile") + ": no such file"));
}

// ---- Re-apply for the repairs -----------------------------------------------------------------------------

TEST(ReapplyCustomDomains, NoRowsPresentRowsAndMissingBlocks) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed";
  HostEnv env;
  fakeCaddy(env, false);
  env.bin.add("sudo");
  Dashboard dash;
  CaddyApplyOptions o;
  o.clock = env.clock();
  o.dashboardURL = dash.url();

  // No rows: the Caddyfile (missing here) is not even read.
  ReapplyResult none = reapplyCustomDomains(env.home(), o);
  EXPECT_EQ(none.Status, "ok");
  EXPECT_EQ(none.Detail, "no custom domains registered");

  writeFile(env.path("Caddyfile"), kCaddyfile);
  saveCustomDomains(env.home(), {entry("b.test"), entry("a.test", 3081, false)});
  ReapplyResult first = reapplyCustomDomains(env.home(), o);
  EXPECT_TRUE(first.Changed);
  EXPECT_EQ(first.Status, "fixed");
  EXPECT_EQ(first.Detail, "re-applied 2 custom domain(s) into ~/Caddyfile");
  EXPECT_EQ(readFile(env.path("Caddyfile")), std::string(kCaddyfile) + "\n" +
                                                 renderCustomDomainBlock(entry("a.test", 3081, false)) + "\n" +
                                                 renderCustomDomainBlock(entry("b.test")));
  EXPECT_THAT(env.bin.calls("sudo"), ::testing::Contains(::testing::ElementsAre("-n", "setcap", "cap_net_bind_service=+ep",
                                                                               ::testing::EndsWith("/caddy"))));

  ReapplyResult again = reapplyCustomDomains(env.home(), o);
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(again.Status, "ok");
  EXPECT_EQ(again.Detail, "2 custom domain(s) already present");
}

}  // namespace
}  // namespace vandu::caddy
