// Verification, decoding and hashing of claim manifests. Tokens are minted, and the canonical
// hash recomputed, by an independent Python script (tests/lifecycle/jwt_tool.py).
#include "lifecycle/claim_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "support/temp_home.hpp"

namespace vandu::lifecycle {
namespace {

using nlohmann::json;

// Built on the VANDU_SOURCE_DIR macro, so the script is not looked up relative to the directory
// the tests are started from.
const std::string kTool = std::string(VANDU_SOURCE_DIR) + "/tests/lifecycle/jwt_tool.py";
// Stands in for the clock. Claims are written as offsets from it and it is passed to the verifier
// as the current time, so expiry results do not depend on when the tests run.
const base::Time kNow{1'800'000'000, 0, 0};

// Passes the JSON as the script's input and returns its output split into lines. Only text ended
// by a newline counts: "a\nb\n" gives two lines, "a\nb" gives one. A failed run throws with the
// script's error output.
std::vector<std::string> python(const std::vector<std::string>& args, const json& input) {
  std::vector<std::string> argv = {"python3", kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunOptions options;
  options.input = input.dump();
  auto r = base::run(argv, options);
  if (!r.ok()) throw std::runtime_error("jwt_tool.py failed: " + r.err);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // nl has no initial value; the condition assigns it before it is compared. Starting again at nl
  // + 1 leaves the newline out of each line and keeps empty lines.
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(r.out.substr(start, nl - start));
  }
  return lines;
}

// One token to mint: the claims (as JSON text, used byte for byte), the key, the algorithm.
struct MintSpec {
  std::string payload;
  // The defaults match what verifyError and the tests pass to the verifier, so a spec with only a
  // payload is signed acceptably.
  std::string key = "k";
  std::string alg = "HS256";
};

// Mints every token in one run of the script.
std::vector<std::string> mintAll(const std::vector<MintSpec>& specs) {
  json input = json::array();
  // The row order is algorithm, key, empty string, payload, which differs from the field order of
  // MintSpec. Four plain strings in braces become a JSON array, not an object.
  for (const auto& s : specs) input.push_back({s.alg, s.key, "", s.payload});
  auto tokens = python({"mint-all"}, input);
  if (tokens.size() != specs.size()) throw std::runtime_error("jwt_tool.py minted a wrong number of tokens");
  return tokens;
}

// Each call starts a Python process, so tests with many tokens collect their specs for mintAll
// instead.
std::string mint(const std::string& payload, const std::string& key = "k", const std::string& alg = "HS256") {
  return mintAll({{payload, key, alg}}).at(0);
}

// Holds no optional section, so a test adds just those it is about. The instance_id has to stay
// equal to the sub in baseClaims, or the verifier refuses the token.
json baseManifest() {
  return json{{"version", 1},        {"instance_id", "inst-1"},       {"issued_at", "2026-12-14T10:00:00Z"},
              {"domain", "a.example"}, {"api_key", "ak"},              {"gateway_token", "gt"},
              {"sso_secret", "ss"},   {"base_url", "https://api.example/ai"}};
}

// Claims the verifier accepts at kNow: the expected issuer, a sub equal to the manifest's
// instance_id, and an expiry 600 s ahead.
json baseClaims(json manifest = baseManifest()) {
  return json{{"iss", "vandu-rails"}, {"sub", "inst-1"}, {"exp", kNow.unixSeconds + 600}, {"manifest", manifest}};
}

// Turns the outcome into text so that a table can compare it: the message of the thrown Error, or
// "" when the token is accepted. Other exception types pass through and fail the test.
std::string verifyError(const std::string& token, const std::string& key = "k") {
  try {
    VerifyAndExtractManifestWithHash(token, key, kNow);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ClaimManifest, VerificationTable) {
  // Each edit works on fresh base claims, so a case differs from the accepted token only by its
  // own change and the message can be tied to it.
  const auto with = [](std::function<void(json&)> edit) {
    json c = baseClaims();
    edit(c);
    return c.dump();
  };
  struct Case {
    std::string name;
    MintSpec token;
    std::string wantError;  // "" means accepted; a trailing "*" means "begins with"
  };
  const std::string expired = "JWT verification failed: token has invalid claims: token is expired";
  // The exp rows pin a 30 s leeway with an exclusive edge. An exp 29.9 s ago plus 30 s lies 0.1 s
  // after kNow and passes; 30 s ago plus 30 s equals kNow and counts as expired.
  const std::vector<Case> cases = {
      {"valid", MintSpec{baseClaims().dump()}, ""},
      {"HS512", MintSpec{baseClaims().dump(), "k", "HS512"},
       "JWT verification failed: token is unverifiable: error while executing keyfunc: unexpected JWT algorithm: "
       "HS512 (expected HS256)"},
      {"RS256", MintSpec{baseClaims().dump(), "k", "RS256"},
       "JWT verification failed: token is unverifiable: error while executing keyfunc: unexpected JWT algorithm: "
       "RS256 (expected HS256)"},
      {"none", MintSpec{baseClaims().dump(), "k", "none"}, "JWT verification failed: *"},
      {"other key", MintSpec{baseClaims().dump(), "other"}, "JWT verification failed: token signature is invalid: *"},
      {"exp 20 s ago", MintSpec{with([](json& c) { c["exp"] = kNow.unixSeconds - 20; })}, ""},
      {"exp 29.9 s ago", MintSpec{with([](json& c) { c["exp"] = kNow.unixSeconds - 29.9; })}, ""},
      {"exp 30 s ago", MintSpec{with([](json& c) { c["exp"] = kNow.unixSeconds - 30; })}, expired},
      {"exp 40 s ago", MintSpec{with([](json& c) { c["exp"] = kNow.unixSeconds - 40; })}, expired},
      {"exp missing", MintSpec{with([](json& c) { c.erase("exp"); })},
       "JWT verification failed: token has invalid claims: token is missing required claim: exp claim is required"},
      {"exp as text", MintSpec{with([](json& c) { c["exp"] = "soon"; })}, "JWT verification failed: *"},
      {"nbf 20 s ahead", MintSpec{with([](json& c) { c["nbf"] = kNow.unixSeconds + 20; })}, ""},
      {"nbf 40 s ahead", MintSpec{with([](json& c) { c["nbf"] = kNow.unixSeconds + 40; })},
       "JWT verification failed: token has invalid claims: token is not valid yet"},
      {"iat in the future is not checked", MintSpec{with([](json& c) { c["iat"] = kNow.unixSeconds + 9999; })}, ""},
      {"iss missing", MintSpec{with([](json& c) { c.erase("iss"); })}, R"(JWT iss mismatch: "" (expected vandu-rails))"},
      {"iss other", MintSpec{with([](json& c) { c["iss"] = "evil\"co"; })},
       R"(JWT iss mismatch: "evil\"co" (expected vandu-rails))"},
      {"iss not a string", MintSpec{with([](json& c) { c["iss"] = 7; })}, R"(JWT iss mismatch: "" (expected vandu-rails))"},
      {"manifest missing", MintSpec{with([](json& c) { c.erase("manifest"); })}, "JWT missing manifest claim"},
      {"manifest a string", MintSpec{with([](json& c) { c["manifest"] = "x"; })}, "parse manifest claim into struct: *"},
      {"version fractional", MintSpec{with([](json& c) { c["manifest"]["version"] = 1.5; })},
       "parse manifest claim into struct: *"},
      {"domain a number", MintSpec{with([](json& c) { c["manifest"]["domain"] = 3; })},
       "parse manifest claim into struct: *"},
      {"sub other", MintSpec{with([](json& c) { c["sub"] = "inst-2"; })},
       R"(JWT sub "inst-2" != manifest.instance_id "inst-1")"},
      {"sub missing", MintSpec{with([](json& c) { c.erase("sub"); })}, R"(JWT sub "" != manifest.instance_id "inst-1")"},
      
  };
  std::vector<MintSpec> specs;
  // Keeps the order of the cases, so tokens[i] belongs to cases[i].
  for (const auto& c : cases) specs.push_back(c.token);
  const auto tokens = mintAll(specs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string got = verifyError(tokens[i]);
    // The empty check must come first, since back() on an empty string is undefined. An accepted
    // token gives "", which cannot match a non-empty prefix, so a wrong acceptance still fails
    // here.
    if (!c.wantError.empty() && c.wantError.back() == '*') {
      const std::string prefix = c.wantError.substr(0, c.wantError.size() - 1);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.wantError) << c.name;
    }
  }
  // Index 3 is the "none" row. Adding or moving rows above it means changing this index. The row
  // itself checks just the prefix; this adds that the message names the algorithm.
  EXPECT_NE(verifyError(tokens[3]).find("none"), std::string::npos);
  // A bare JSON manifest lacks the three dot-separated parts of a token. rfind with position 0
  // matches only at the start of the message.
  EXPECT_EQ(verifyError(R"({"version":1})").rfind("JWT verification failed: token is malformed: ", 0), 0u);
}

TEST(ClaimManifest, DecodesTheRecordWithItsSections) {
  json m = baseManifest();
  m["version"] = 2.0;  // a whole number written with a fraction still fits the integer field
  // An empty object and a null differ: the first must decode to a present section with default
  // fields, the second to an absent one.
  m["workspace"] = json::object();
  m["telegram"] = nullptr;
  // A key the record does not know must be ignored rather than refused.
  m["unknown_key"] = {{"x", 1}};
  m["vandu_ai"] = {{"enabled", true}, {"model_overrides", {{"fallback", "m2"}, {"primary", "m1"}}}};
  // The extra brace level makes kit_apps an array holding one object; without it the value would
  // be the object itself.
  m["bundle"] = {{"slug", "kit"}, {"kit_apps", {{{"slug", "a"}, {"ai_token_seed", "s"}}}}};
  json claims = baseClaims(m);
  // The hash sits beside the manifest in the claims, not inside it.
  claims["manifest_hash"] = "abc";
  const auto v = VerifyAndExtractManifestWithHash(mint(claims.dump()), "k", kNow);
  EXPECT_EQ(v.manifest.Version, 2);
  EXPECT_EQ(v.manifest.InstanceID, "inst-1");
  EXPECT_EQ(v.manifest.BaseURL, "https://api.example/ai");
  // ASSERT rather than EXPECT, because reading through an empty optional on the next line would be
  // undefined.
  ASSERT_TRUE(v.manifest.Workspace.has_value());
  EXPECT_EQ(v.manifest.Workspace->UserMD, "");
  EXPECT_FALSE(v.manifest.Telegram.has_value());
  ASSERT_TRUE(v.manifest.VanduAI.has_value());
  EXPECT_EQ(v.manifest.VanduAI->ModelOverrides.at("primary"), "m1");
  ASSERT_TRUE(v.manifest.Bundle.has_value());
  ASSERT_EQ(v.manifest.Bundle->KitApps.size(), 1u);
  EXPECT_EQ(v.manifest.Bundle->KitApps[0].AITokenSeed, "s");
  EXPECT_EQ(v.hash, "abc");
}

TEST(ClaimManifest, HashClaimTakenVerbatimOrLeftToTheCaller) {
  struct Case {
    json hashClaim;  // null: absent
    std::string want;
  };
  // An empty string, a number and an absent claim all come back as "", so the caller sees them
  // alike. Text that is no hex digest is passed on unchanged.
  const std::vector<Case> cases = {{"abc", "abc"}, {"not-even-hex !", "not-even-hex !"}, {"", ""}, {42, ""}, {nullptr, ""}};
  std::vector<MintSpec> specs;
  for (const auto& c : cases) {
    json claims = baseClaims();
    if (!c.hashClaim.is_null()) claims["manifest_hash"] = c.hashClaim;
    specs.push_back({claims.dump()});
  }
  const auto tokens = mintAll(specs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(VerifyAndExtractManifestWithHash(tokens[i], "k", kNow).hash, cases[i].want) << cases[i].hashClaim.dump();
  }
}

// RFC 7515 appendix A.1: a JWS with HS256 and a binary key. The signature verifies; the claims
// are then refused for their issuer, which shows verification went past the signature.
TEST(ClaimManifest, RFC7515ExampleSignatureVerifies) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The HMAC key is the decoded bytes, not this text.
  const auto key = base::base64URLDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key);
  // One minute before the token's exp of 1300819380. At kNow it would be refused as expired, and
  // the issuer check would not be reached.
  const base::Time before{1300819380 - 60, 0, 0};
  try {
    VerifyAndExtractManifestWithHash(token, *key, before);
    // FAIL returns from the test without throwing, so the handler below does not see it.
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), R"(JWT iss mismatch: "joe" (expected vandu-rails))");
  }
  // One changed signature character, or the token after its expiry: refused by the verifier.
  std::string tampered = token;
  // The last character carries only four signature bits, so the swap must change one of them. k is
  // 36 (100100) and j is 35 (100011): the kept bits go from 1001 to 1000.
  tampered.back() = tampered.back() == 'k' ? 'j' : 'k';
  // verifyError uses kNow, long after this token's expiry. Getting the signature message anyway
  // shows that the signature is checked before the times.
  EXPECT_EQ(std::string(verifyError(tampered, *key)).rfind("JWT verification failed: token signature is invalid", 0), 0u);
  try {
    // 31 s past exp is just beyond the 30 s leeway. The issuer is still wrong here, so the expiry
    // message also shows that times are checked before the issuer.
    VerifyAndExtractManifestWithHash(token, *key, base::Time{1300819380 + 31, 0, 0});
    FAIL() << "accepted after expiry";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "JWT verification failed: token has invalid claims: token is expired");
  }
}

