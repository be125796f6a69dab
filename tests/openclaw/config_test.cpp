// The canonical openclaw.json: inputs read from the identity files and the current file, and the
// rendered document compared byte for byte with golden files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "buildinfo.hpp"
#include "openclaw/config.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using bench::TempHome;

// Follows the way from identity files in a home directory to the finished openclaw.json:
// ReadOpenclawConfigParams gathers and checks the inputs, and GenerateOpenclawConfig turns them
// into text. The golden cases are shared: one test compares their output byte for byte, while
// others pick a case by index and look into the parsed document or the recovered token. The
// remaining tests write their own small sets of files, or fill the parameters by hand, to pin
// refusals, defaults and the domain suffix.
struct File {
  std::string rel;
  std::string content;
};

// One set of identity files (and maybe a current openclaw.json) and the golden document it gives.
struct GoldenCase {
  std::string name;  // tests/openclaw/golden/<name>.json
  std::vector<File> files;
};

// Tests below use indexes 0, 1 and 2 for fresh, carried and recovered, so new cases belong at the
// end. The list is static, which keeps the returned reference valid.
const std::vector<GoldenCase>& goldenCases() {
  static const std::vector<GoldenCase> cases = {
      // A fresh instance: three labels, no trusted-proxy or api-url, no openclaw.json yet.
      {"fresh",
       {{".vandu/domain", "abc.inst.example.net\n"},
        {".vandu/api-key", "K\n"},
        {".vandu/gateway-token", "T\n"}}},
      // Everything the current file can carry, with values that need escaping and number forms.
      {"carried",
       {{".vandu/domain", "  localhost \n"},
        {".vandu/api-key", "key<&>\n"},
        {".vandu/gateway-token", "tok\n"},
        {".vandu/trusted-proxy", "192.0.2.7\n"},
        {".vandu/api-url", "https://ai.example.test///\n"},
        {".openclaw/openclaw.json",
         R"({"gateway":{"auth":{"token":"not used"}},
             "channels":{"telegram":{"botToken":"123:abc","enabled":false},
                         "discord":{"token":"d<x>","guilds":[1,2.50,1e21,3000.0]},
                         "vanduchat":{"old":true},"defaults":{"x":1}},
             "plugins":{"allow":["vanduchat","speech-core","telegram","brave","brave",7]},
             "commands":{"ownerAllowFrom":["telegram:42",7,{"b":1,"a":2}]}})"}}},
      // The token recovered from the current file; sections of the wrong type are skipped.
      {"recovered",
       {{".vandu/domain", "box.\n"},
        {".vandu/api-key", "K2\n"},
        {".vandu/gateway-token", " \n"},
        {".openclaw/openclaw.json",
         R"({"gateway":{"auth":{"token":"  T2 "}},"channels":["x"],"plugins":5,
             "commands":{"ownerAllowFrom":[]}})"}}},
  };
  return cases;
}

std::string wwwOrigin() {
  std::string origin = buildinfo::ServiceOrigin;
  return origin.substr(0, origin.find("://") + 3) + "www." + origin.substr(origin.find("://") + 3);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again: "a" to "aa" turns "aba" into "aabaa". An empty search text would match
// forever.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
}

std::string goldenPath(const std::string& name) {
  return std::string(VANDU_SOURCE_DIR) + "/tests/openclaw/golden/" + name + ".json";
}

// The golden files name the build's service origin by placeholders.
std::string expectedDocument(const std::string& name) {
  std::string text = bench::readFile(goldenPath(name));
  // Neither placeholder contains the other, so the two replacements do not disturb each other.
  replaceAll(text, "@WWW_ORIGIN@", wwwOrigin());
  replaceAll(text, "@ORIGIN@", buildinfo::ServiceOrigin);
  return text;
}

// Reading can itself write into the home, as when a token is recovered, so each case needs a fresh
// one. The caller owns it and can read the same inputs again.
std::string renderFor(const GoldenCase& c, const TempHome& home) {
  for (const auto& f : c.files) home.write(f.rel, f.content, 0600);
  return GenerateOpenclawConfig(ReadOpenclawConfigParams(home.path()));
}

TEST(OpenclawConfigGenerate, MatchesTheGoldenDocuments) {
  // Being set is enough, even to an empty value. The golden file is then rewritten before the
  // comparison, so such a run accepts the current output as correct.
  const bool update = std::getenv("VANDU_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::string got = renderFor(c, home);
    if (update) {
      std::string text = got;
      // The reverse of expectedDocument, so the stored file does not depend on the origin of the
      // build that wrote it.
      replaceAll(text, wwwOrigin(), "@WWW_ORIGIN@");
      replaceAll(text, buildinfo::ServiceOrigin, "@ORIGIN@");
      bench::writeFile(goldenPath(c.name), text);
    }
    EXPECT_EQ(got, expectedDocument(c.name));
    // The same inputs give the same bytes again.
    EXPECT_EQ(GenerateOpenclawConfig(ReadOpenclawConfigParams(home.path())), got);
  }
}

TEST(OpenclawConfigGenerate, FreshDocumentHasTheTemplateShape) {
  TempHome home;
  nlohmann::json doc = nlohmann::json::parse(renderFor(goldenCases()[0], home));
  std::vector<std::string> top;
  // The parsed object iterates its keys in sorted order, so this checks which keys exist; their
  // order in the rendered text is covered by the golden comparison.
  for (const auto& [k, v] : doc.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"agents", "channels", "commands", "diagnostics", "discovery", "gateway",
                                           "hooks", "messages", "models", "plugins", "session", "skills", "tools",
                                           "update"}));
  // The domain abc.inst.example.net loses its first label to form the wildcard origin.
  EXPECT_EQ(doc["gateway"]["controlUi"]["allowedOrigins"][2], "https://*.inst.example.net");
  EXPECT_EQ(doc["plugins"]["allow"], nlohmann::json({"vanduchat", "telegram", "duckduckgo"}));
  EXPECT_EQ(doc["commands"]["ownerAllowFrom"], nlohmann::json({"telegram:*", "vanduchat:*"}));
  std::vector<int> maxTokens;
  for (const auto& m : doc["models"]["providers"]["vandu"]["models"]) maxTokens.push_back(m["maxTokens"]);
  EXPECT_EQ(maxTokens, (std::vector<int>{32768, 32768, 32768, 8192, 8192}));
  std::vector<std::string> channels;
  for (const auto& [k, v] : doc["channels"].items()) channels.push_back(k);
  EXPECT_EQ(channels, (std::vector<std::string>{"defaults", "telegram", "vanduchat"}));
}

