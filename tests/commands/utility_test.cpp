// The utility commands through the real program: version, health, status, docs, completion's
// word check, and the help-json document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "buildinfo.hpp"
#include "cli/command.hpp"
#include "commands/util/help_json.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunOptions;
using bench::RunResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Ends with its own newline, so a test that compares a whole output with this string alone also
// proves that no server line follows. It is built from the same buildinfo constants as the
// program, so a new build needs no change here.
const std::string kFirstLine =
    std::string("vandu ") + buildinfo::Version + " (" + buildinfo::Commit + ", " + buildinfo::Date + ")\n";

// ---- version ----------------------------------------------------------------------------------

TEST(VersionCommand, ServerRevisionOnlyWithAStoredKey) {
  FakeAPI api;
  // The revision has 16 characters: the text form below shows its first ten, 0123456789, while the
  // JSON form carries it whole. The cli_version of 9.9.9 appears in neither output.
  api.on("GET", "/api/v1/version", 200, R"({"revision":"0123456789abcdef","cli_version":"9.9.9"})");
  CliRunner cli(api);

  RunResult withKey = cli.run({"version"});
  ASSERT_EQ(withKey.exitCode, 0) << withKey;
  EXPECT_EQ(withKey.out, kFirstLine + "server 0123456789\n");
  EXPECT_EQ(api.last("GET", "/api/v1/version").header("Authorization"), "Bearer test-key");

  RunResult json = cli.run({"version", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  // Compared as raw text rather than parsed, which also pins the two-space indent, the
  // alphabetical key order and the final newline.
  EXPECT_EQ(json.out, std::string("{\n  \"commit\": \"") + buildinfo::Commit + "\",\n  \"date\": \"" + buildinfo::Date +
                          "\",\n  \"server_revision\": \"0123456789abcdef\",\n  \"version\": \"" + buildinfo::Version +
                          "\"\n}\n");

  // --api-key is not used by version: without a stored key no request is made at all.
  api.clear();
  auto noKey = [](RunOptions& o) { o.unset.push_back("VANDU_API_KEY"); };
  RunResult plain = cli.run({"--api-key", "flag-key", "version"}, noKey);
  ASSERT_EQ(plain.exitCode, 0) << plain;
  EXPECT_EQ(plain.out, kFirstLine);
  RunResult plainJSON = cli.run({"version", "-o", "json"}, noKey);
  ASSERT_EQ(plainJSON.exitCode, 0) << plainJSON;
  // Without a server answer the key is left out, not written as an empty string.
  EXPECT_FALSE(plainJSON.json().contains("server_revision"));
  EXPECT_EQ(plainJSON.json()["version"], buildinfo::Version);
  // The log was cleared after the runs with a key, so this one check covers both keyless runs,
  // text and JSON.
  EXPECT_TRUE(api.requests().empty());

  // A failing service leaves only the first line, and version still succeeds.
  api.on("GET", "/api/v1/version", 500, R"({"error":"boom"})");
  RunResult failing = cli.run({"version"});
  EXPECT_EQ(failing.exitCode, 0) << failing;
  EXPECT_EQ(failing.out, kFirstLine);
}

// `version --api-url X` asks X (with the stored key), not the stored or environment's URL.
TEST(VersionCommand, AsksTheAPIURLGiven) {
  // Each server answers with its own revision, so the printed line itself tells which one was
  // asked.
  FakeAPI stored;
  FakeAPI given;
  stored.on("GET", "/api/v1/version", 200, R"({"revision":"stored00000000"})");
  given.on("GET", "/api/v1/version", 200, R"({"revision":"given000000000"})");
  // The runner is bound to the stored server, which makes its URL the default that --api-url has
  // to override.
  CliRunner cli(stored);
  RunResult r = cli.run({"--api-url", given.url(), "version"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // "given000000000" cut to ten characters is "given" and five zeros.
  EXPECT_EQ(r.out, kFirstLine + "server given00000\n");
  EXPECT_EQ(given.count("GET", "/api/v1/version"), 1u);
  EXPECT_EQ(given.last("GET", "/api/v1/version").header("Authorization"), "Bearer test-key");
  EXPECT_TRUE(stored.requests().empty());
}

// ---- health -----------------------------------------------------------------------------------

TEST(HealthCommand, HealthyAndUnhealthy) {
  FakeAPI api;
  api.on("GET", "/up", 200, "{}");
  CliRunner cli(api);

  RunResult ok = cli.run({"health"});
  ASSERT_EQ(ok.exitCode, 0) << ok;
  EXPECT_EQ(ok.out, "✓ API is healthy\n");
  EXPECT_EQ(api.last("GET", "/up").header("Authorization"), "Bearer test-key");

  RunResult json = cli.run({"health", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(json.out, "{\n  \"status\": \"ok\"\n}\n");

  // Registers the same route again; the run below relies on this answer taking the place of the
  // 200 above.
  api.on("GET", "/up", 503, R"({"error":"maintenance"})");
  RunResult down = cli.run({"health"});
  EXPECT_EQ(down.exitCode, 1) << down;
  // A failed check leaves stdout empty, so a caller that reads stdout can't take the message for a
  // result.
  EXPECT_EQ(down.out, "");
  // The message joins the HTTP status with the "error" field of the body, here 503 and
  // "maintenance".
  EXPECT_THAT(down.err, HasSubstr("✗ API is unhealthy\nhealth check failed: HTTP 503: maintenance\n"));
}

// ---- status -----------------------------------------------------------------------------------

nlohmann::json instanceJSON(const std::string& id, const std::string& name, const std::string& domain) {
  return {{"id", id}, {"name", name}, {"status", "running"}, {"domain", domain}, {"server_name", "fsn1-7"}};
}

TEST(StatusCommand, NotOnAnInstance) {
  FakeAPI api;
  CliRunner cli(api);
  // Three states of the file give the same error: absent, empty, and nothing but white space. The
  // null case has to come first, because the file written by a later round stays in the home
  // directory.
  for (const char* content : {static_cast<const char*>(nullptr), "", "  \n\t\n"}) {
    if (content) cli.home().write(".vandu/domain", content);
    RunResult r = cli.run({"status"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, ::testing::EndsWith("not running on a Vandu VM (no ~/.vandu/domain found)\n"));
  }
  // Counted after the loop, so it covers all three runs: the missing domain is noticed before the
  // service is asked for the listing.
  EXPECT_EQ(api.count("GET", "/api/v1/instances"), 0u);
}

// The instance is found on a later page of the listing too, not only on the first.
TEST(StatusCommand, FindsTheInstanceOnAnyPage) {
  FakeAPI api;
  nlohmann::json page1 = nlohmann::json::array();
  // One hundred rows fill a page exactly, matching the per_page=100 checked below, so a listing
  // that stops at a short page still has to go on to page 2. None of these rows has the domain
  // looked for.
  for (int i = 0; i < 100; ++i) {
    page1.push_back(instanceJSON("id-" + std::to_string(i), "box" + std::to_string(i),
                                 "box" + std::to_string(i) + ".example"));
  }
  // Two instances share the domain, and the first in listing order is expected to win: only id-x
  // gets a detail answer below.
  nlohmann::json page2 = nlohmann::json::array({instanceJSON("id-x", "Mine", "mine.example"),
                                                instanceJSON("id-y", "Mine-too", "mine.example")});
  api.on("GET", "/api/v1/instances?page=1", 200, page1);
  api.on("GET", "/api/v1/instances?page=2", 200, page2);
  // The detail answer names the instance "Mine <3" where the listing says "Mine", so the output
  // shows which of the two was printed. The owner field is in the detail answer alone.
  nlohmann::json full = instanceJSON("id-x", "Mine <3", "mine.example");
  full["owner"] = "someone";
  api.on("GET", "/api/v1/instances/id-x", 200, full);
  CliRunner cli(api);
  // The spaces before the domain and the newline after it must be trimmed, or the exact match
  // against the listing would fail.
  cli.home().write(".vandu/domain", "  mine.example\n");

  RunResult r = cli.run({"status", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "Instance:            Mine <3\n"
            "Status:              running\n"
            "Domain:              mine.example\n"
            "Server:              fsn1-7\n");
  // Checked before the next run adds requests of its own to the log.
  EXPECT_EQ(api.find("GET", "/api/v1/instances?page=2").size(), 1u);
  EXPECT_EQ(api.last("GET", "/api/v1/instances?page=1").param("per_page"), "100");

  RunResult json = cli.run({"status", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_THAT(json.out, HasSubstr("\"name\": \"Mine \\u003c3\""));
  // The JSON form passes on fields that the four text lines don't show.
  EXPECT_EQ(json.json()["owner"], "someone");

  // A domain that is nowhere in the listing (matching is exact).
  cli.home().write(".vandu/domain", "Mine.example\n");
  // This domain differs from the listed one just in the case of its first letter, so a match that
  // ignored case would find id-x and succeed.
  RunResult missing = cli.run({"status"});
  EXPECT_EQ(missing.exitCode, 1) << missing;
  EXPECT_THAT(missing.err, ::testing::EndsWith("no instance found for domain Mine.example\n"));
}

// ---- docs -------------------------------------------------------------------------------------

TEST(DocsCommand, LinksFromTheBaseURL) {
  // No fake service is needed here, because the links are put together from the base URL.
  RunOptions o;
  o.apiUrl = "https://api.example.test/";
  RunResult text = bench::runVandu({"docs", "--no-color"}, o);
  ASSERT_EQ(text.exitCode, 0) << text;
  EXPECT_EQ(text.out,
            "\n"
            "API & CLI Reference: https://api.example.test/api-docs\n"
            "Technology:          https://api.example.test/technology\n"
            "Brand Assets:        https://api.example.test/brand\n"
            "\n"
            "  Tip: Run 'vandu brand' for brand assets via CLI.\n"
            "  Tip: Run 'vandu help' for CLI command reference.\n"
            "\n");

  // The flag wins over the URL in the options, and both of its trailing slashes are dropped, not
  // just one.
  RunResult json = bench::runVandu({"docs", "-o", "json", "--api-url", "https://flag.example.test//"}, o);
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(json.json(), (nlohmann::json{{"api_docs_url", "https://flag.example.test/api-docs"},
                                         {"technology_url", "https://flag.example.test/technology"},
                                         {"brand_url", "https://flag.example.test/brand"}}));
}

// ---- completion's word ------------------------------------------------------------------------

TEST(CompletionCommand, UnknownShellOrNoShellFails) {
  RunResult tcsh = bench::runVandu({"completion", "tcsh"});
  EXPECT_EQ(tcsh.exitCode, 1) << tcsh;
  // Nothing may reach stdout on failure, since completion output is normally fed straight to a
  // shell.
  EXPECT_EQ(tcsh.out, "");
  EXPECT_EQ(tcsh.err, "unsupported shell \"tcsh\": choose bash, zsh, fish or powershell\n");

  RunResult none = bench::runVandu({"completion"});
  EXPECT_EQ(none.exitCode, 1) << none;
  EXPECT_EQ(none.err, "accepts 1 arg(s), received 0\n");
}

// ---- help-json --------------------------------------------------------------------------------

const nlohmann::json* entry(const nlohmann::json& doc, const std::string& name) {
  // The pointer returned points into the caller's document, so it is valid only while that
  // document lives unchanged. A null result means there is no such entry, which some checks below
  // expect. The document must have a "commands" key, because operator[] on a const object doesn't
  // add a missing one.
  for (const auto& e : doc["commands"]) {
    if (e["name"] == name) return &e;
  }
  return nullptr;
}

TEST(HelpJSON, DocumentAsAgentsReadIt) {
  FakeAPI api;  // help-json sends nothing, not even the identity lookup
  CliRunner cli(api);
  // The table format is asked for on purpose: the output must be the JSON document all the same.
  RunResult r = cli.run({"help-json", "-o", "table"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(r.err, "");

  // It parses with jq, and the top-level keys come in their order.
  RunResult jq = bench::runProgram("jq", {"-c", "keys_unsorted, (.commands | length)"}, [&] {
    // The lambda is called on the spot and hands the first run's output to jq as its standard
    // input.
    RunOptions o;
    o.input = r.out;
    return o;
  }());
  ASSERT_EQ(jq.exitCode, 0) << jq;
  // jq prints one line for each of the two filters: the keys, then the number of commands. The
  // number is left unchecked, so adding a command doesn't break this test.
  EXPECT_THAT(jq.out, ::testing::StartsWith("[\"name\",\"version\",\"description\",\"commands\"]\n"));

  nlohmann::json doc = r.json();
  EXPECT_EQ(doc["name"], "vandu");
  EXPECT_EQ(doc["version"], buildinfo::Version);
  EXPECT_EQ(doc["description"], "Vandu — OpenClaw instance manager");

  // A leaf with an alias, written as a full path; keys in their declared order.
  auto ordered = nlohmann::ordered_json::parse(r.out);
  // Searched in the ordered parse because plain nlohmann::json sorts its keys, which would lose
  // the order that the dump below compares. Comparing the whole dump also proves that args, flags
  // and examples are left out when there are none.
  auto list = std::find_if(ordered["commands"].begin(), ordered["commands"].end(),
                           [](const nlohmann::ordered_json& e) { return e["name"] == "auth list"; });
  ASSERT_NE(list, ordered["commands"].end());
  EXPECT_EQ(list->dump(), R"({"name":"auth list","description":"List all auth profiles",)"
                          R"("long":"List all configured profiles. The active profile is marked with *.",)"
                          R"("aliases":["auth ls"]})");
  // A group with a Long text has an entry of its own (name, description, long, examples only),
  // followed by its children in name order; a group without one has none.
  const nlohmann::json* auth = entry(doc, "auth");
  ASSERT_NE(auth, nullptr);
  // The three are name, description and long; this group has no examples, so that key is absent.
  EXPECT_EQ(auth->size(), 3u);
  EXPECT_THAT((*auth)["long"].get<std::string>(), ::testing::StartsWith("Manage authentication profiles.\n"));
  EXPECT_EQ(entry(doc, "instance"), nullptr);
  ASSERT_NE(entry(doc, "setup"), nullptr);
  std::vector<std::string> names;
  for (const auto& e : doc["commands"]) names.push_back(e["name"]);
  auto at = std::find(names.begin(), names.end(), "auth");
  ASSERT_NE(at, names.end());
  EXPECT_THAT(std::vector<std::string>(at, at + 6),
              ElementsAre("auth", "auth list", "auth login", "auth logout", "auth status", "auth switch"));
  // Full paths are compared byte by byte. A space sorts before a hyphen and before letters, so a
  // group's children come straight after it, ahead of a sibling whose name merely begins with the
  // same word.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // No help or completion entry anywhere; hidden commands are listed.
  for (const auto& n : names) {
    EXPECT_NE(n, "help");
    EXPECT_NE(n, "completion");
    // Searched for inside the whole path, so it would be caught under a parent too.
    EXPECT_EQ(n.find("__complete"), std::string::npos);
  }
  EXPECT_NE(entry(doc, "instance fix"), nullptr);
  EXPECT_NE(entry(doc, "gateway post-restart-notify"), nullptr);

  // A leaf with flags (sorted), args and examples.
  const nlohmann::json* login = entry(doc, "login");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ((*login)["args"], "[profile]");
  // The J delimiter is needed because the descriptions contain a parenthesis followed by a quote,
  // which would end a plain raw string. Array comparison minds the order, so this also checks the
  // sorting.
  EXPECT_EQ((*login)["flags"], nlohmann::json::parse(R"J([
      {"name":"--api-url","type":"string","description":"API URL (interactive prompt if omitted)"},
      {"name":"--key","type":"string","description":"API key (interactive prompt if omitted)"}])J"));
  EXPECT_EQ((*login)["examples"][1], "vandu login");
  EXPECT_FALSE(login->contains("requires_role"));

  // requires_role by the leaf's own name, whatever its parent.
  const std::map<std::string, std::string> roles = {
      {"instance create", "admin"}, {"instance rename", "admin"},   {"app rename", "admin"},
      {"users create", "admin"},    {"prompts create", "admin"},    {"instance exec", "support"},
      {"instance ssh", "support"},  {"instance config", "support"}, {"instance test-api", "support"},
      {"instance list", ""},        {"config generate", ""},
  };
  // An empty role means the key must be missing. The last word decides: "instance config" needs
  // support, while "config generate" ends in "generate" and needs no role.
  for (const auto& [name, role] : roles) {
    const nlohmann::json* e = entry(doc, name);
    ASSERT_NE(e, nullptr) << name;
    if (role.empty()) {
      EXPECT_FALSE(e->contains("requires_role")) << name;
    } else {
      EXPECT_EQ((*e)["requires_role"], role) << name;
    }
  }

  // Only the entry of help-json itself lists the help flag.
  for (const auto& e : doc["commands"]) {
    bool hasHelp = false;
    // Entries without flags fall back to an empty array, so they count as not listing the help
    // flag.
    for (const auto& f : e.value("flags", nlohmann::json::array())) hasHelp |= f["name"] == "--help";
    EXPECT_EQ(hasHelp, e["name"] == "help-json") << e["name"];
  }
  EXPECT_EQ((*entry(doc, "help-json"))["flags"],
            nlohmann::json::parse(
                R"([{"name":"--help","shorthand":"-h","type":"bool","description":"help for help-json"}])"));

  // "<", ">" and "&" are escaped in the text.
  EXPECT_THAT(r.out, HasSubstr(R"("args": "\u003cname-or-id\u003e \u003ccommand\u003e")"));
  EXPECT_EQ(r.out.find('<'), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
}

// Flag objects and the omission rules, on a small tree of our own.
TEST(HelpJSON, FlagObjectsAndOmissionRules) {
  // The flags below are bound to these variables by address, so they must outlive the command
  // tree.
  std::string output, status;
  bool all = false;
  int page = 0, zero = 0;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> tags;
  auto noop = [](cli::Command&, const cli::Args&) {};
  auto root = cli::Command::make({.use = "vandu"});
  root->persistentFlags().stringVar(&output, "output", "o", "table", "Output format");
  auto group = cli::Command::make({.use = "box", .short_ = "Boxes"});
  // The uneven usage and example text tests the clean-up: the double space and the tab become
  // single spaces in "<a> [b]", and the examples lose their indent and blank lines, leaving "x
  // --all" and "y".
  auto leaf = cli::Command::make({.use = "list  <a>\t[b]", .short_ = "List", .example = "\n  x --all \n\n   y\n",
                                  .aliases = {"ls", "l"}, .run = noop});
  leaf->flags().boolVar(&all, "all", "a", false, "All <pages> & more");
  leaf->flags().intVar(&page, "page", "", 1, "Page");
  // Paired with --page to show the default rule: 1 is written as "1", while zero, false and the
  // empty string leave the key out.
  leaf->flags().intVar(&zero, "zero", "", 0, "Zero");
  leaf->flags().stringVar(&status, "status", "", "", "Status");
  leaf->flags().durationVar(&wait, "wait", "", std::chrono::minutes(5), "Wait");
  // A persistent flag declared on the leaf itself is listed with its other flags, whereas the
  // root's --output, which it merely inherits, is not.
  leaf->persistentFlags().stringSliceVar(&tags, "tag", "t", {"a", "b"}, "Tags");
  group->addCommand(leaf);
  root->addCommand(group);
  auto top = cli::Command::make({.use = "ping", .short_ = "Ping", .aliases = {"p"}, .run = noop});
  root->addCommand(top);

  auto entries = walkCommands(*root, "");
  // Just "box list" and "ping" are expected: the root gives no entry, and neither does "box",
  // which has no long text.
  ASSERT_EQ(entries.size(), 2u);
  std::string text = base::toJSONText(entries[0], base::JsonStyle{});
  // The flags come out by name, not in the order they were added, so --status and --tag move ahead
  // of --wait and --zero. Each alias is written with its parent's path, "ls" becoming "box ls",
  // and five minutes reads 5m0s.
  EXPECT_EQ(text,
            R"({"name":"box list","description":"List","aliases":["box ls","box l"],"args":"\u003ca\u003e [b]",)"
            R"("flags":[{"name":"--all","shorthand":"-a","type":"bool","description":"All \u003cpages\u003e \u0026 more"},)"
            R"({"name":"--page","type":"int","default":"1","description":"Page"},)"
            R"({"name":"--status","type":"string","description":"Status"},)"
            R"({"name":"--tag","shorthand":"-t","type":"stringSlice","default":"[a,b]","description":"Tags"},)"
            R"({"name":"--wait","type":"duration","default":"5m0s","description":"Wait"},)"
            R"({"name":"--zero","type":"int","description":"Zero"}],)"
            R"("examples":["x --all","y"]})");
  // At the top level the alias stays a bare "p", because the root's name is not part of a path.
  EXPECT_EQ(base::toJSONText(entries[1], base::JsonStyle{}), R"({"name":"ping","description":"Ping","aliases":["p"]})");
}

}  // namespace
}  // namespace vandu::commands
