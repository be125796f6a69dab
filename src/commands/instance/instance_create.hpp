// `instance create`: the optional test user, then the new instance, all inside one approval gate.
#pragma once

#include <string>

#include "commands/context.hpp"
#include "commands/instance/test_user.hpp"

namespace vandu::commands {

struct CreateOptions {
  std::string owner{};
  std::string description{};  // --desc
  std::string userID{};     // --user-id: give the instance to this existing user
  std::string server{};
  bool noUser = false;      // --no-user
};

// The command's body with the test-user settings given (the command passes the build's).
void runInstanceCreate(const RunContext& ctx, const std::string& name, const CreateOptions& opts,
                       const TestUserSettings& settings);

}  // namespace vandu::commands