TEST(OpenclawConfigGenerate, CarriedChannelsReplaceTheTemplateButNotOurOwn) {
  TempHome home;
  nlohmann::json doc = nlohmann::json::parse(renderFor(goldenCases()[1], home));
  // The whole object is compared, so a template setting merged into the carried channel would fail
  // here.
  EXPECT_EQ(doc["channels"]["telegram"], nlohmann::json({{"botToken", "123:abc"}, {"enabled", false}}));
  EXPECT_EQ(doc["channels"]["discord"]["token"], "d<x>");
  EXPECT_FALSE(doc["channels"]["vanduchat"].contains("old"));
  EXPECT_FALSE(doc["channels"]["defaults"].contains("x"));
  // The template's three entries come first, then what the file adds: of vanduchat, speech-core,
  // telegram, brave, brave and 7, only one brave is new and kept.
  EXPECT_EQ(doc["plugins"]["allow"], nlohmann::json({"vanduchat", "telegram", "duckduckgo", "brave"}));
  // Unlike the plugin list, this one is carried whole, with its number and object, and it replaces
  // the template's wildcard entries. Key order inside the object does not matter to the
  // comparison.
  EXPECT_EQ(doc["commands"]["ownerAllowFrom"], nlohmann::json::parse(R"(["telegram:42",7,{"a":2,"b":1}])"));
  EXPECT_EQ(doc["gateway"]["trustedProxies"], nlohmann::json({"192.0.2.7"}));
  // The domain file holds "  localhost \n"; it is trimmed, and with no dot to cut at, the whole
  // name serves as the suffix.
  EXPECT_EQ(doc["gateway"]["controlUi"]["allowedOrigins"][2], "https://*.localhost");
  EXPECT_EQ(doc["models"]["providers"]["vandu"]["baseUrl"], "https://ai.example.test/api/v1/ai");
  // A token in the identity file wins over the "not used" one in the current openclaw.json.
  EXPECT_EQ(doc["gateway"]["auth"]["token"], "tok");
}

TEST(OpenclawConfigInputs, RecoveredTokenIsWrittenBackPrivately) {
  TempHome home;
  auto params = [&] {
    // The blank token file starts out as 0644, so the 0600 expected below has to come from the
    // write-back and not from the setup.
    for (const auto& f : goldenCases()[2].files) home.write(f.rel, f.content, 0644);
    return ReadOpenclawConfigParams(home.path());
  }();
  // A token file of only whitespace counts as missing, and the "  T2 " found in openclaw.json is
  // trimmed before use.
  EXPECT_EQ(params.GatewayToken, "T2");
  EXPECT_EQ(home.read(".vandu/gateway-token"), "T2\n");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/gateway-token")), 0600);
}

