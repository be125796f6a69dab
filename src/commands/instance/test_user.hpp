// The test user made for a new instance by `instance create` and `provision`: its name derived
// from the instance name, its e-mail address at the build's test-user domain, and its password.
//
// Both settings come from the build (buildinfo.hpp) and have no built-in value. Without an
// e-mail domain no test user can be made, and makeTestUser says so; without a password each test
// user gets a strong random one, which the command shows once.
#pragma once

#include <string>
#include <string_view>

namespace vandu::commands {

struct TestUserSettings {
  std::string emailDomain;
  std::string password;  // empty: a random password per user
};

// The settings compiled into this build.
TestUserSettings buildTestUserSettings();

struct TestUser {
  std::string name;
  std::string email;
  std::string password;
  bool generatedPassword = false;  // made here, so the caller must show it once
};

// "test_" + the instance name lower-cased, reduced to a-z, 0-9 and "_", cut to 30 characters.
//   testUserName("My-Instance.01") == "test_myinstance01"
std::string testUserName(std::string_view instanceName);

// A random password of 24 letters and digits (about 143 bits) from the system's random source.
std::string randomPassword();

// The test user for `instanceName`. Throws vandu::Error when the build has no test-user e-mail
// domain.
TestUser makeTestUser(std::string_view instanceName, const TestUserSettings& settings);

}  // namespace vandu::commands
