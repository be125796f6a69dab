// Test-user naming and credentials shared by `instance create` and `provision`.
#include "commands/instance/test_user.hpp"

#include <openssl/rand.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"

namespace vandu::commands {

// Filled by position, so the order must match the fields of TestUserSettings: domain, then
// password.
TestUserSettings buildTestUserSettings() {
  return {buildinfo::TestUserEmailDomain, buildinfo::TestUserPassword};
}

// Other characters are dropped, not replaced, so "a-b" and "ab" both give "test_ab", and a name
// with nothing left gives "test_".
std::string testUserName(std::string_view instanceName) {
  std::string kept;
  for (char c : base::toLower(instanceName)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') kept += c;
  }
  // Cut before the prefix is added, so the result has at most 35 characters.
  if (kept.size() > 30) kept.resize(30);
  return "test_" + kept;
}

std::string randomPassword() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kLength = 24;
  // Bytes of 248 and above are dropped so every character is equally likely (248 = 4 × 62).
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  // One buffer of 32 bytes is enough unless more than 8 are dropped; then another is drawn.
  while (out.size() < kLength) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw Error("random source failed");
    for (unsigned char b : buf) {
      // Byte 250 would otherwise give 250 % 62 = 2, a fifth way to reach "C".
      if (b >= kLimit) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == kLength) break;
    }
  }
  return out;
}

TestUser makeTestUser(std::string_view instanceName, const TestUserSettings& settings) {
  if (settings.emailDomain.empty()) {
    throw Error(
        "this build has no test-user e-mail domain (set VANDU_TEST_USER_EMAIL_DOMAIN when "
        "building)");
  }
  TestUser u;
  u.name = testUserName(instanceName);
  u.email = u.name + "@" + settings.emailDomain;
  // The flag is what tells provision to print the password under -o json.
  if (settings.password.empty()) {
    u.password = randomPassword();
    u.generatedPassword = true;
  } else {
    u.password = settings.password;
  }
  return u;
}

}  // namespace vandu::commands