TEST(OpenclawConfigInputs, MissingInputsAreRefusedInOrder) {
  // The same message covers an absent file, a token of the wrong type, a blank token and broken
  // JSON; the recovery step shows no error of its own for them.
  const std::string noToken =
      "missing ~/.vandu/gateway-token (and no gateway.auth.token in ~/.openclaw/openclaw.json to recover from)";
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string error;
  };
  // The domain is checked before the key, and the key before the token: with nothing present, the
  // domain is the one reported. A blank domain is reported like a missing one.
  const std::vector<Case> cases = {
      {"nothing", {}, "missing ~/.vandu/domain"},
      {"blank domain", {{".vandu/domain", " \n"}, {".vandu/api-key", "K"}}, "missing ~/.vandu/domain"},
      {"no key", {{".vandu/domain", "a.b"}, {".vandu/gateway-token", "T"}}, "missing ~/.vandu/api-key"},
      {"no token, no file", {{".vandu/domain", "a.b"}, {".vandu/api-key", "K"}}, noToken},
      {"token not a string",
       {{".vandu/domain", "a.b"}, {".vandu/api-key", "K"}, {".openclaw/openclaw.json", R"({"gateway":{"auth":{"token":5}}})"}},
       noToken},
      {"blank token in file",
       {{".vandu/domain", "a.b"}, {".vandu/api-key", "K"}, {".openclaw/openclaw.json", R"({"gateway":{"auth":{"token":"  "}}})"}},
       noToken},
      {"file not JSON",
       {{".vandu/domain", "a.b"}, {".vandu/api-key", "K"}, {".openclaw/openclaw.json", "{gateway"}},
       noToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    for (const auto& f : c.files) home.write(f.rel, f.content);
    try {
      ReadOpenclawConfigParams(home.path());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A refused recovery must leave no token file behind. The check is selected by the case name,
    // so renaming that case turns it off; the "no key" case writes a token file itself and is
    // rightly left out.
    EXPECT_FALSE(home.exists(".vandu/gateway-token") && c.name.starts_with("no token"));
  }
}

TEST(OpenclawConfigInputs, DefaultsAndURLForms) {
  struct Case {
    std::string apiURL;  // "-" for no file
    std::string proxy;   // "-" for no file
    std::string wantBase;
    std::string wantProxy;
  };
  const std::vector<Case> cases = {
      {"-", "-", std::string(buildinfo::ServiceOrigin) + "/api/v1/ai", "10.10.10.1"},
      {" \n", "\n", std::string(buildinfo::ServiceOrigin) + "/api/v1/ai", "10.10.10.1"},
      {"https://x.test", "10.0.0.2", "https://x.test/api/v1/ai", "10.0.0.2"},
      {"https://x.test/", " 10.0.0.3 \n", "https://x.test/api/v1/ai", "10.0.0.3"},
      {"https://x.test////\n", "-", "https://x.test/api/v1/ai", "10.10.10.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiURL + " / " + c.proxy);
    TempHome home;
    home.write(".vandu/domain", "a.b.c");
    home.write(".vandu/api-key", "K");
    home.write(".vandu/gateway-token", "T");
    if (c.apiURL != "-") home.write(".vandu/api-url", c.apiURL);
    if (c.proxy != "-") home.write(".vandu/trusted-proxy", c.proxy);
    auto p = ReadOpenclawConfigParams(home.path());
    EXPECT_EQ(p.APIBaseURL, c.wantBase);
    EXPECT_EQ(p.TrustedProxy, c.wantProxy);
  }
}

// Parameters filled by hand skip the reader and its defaults, so the generator has to supply them
// for empty fields too.
TEST(OpenclawConfigGenerate, EmptyBaseAndProxyGetTheDefaults) {
  OpenclawConfigParams p;
  p.Domain = "a.b";
  p.GatewayToken = "T";
  p.APIKey = "K";
  auto doc = nlohmann::json::parse(GenerateOpenclawConfig(p));
  EXPECT_EQ(doc["gateway"]["trustedProxies"], nlohmann::json({"10.10.10.1"}));
  EXPECT_EQ(doc["messages"]["tts"]["providers"]["openai"]["baseUrl"], defaultAIBaseURL());
}

TEST(OpenclawConfigInputs, DomainSuffix) {
  struct Case {
    std::string domain, want;
  };
  // Everything up to the first dot is dropped, but only if something follows it: "a.b" gives "b"
  // and ".x" gives "x", while "box.", "localhost" and the empty string come back unchanged.
  for (const auto& c : std::vector<Case>{{"abc.inst.example.net", "inst.example.net"},
                                         {"a.b", "b"},
                                         {"localhost", "localhost"},
                                         {"box.", "box."},
                                         {".x", "x"},
                                         {"", ""}}) {
    EXPECT_EQ(domainSuffix(c.domain), c.want) << c.domain;
  }
}

}  // namespace
}  // namespace vandu::openclaw