TEST(ClaimManifest, SigningKeyFile) {
  bench::TempHome home;
  const std::string path = home.path(".vandu/manifest-signing-key");
  try {
    LoadManifestSigningKey(home.path());
    FAIL();
  } catch (const Error& e) {
    // Only the start is compared, as the reason after the path is left open.
    EXPECT_EQ(std::string(e.what()).rfind("read signing key " + path + ": ", 0), 0u) << e.what();
  }
  // Whitespace alone trims to nothing and must be refused, not used as an empty key.
  home.write(".vandu/manifest-signing-key", " \n\t\n");
  try {
    LoadManifestSigningKey(home.path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "signing key file " + path + " is empty");
  }
  // The trimmed text is the key, not a decoding of it.
  home.write(".vandu/manifest-signing-key", "k\n");
  const std::string key = LoadManifestSigningKey(home.path());
  EXPECT_EQ(key, "k");
  // The token is signed with "k" alone, so it verifies only if the file's newline was removed.
  EXPECT_NO_THROW(VerifyAndExtractManifestWithHash(mint(baseClaims().dump(), "k"), key, kNow));
  home.write(".vandu/manifest-signing-key", "a2V5\n");  // base64 of "key": still the text itself
  EXPECT_EQ(LoadManifestSigningKey(home.path()), "a2V5");
}

