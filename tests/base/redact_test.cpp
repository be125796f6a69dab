/*
 * Checks which key names count as secret and how a JSON document is redacted in place. Keys alone
 * decide: a matching key has its whole value replaced by one marker, and other containers are
 * searched further down.
 */
#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace vandu::base {
namespace {

TEST(RedactTest, IsSecretKey) {
  // Case and surrounding words do not matter, so "dbPasswordFile" is secret, but bare "key" is
  // not. An underscore inside the word, as in "tok_en", breaks the match.
  struct Case {
    const char* key;
    bool secret;
  } table[] = {
      {"botToken", true},     {"apiKey", true},          {"API_KEY", true},
      {"x-api-key", true},    {"password", true},        {"dbPasswordFile", true},
      {"clientSecret", true}, {"credentials", true},     {"PrivateKey", true},
      {"aws_access_key", true}, {"AccessKeyId", true},   {"encryptedBlob", true},
      {"digest", true},       {"passwordHash", true},    {"hashes", true},
      {"port", false},        {"host", false},           {"key", false},
      {"model", false},       {"", false},               {"tok_en", false},
  };
  for (const auto& c : table) EXPECT_EQ(isSecretKey(c.key), c.secret) << c.key;
}

// The literal is split after \xAA because a hex escape takes in following hex digits, and E is
// one.
TEST(RedactTest, LowerCasesBeyondASCII) {
  // U+212A KELVIN SIGN lower-cases to "k", so this key spells "token".
  EXPECT_TRUE(isSecretKey("TO\xE2\x84\xAA" "EN"));
}

TEST(RedactTest, RedactsAnyValueAtAnyDepth) {
  auto doc = nlohmann::json::parse(R"({
    "gateway": {"port": 3080, "auth": {"token": "abc", "mode": "token"}},
    "channels": [{"telegram": {"botToken": "123:x", "enabled": true}}, "plain", 5],
    "models": {"providers": {"vandu": {"apiKey": {"nested": "obj"}, "baseUrl": "https://x"}}},
    "secrets": ["a", "b"],
    "passwordHash": null,
    "list": [[{"accessKey": 1}]]
  })");
  // Objects, lists, numbers and null under a secret key all become the marker. "mode": "token"
  // stays, since its key is harmless.
  redactSecrets(doc);
  auto want = nlohmann::json::parse(R"({
    "gateway": {"port": 3080, "auth": {"token": "[REDACTED]", "mode": "token"}},
    "channels": [{"telegram": {"botToken": "[REDACTED]", "enabled": true}}, "plain", 5],
    "models": {"providers": {"vandu": {"apiKey": "[REDACTED]", "baseUrl": "https://x"}}},
    "secrets": "[REDACTED]",
    "passwordHash": "[REDACTED]",
    "list": [[{"accessKey": "[REDACTED]"}]]
  })");
  EXPECT_EQ(doc, want);
}

TEST(RedactTest, ScalarsAndListsOfScalarsStay) {
  for (const char* text : {R"("token")", "42", "null", "true", R"(["token", "secret"])"}) {
    auto v = nlohmann::json::parse(text);
    // The copy is needed because redaction edits v itself.
    const auto before = v;
    redactSecrets(v);
    EXPECT_EQ(v, before) << text;
  }
}

// A walk that recursed once per level would need 200000 nested calls here.
TEST(RedactTest, DeepNestingDoesNotExhaustTheStack) {
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "[";
  text += R"({"secret": 1})";
  for (int i = 0; i < depth; ++i) text += "]";
  auto v = nlohmann::json::parse(text);
  redactSecrets(v);
  const nlohmann::json* cur = &v;
  // Steps down in a loop, because comparing two such documents with == would itself recurse.
  for (int i = 0; i < depth; ++i) cur = &(*cur)[0];
  EXPECT_EQ((*cur)["secret"], "[REDACTED]");
}

}  // namespace
}  // namespace vandu::base
