// Single-sign-on tickets: the HS256 token form, checked against the JWS example of RFC 7515
// (appendix A.1) and an independent HMAC in Python, and the verifier's order of checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "base/text.hpp"
#include "sso/sso_ticket.hpp"
#include "support/run.hpp"

namespace vandu::sso {
namespace {

using ::testing::HasSubstr;

// Calls OpenSSL directly, so expected signatures do not depend on the signing code under test. The
// buffer fits the largest digest and len says how much was used: 32 bytes for SHA-256, 64 for
// SHA-512. The result is raw bytes and may contain zeros, so it is built with its length.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token made here from raw header and claims texts, signed with `md` (or with the given
// signature part when `signature` is set).
std::string craft(std::string_view header, std::string_view claims, std::string_view key,
                  const EVP_MD* md = EVP_sha256(), std::optional<std::string> signature = std::nullopt) {
  // Neither text is parsed, which lets a test sign claims that are malformed. The signature covers
  // the two encoded parts and the dot between them, not the raw texts.
  std::string input = base64URLEncode(header) + "." + base64URLEncode(claims);
  // A given signature is appended as it stands, without encoding; an empty one leaves a token that
  // ends in a dot.
  return input + "." + (signature ? *signature : base64URLEncode(hmac(md, key, input)));
}

TEST(SSOTicketEncoding, Base64URLMatchesKnownVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // One, two and three bytes give two, three and four characters, with no padding. The bytes fb ff
  // split into the six-bit values 62, 63 and 60, which are "-", "_" and "8" in the URL alphabet;
  // the standard alphabet would have "+" and "/" for the first two.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff", "-_8"},
      // The protected header of RFC 7515 A.1, line breaks included.
      {"{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}", "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64URLEncode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base64URLDecode(c.text), c.bytes) << c.text;
  }
  // Padding, the standard alphabet's "+" and "/", and an impossible length are refused.
  for (std::string bad : {"Zg==", "ab+c", "ab/c", "Z", "Zm9v!"}) {
    // A refusal is nullopt and not an empty string, since "" is itself a valid input that decodes
    // to "". The single "Z" fails because one character carries six bits, too few for a byte.
    EXPECT_EQ(base64URLDecode(bad), std::nullopt) << bad;
  }
}

// RFC 7515 appendix A.1: its token carries a valid signature under its key, so verification
// gets past the signature to the claims (the example's issuer is not ours and it expired in
// 2011); one changed character of the signature stops it there.
TEST(SSOTicketEncoding, VerifiesTheRFC7515Example) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // This key is encoded binary, so it is decoded to bytes first. The ASSERT below guards the later
  // uses of *key.
  const auto key = base64URLDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key);
  // The example expires at 1300819380. One minute earlier it is still current, so expiry cannot
  // hide the other claim faults.
  const base::Time in2011{1300819380 - 60, 0, 0};
  try {
    // "joe" is the example's issuer, passed here as the wanted audience. The token has no audience
    // at all, so both faults are found and listed in one message, audience first.
    verifySSOTicketToken(token, *key, "joe", in2011);
    FAIL() << "the example's issuer is not the ticket issuer";
  } catch (const TicketError& e) {
    EXPECT_STREQ(e.what(), "token has invalid claims: token has invalid audience, token has invalid issuer");
    EXPECT_FALSE(e.expired());
  }
  try {
    // Issuer and audience are as wrong as before, but the token is now long expired, and expired()
    // reports that in spite of the other faults.
    verifySSOTicketToken(token, *key, "joe", base::Time{1700000000, 0, 0});
    FAIL();
  } catch (const TicketError& e) {
    EXPECT_TRUE(e.expired()) << e.what();
  }
  std::string tampered = token;
  // The last character is left alone: 32 bytes take 43 characters, or 258 bits, so two bits of the
  // last one carry no data. The one before it counts fully. Choosing between A and B makes sure
  // that the character really changes; here X becomes A.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  try {
    verifySSOTicketToken(tampered, *key, "joe", in2011);
    FAIL();
  } catch (const TicketError& e) {
    EXPECT_THAT(e.what(), HasSubstr("signature is invalid"));
  }
}

