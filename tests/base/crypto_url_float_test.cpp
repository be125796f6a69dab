// Hashes, random hexadecimal digits and base64url (base/crypto), URL parts (base/url) and Go's %v of floats (base/text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/float_text.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vandu::base {
namespace {

TEST(Crypto, SHA256AndStream) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting the input, even with an empty piece in between, must not change the digest.
  Sha256Stream s;
  s.update("a");
  s.update("");
  s.update("bc");
  EXPECT_EQ(s.hexDigest(), sha256Hex("abc"));
}

TEST(Crypto, HMACAndComparison) {
  // RFC 4231 test case 2.
  const auto mac = hmacSHA256("Jefe", "what do ya want for nothing?");
  std::string hex;
  // Appends the high digit and then the low one: 0x5b gives 5, then 11, which is b. The bytes are
  // unsigned, so the shift cannot yield a negative index.
  for (unsigned char b : mac) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  // The 16 bits of fb ff split into 62, 63 and, filled up with two zero bits, 60: the characters
  // -, _ and 8. No = is added, and decoding refuses one.
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64URLDecode("-_8"), std::string("\xfb\xff"));
  EXPECT_EQ(base64URLDecode("-_8="), std::nullopt);
}

TEST(Crypto, RandomHex) {
  EXPECT_EQ(randomHex(0), "");
  // An odd count shows that the argument counts digits, not bytes.
  const std::string seven = randomHex(7);
  EXPECT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven.find_first_not_of("0123456789abcdef"), std::string::npos) << seven;
}

TEST(Url, SchemeAndHost) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  };
  for (const auto& c : std::vector<Case>{{"https://a.b:8443/x", "https", "a.b:8443"},
                                         {"HTTPS://User:pw@API.Example/x?y#z", "https", "api.example"},
                                         {"https://h?q", "https", "h"},
                                         {"http://h", "http", "h"},
                                         {"h/x", "", ""},
                                         {"://h", "", ""},
                                         {"https://", "https", ""}}) {
    EXPECT_EQ(urlScheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(urlHostPort(c.url), c.host) << c.url;
  }
}

TEST(Text, FormatFloatV) {
  struct Case {
    double v;
    const char* want;
  };
  // Pins both switches to exponent form: 100000 stays plain but 1e6 does not, 0.0001 stays plain
  // but 0.00001 does not. Negative zero keeps its sign.
  for (const auto& c : std::vector<Case>{{1, "1"},
                                         {1.5, "1.5"},
                                         {100000, "100000"},
                                         {1e6, "1e+06"},
                                         {123456789, "1.23456789e+08"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {-2.5, "-2.5"},
                                         {-0.0, "-0"},
                                         {1e21, "1e+21"}}) {
    EXPECT_EQ(formatFloatV(c.v), c.want) << c.want;
  }
}

}  // namespace
}  // namespace vandu::base