TEST(ClaimManifest, LooksLikeJWT) {
  EXPECT_TRUE(LooksLikeJWT(" \neyJhbGciOi.x.y\n"));
  // The prefix is enough; no dots are needed. A JSON header opening with {" and a letter encodes
  // to eyJ: the third group is 0010 from the quote plus 01 from the letter, 9, which is J.
  EXPECT_TRUE(LooksLikeJWT("eyJ"));
  EXPECT_FALSE(LooksLikeJWT("ey"));
  EXPECT_FALSE(LooksLikeJWT(R"({"version":1,"instance_id":"x"})"));
  EXPECT_FALSE(LooksLikeJWT(""));
}

// The manifest hash against an independent canonical encoder: records with every section, HTML
// characters, line separators, control characters and map keys out of order.
TEST(ClaimManifest, HashMatchesAnIndependentCanonicalEncoder) {
  std::vector<json> manifests;
  manifests.push_back(baseManifest());
  json full = baseManifest();
  full["instance_id"] = "inst-1";
  // The escaped bytes are U+2028 and U+2029, which are legal unescaped in JSON, so two encoders
  // can differ on them just as on <, > and &.
  full["domain"] = "a<b>&c\xe2\x80\xa8\xe2\x80\xa9.example";
  full["api_key"] = std::string("tab\there\x01\x1f\b\f\r\n\"\\");
  full["issued_at"] = "Grüße 日本 😀";
  full["exec_approvals_security_mode"] = "allowlist";
  // The nested mode differs from the top-level one set above, so mixing up the two fields would
  // show. One allowlist entry leaves out source.
  full["exec_approvals"] = {{"security_mode", "full"},
                            {"allowlist", {{{"pattern", "ls *"}}, {{"pattern", "vandu"}, {"source", "svc"}}}}};
  full["telegram"] = {{"enabled", true}, {"bot_token", "1:x"}, {"allowed_origins", {"https://x", "<y>"}}};
  full["bundle"] = {{"slug", "kit"}, {"version", "1.0"}, {"tarball_url", "https://x/k.tgz"}, {"kit_apps", json::array()}};
  // The capital P tells byte order (Primary, fallback, sub_agent) from an order that ignores case
  // (fallback, Primary, sub_agent).
  full["vandu_ai"] = {{"enabled", false}, {"model_overrides", {{"sub_agent", "s"}, {"Primary", "P"}, {"fallback", "f"}}}};
  full["transcription"] = {{"enabled", true}};
  full["dev_idp_drop_in"] = {{"enabled", false}, {"api_base_url", ""}};
  full["workspace"] = json::object();
  manifests.push_back(full);
  // Covers a null section and a section holding nothing but an empty list, where the encoders must
  // agree on what is left out.
  json nulls = baseManifest();
  nulls["workspace"] = nullptr;
  nulls["telegram"] = {{"allowed_origins", json::array()}};
  manifests.push_back(nulls);

  std::vector<MintSpec> specs;
  for (const auto& m : manifests) specs.push_back({baseClaims(m).dump()});
  const auto tokens = mintAll(specs);
  const auto py = python({"hash-all"}, json(manifests));
  ASSERT_EQ(py.size(), 2 * manifests.size());
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    const auto v = VerifyAndExtractManifestWithHash(tokens[i], "k", kNow);
    // Compared before the hash because a text mismatch shows where the encodings part, which two
    // unequal digests cannot.
    EXPECT_EQ(canonicalManifestJSON(v.manifest), py[2 * i]) << manifests[i].dump();
    const std::string hash = computeManifestHash(v.manifest);
    EXPECT_EQ(hash, py[2 * i + 1]);
    EXPECT_EQ(hash.size(), 64u);
  }
}