// A minted ticket checked by Python's own hmac and base64 modules: the signature is the
// HMAC-SHA-256 of the first two parts keyed with the secret's text, and the parts decode to the
// header and the claims in their order.
TEST(SSOTicketEncoding, SignatureMatchesPythonHMAC) {
  const std::string secret(64, 'a');
  // Instance id and subject are left unset. In the expected text the empty iid is still printed,
  // while sub is left out.
  ssoClaims c;
  c.Username = "vandu-user";
  c.Issuer = ssoTicketIssuer();
  c.Audience = {"box.example.test"};
  c.IssuedAt = 1700000000;
  c.ExpiresAt = 1700000600;
  c.ID = "0123456789abcdef0123456789abcdef";
  const std::string token = signSSOTicket(c, secret);
  // The script recomputes the signature with the key as plain text, then prints both decoded
  // parts. The pad helper restores the stripped "=" signs: for 43 characters, -43 % 4 is 1 in
  // Python, so one is added.
  const char* script = R"(
import base64, hashlib, hmac, sys
token, key = sys.argv[1], sys.argv[2]
h, p, s = token.split(".")
pad = lambda x: x + "=" * (-len(x) % 4)
want = base64.urlsafe_b64encode(hmac.new(key.encode(), (h + "." + p).encode(), hashlib.sha256).digest()).rstrip(b"=").decode()
print("match" if hmac.compare_digest(want, s) else "differ")
print(base64.urlsafe_b64decode(pad(h)).decode())
print(base64.urlsafe_b64decode(pad(p)).decode())
)";
  auto r = bench::runProgram("python3", {"-c", script, token, secret});
  // The script needs python3; a failed start or a Python error ends the test here and prints the
  // result of the run.
  ASSERT_EQ(r.exitCode, 0) << r;
  // The whole text is compared, so the order of the header fields and claims is fixed as well as
  // their values.
  EXPECT_EQ(r.out, "match\n{\"alg\":\"HS256\",\"typ\":\"JWT\"}\n"
                   "{\"iid\":\"\",\"username\":\"vandu-user\",\"iss\":\"" + ssoTicketIssuer() +
                       "\",\"aud\":[\"box.example.test\"],\"exp\":1700000600,\"iat\":1700000000,"
                       "\"jti\":\"0123456789abcdef0123456789abcdef\"}\n");
  // The control run: with another key the script must answer "differ", which shows that the
  // "match" above was not given regardless.
  auto other = bench::runProgram("python3", {"-c", script, token, std::string(64, 'b')});
  EXPECT_THAT(other.out, ::testing::StartsWith("differ\n"));
}

