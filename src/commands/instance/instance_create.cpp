// `instance create`: makes a test user for the new instance unless told otherwise, then asks the
// service for the instance, which it provisions asynchronously.
#include "commands/instance/instance_create.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "api/instances.hpp"
#include "api/users.hpp"
#include "base/error.hpp"
#include "gate/approval.hpp"
#include "commands/instance/instance.hpp"
#include "output/output.hpp"
#include "resolve/resolver.hpp"

namespace vandu::commands {

// Creates a test user when one is wanted, then the instance, with both calls inside one approval
// gate. The gate may run the callback a second time after an approval, so the id of a user already
// made is held outside the callback. Once the gate returns, the name cache is dropped and the
// service's reply is printed. Progress and the test user's password go to standard error, apart
// from that reply.
void runInstanceCreate(const RunContext& ctx, const std::string& name, const CreateOptions& opts,
                       const TestUserSettings& settings) {
  auto& err = ctx.io.err();
  // A user made by a first run that then waited for an approval is kept for the rerun, so the
  // approved rerun neither makes a second user nor loses the first one.
  std::optional<std::string> createdUserID;

  std::string reply = gate::withConfirmation(ctx.client, [&] {
    std::string userID = opts.userID;
    // Comes first so that a rerun reuses the earlier user and never reaches the creating branch
    // again.
    if (createdUserID) {
      userID = *createdUserID;
    } else if (!opts.noUser && opts.userID.empty()) {
      std::string username = testUserName(name);
      err << fmt::format("Creating test user '{}'...\n", username);
      try {
        TestUser user = makeTestUser(name, settings);
        api::CreateUserResponse created = api::CreateUser(
            *ctx.client, {.Username = user.name, .Email = user.email, .Password = user.password});
        userID = created.User.ID;
        // Set only after CreateUser has returned, so a failed attempt leaves it empty and a rerun
        // tries again.
        createdUserID = userID;
        err << fmt::format("Test user created: {} (id: {})\n", user.name,
                           output::ShortID(userID));
        // A password that was not generated is not shown.
        if (user.generatedPassword) {
          err << fmt::format("Test user password (shown once): {}\n", user.password);
        }
      } catch (const std::exception& e) {
        // A failed test user does not stop the command: userID is still empty here, and the
        // instance is requested with that empty id.
        err << fmt::format("Warning: Could not create test user: {}\n", output::OutsideTextErr(ctx.io, e.what()));
      }
    }
    // Outside the try block, so a failure here reaches the gate instead of becoming a warning.
    return api::CreateInstance(*ctx.client, {.Name = name,
                                             .Owner = opts.owner,
                                             .Description = opts.description,
                                             .UserID = userID,
                                             .Server = opts.server});
  }, ctx.clock);

  // Names cached before this point do not include the new instance. A context may have no
  // resolver, hence the test.
  if (ctx.resolver) ctx.resolver->InvalidateCache();
  // Left out for JSON output, where the reply alone is the result.
  if (!ctx.json) output::Success(ctx.io, fmt::format("Instance '{}' created", name));
  output::PrintRawJSON(ctx.io, reply);
}

// The flags fill the shared options before the run callback reads them, and the callback's copy of
// the pointer keeps them alive until then.
cli::CommandPtr newInstanceCreateCmd() {
  auto opts = std::make_shared<CreateOptions>();
  auto cmd = cli::Command::make({
      .use = "create <name>",
      .short_ = "Create a new instance",
      .long_ = "Create a new instance and start provisioning it.\n"
               "\n"
               "A test user is created for the instance by default; --no-user skips it, and\n"
               "--user-id assigns the instance to an existing user instead. Without --server the\n"
               "service picks the least-loaded server. Provisioning runs asynchronously from\n"
               "\"pending\" to \"running\". Admin operators are asked to approve in the browser.",
      .groupID = "admin",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        runInstanceCreate(runContext(), args[0], *opts, buildTestUserSettings());
      },
  });
  cmd->flags().stringVar(&opts->owner, "owner", "", "", "Instance owner");
  cmd->flags().stringVar(&opts->description, "desc", "", "", "Description");
  cmd->flags().stringVar(&opts->userID, "user-id", "", "", "Assign to existing user");
  cmd->flags().stringVar(&opts->server, "server", "", "", "Target server (e.g. vandu-host-01)");
  cmd->flags().boolVar(&opts->noUser, "no-user", "", false, "Skip auto-creating a test user");
  return cmd;
}

}  // namespace vandu::commands