TEST(ClaimManifest, HashFollowsEveryCarriedField) {
  const json m = baseManifest();
  // The same record written with its keys in another order.
  json reordered = json::parse(R"({"base_url":"https://api.example/ai","sso_secret":"ss","gateway_token":"gt",
    "api_key":"ak","domain":"a.example","issued_at":"2026-12-14T10:00:00Z","instance_id":"inst-1","version":1})");
  json issued = m;
  issued["issued_at"] = "2026-12-14T10:00:01Z";
  json origins = m;
  origins["telegram"] = {{"enabled", true}, {"allowed_origins", {"https://a"}}};
  // A copy of origins, so the two records differ in a single list element inside a section.
  json origins2 = origins;
  origins2["telegram"]["allowed_origins"] = {"https://b"};
  json emptyWorkspace = m;
  emptyWorkspace["workspace"] = json::object();
  json nullWorkspace = m;
  nullWorkspace["workspace"] = nullptr;
  json laterExp = baseClaims(m);
  laterExp["exp"] = kNow.unixSeconds + 9000;

  // The checks below address these tokens by position: 0 is the base record, 4 and 5 the two
  // origin lists, 6 the empty workspace, 7 the null one. New tokens belong at the end.
  const auto tokens = mintAll({{baseClaims(m).dump()}, {laterExp.dump()}, {baseClaims(reordered).dump()},
                               {baseClaims(issued).dump()}, {baseClaims(origins).dump()},
                               {baseClaims(origins2).dump()}, {baseClaims(emptyWorkspace).dump()},
                               {baseClaims(nullWorkspace).dump()}});
  std::vector<std::string> hashes;
  for (const auto& t : tokens) hashes.push_back(computeManifestHash(VerifyAndExtractManifestWithHash(t, "k", kNow).manifest));
  EXPECT_EQ(hashes[0], hashes[1]);  // same record, other token
  EXPECT_EQ(hashes[0], hashes[2]);  // same record, keys in another order
  EXPECT_NE(hashes[0], hashes[3]);  // issued_at
  EXPECT_NE(hashes[4], hashes[5]);  // allowed_origins
  EXPECT_NE(hashes[0], hashes[6]);  // a present empty section
  EXPECT_EQ(hashes[0], hashes[7]);  // a null section is absent
  // Shows why hash 6 differs: the present section is written as an empty object.
  EXPECT_NE(canonicalManifestJSON(VerifyAndExtractManifestWithHash(tokens[6], "k", kNow).manifest).find(R"("workspace":{})"),
            std::string::npos);
}

// Strings that are not valid UTF-8 are written with U+FFFD in the canonical encoding.
TEST(ClaimManifest, CanonicalEncodingReplacesInvalidUTF8) {
  // Built directly rather than through a token, because dumping a JSON value with invalid UTF-8
  // throws in nlohmann::json by default.
  ClaimManifest m;
  // The literal is split because \xffb would be read as one hex escape.
  m.InstanceID = std::string("a\xff") + "b";
  const std::string text = canonicalManifestJSON(m);
  EXPECT_NE(text.find(R"("instance_id":"a\ufffdb")"), std::string::npos) << text;
}

}  // namespace
}  // namespace vandu::lifecycle