TEST(SSOTicketVerify, ChecksInOrderAndTellsExpiryApart) {
  const std::string key(64, 'k');
  const std::int64_t now = 1800000000;
  const std::string iss = ssoTicketIssuer();
  // Builds claims that are right except for the missing expiry. The extra text is pasted in before
  // the closing brace, so it has to start with its own comma.
  const auto claims = [&](std::string extra) {
    return "{\"iss\":\"" + iss + "\",\"aud\":[\"box.test\"],\"jti\":\"abcdefgh\"" + extra + "}";
  };
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string exp = ",\"exp\":" + std::to_string(now + 600);
  // Expired stands apart from Invalid because a TicketError carries that distinction in expired(),
  // which the loop compares.
  enum Outcome { Valid, Expired, Invalid };
  struct Case {
    const char* name;
    std::string token;
    Outcome outcome;
    // Left empty for Valid and Expired rows; an empty text is found in any message, so those rows
    // check only the kind of outcome.
    std::string reason = "";  // part of the refusal's text
  };
  const std::string hexKeyBytes(32, '\xbb');  // what "bb…" would decode to
  // The signature comes before the claims: an expired token with a bad signature is Invalid. Among
  // the claims expiry wins, so expired with a wrong audience is Expired. Both time limits have 5
  // seconds of leeway: at now + 0.5, an expiry of now - 3 holds until now + 2, but now - 5 ran out
  // at now. A start of now + 4 is accepted from now - 1, one of now + 6 only from now + 1. The
  // HS512 row is correctly signed and still refused for its method. Unlike the own-name check, the
  // audience comparison here respects case.
  const Case cases[] = {
      {"valid", craft(hs256, claims(exp), key), Valid},
      {"aud as one string", craft(hs256, "{\"iss\":\"" + iss + "\",\"aud\":\"box.test\"" + exp + "}", key), Valid},
      {"fractional exp", craft(hs256, claims(",\"exp\":" + std::to_string(now) + ".9"), key), Valid},
      {"exp 3 s ago", craft(hs256, claims(",\"exp\":" + std::to_string(now - 3)), key), Valid},
      {"exp 5 s ago", craft(hs256, claims(",\"exp\":" + std::to_string(now - 5)), key), Expired},
      {"exp 6 s ago", craft(hs256, claims(",\"exp\":" + std::to_string(now - 6)), key), Expired},
      {"expired and wrong audience",
       craft(hs256, "{\"iss\":\"" + iss + "\",\"aud\":[\"other.test\"],\"exp\":" + std::to_string(now - 60) + "}", key),
       Expired},
      {"expired with a bad signature",
       craft(hs256, claims(",\"exp\":" + std::to_string(now - 60)), key, EVP_sha256(), base64URLEncode(std::string(32, 'x'))),
       Invalid, "signature is invalid"},
      {"nbf 4 s ahead", craft(hs256, claims(exp + ",\"nbf\":" + std::to_string(now + 4)), key), Valid},
      {"nbf 6 s ahead", craft(hs256, claims(exp + ",\"nbf\":" + std::to_string(now + 6)), key), Invalid,
       "not valid yet"},
      {"no exp", craft(hs256, claims(""), key), Invalid, "exp claim is required"},
      {"wrong audience", craft(hs256, "{\"iss\":\"" + iss + "\",\"aud\":[\"Box.test\"]" + exp + "}", key), Invalid,
       "invalid audience"},
      {"no audience", craft(hs256, "{\"iss\":\"" + iss + "\"" + exp + "}", key), Invalid, "invalid audience"},
      {"wrong issuer", craft(hs256, "{\"iss\":\"x" + iss + "\",\"aud\":[\"box.test\"]" + exp + "}", key), Invalid,
       "invalid issuer"},
      {"HS512", craft(R"({"alg":"HS512","typ":"JWT"})", claims(exp), key, EVP_sha512()), Invalid,
       "signing method is not"},
      {"RS256 header", craft(R"({"alg":"RS256","typ":"JWT"})", claims(exp), key), Invalid, "signing method is not"},
      {"alg none", craft(R"({"alg":"none"})", claims(exp), key, EVP_sha256(), ""), Invalid, "signing method is not"},
      {"unknown alg", craft(R"({"alg":"HS999"})", claims(exp), key), Invalid, "unavailable"},
      {"no alg", craft(R"({"typ":"JWT"})", claims(exp), key), Invalid, "unavailable"},
      {"hex-decoded key", craft(hs256, claims(exp), hexKeyBytes), Invalid, "signature is invalid"},
      {"exp as a string", craft(hs256, claims(",\"exp\":\"" + std::to_string(now + 600) + "\""), key), Invalid,
       "malformed"},
      {"aud holding a number", craft(hs256, "{\"iss\":\"" + iss + "\",\"aud\":[1]" + exp + "}", key), Invalid,
       "malformed"},
      {"claims not an object", craft(hs256, "[1]", key), Invalid, "malformed"},
      {"two segments", base64URLEncode(hs256) + "." + base64URLEncode(claims(exp)), Invalid, "segments"},
      {"four segments", craft(hs256, claims(exp), key) + ".x", Invalid, "segments"},
      {"padded header", base64URLEncode(hs256) + "==." + base64URLEncode(claims(exp)) + ".x", Invalid, "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The half second puts the check between whole seconds, so the row with an expiry exactly 5
      // seconds ago is clearly past its leeway.
      ssoClaims got = verifySSOTicketToken(c.token, key, "box.test", base::Time{now, 500'000'000, 0});
      // Reached only when nothing was thrown, so a row that should be refused fails here.
      EXPECT_EQ(c.outcome, Valid);
    } catch (const TicketError& e) {
      // An unexpected refusal ends the whole test, and the remaining rows are not run.
      ASSERT_NE(c.outcome, Valid) << e.what();
      EXPECT_EQ(e.expired(), c.outcome == Expired) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
      // The dashboard treats "expired" and "replay" as recoverable: no other refusal says so.
      if (c.outcome == Invalid) {
        // The text is lowered first, so the word is caught in any capitalisation.
        EXPECT_THAT(base::toLower(e.what()), ::testing::Not(HasSubstr("expired")));
        EXPECT_THAT(base::toLower(e.what()), ::testing::Not(HasSubstr("replay")));
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
      }
    }
  }
}

TEST(SSOTicketVerify, ReadsTheClaimsItPrints) {
  // At 25 characters this key is shorter than the 31 that the secret file check calls too short:
  // the token verifier sets no such minimum.
  const std::string key = "secret-text-of-any-length";
  // The header has no "typ", the wanted audience is the second of two, and "extra" is an unknown
  // claim holding an object. None of these is a reason to refuse.
  const std::string token = craft(R"({"alg":"HS256"})",
                                  "{\"iid\":\"i-9\",\"sub\":\"u-7\",\"username\":\"ada\",\"iss\":\"" + ssoTicketIssuer() +
                                      "\",\"aud\":[\"a.test\",\"box.test\"],\"exp\":2000000000,\"iat\":1999999000,"
                                      "\"jti\":\"nonce-123\",\"extra\":{\"x\":1}}",
                                  key);
  // The time lies between issue and expiry, with 500 seconds left.
  ssoClaims c = verifySSOTicketToken(token, key, "box.test", base::Time{1999999500, 0, 0});
  // The claims come back under other names: iid as InstanceID, sub as Subject and jti as ID.
  EXPECT_EQ(c.InstanceID, "i-9");
  EXPECT_EQ(c.Subject, "u-7");
  EXPECT_EQ(c.Username, "ada");
  EXPECT_EQ(c.ID, "nonce-123");
  EXPECT_EQ(c.IssuedAt, 1999999000);
  EXPECT_EQ(c.ExpiresAt, 2000000000);
}

}  // namespace
}  // namespace vandu::sso
