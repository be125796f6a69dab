// `provision`: creates a test user and an instance for it, waits for the VM, enqueues the
// configuration (Vandu AI and optionally a Telegram bot), waits for the gateway token and prints
// a summary. Whatever was created stays on the service when a later step fails.
#include "commands/instance/provision.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "api/instances.hpp"
#include "api/paths.hpp"
#include "api/users.hpp"
#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "gate/approval.hpp"
#include "commands/commands.hpp"
#include "output/output.hpp"
#include "resolve/resolver.hpp"

namespace vandu::commands {

// The worst case is the sum of the sleeps plus the time the checks take: 60 attempts at 5 s sleep
// for up to 300 s. With maxAttempts below 1, check is not called at all.
void pollWithSpinner(const RunContext& ctx, const std::string& msg, int maxAttempts,
                     std::chrono::milliseconds interval, const std::function<bool(int attempt)>& check) {
  // Held in an optional so that it exists only when something may be shown, and is destroyed on
  // return and on an exception from check alike.
  std::optional<output::Spinner> spinner;
  if (!output::NoColor) spinner.emplace(ctx.io, msg);
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    if (check(attempt)) return;  // the spinner stops with `spinner` on every way out
    ctx.clock.sleep(interval);
  }
}

// Only the user settings are filled in; pollInterval keeps its default of 5000 ms.
ProvisionEnv defaultProvisionEnv() {
  ProvisionEnv env;
  env.testUser = buildTestUserSettings();
  return env;
}

// The steps depend on each other: the user comes first because its ID goes into the instance
// request, and the instance's ID drives each later call. Both creations pass through the approval
// gate, while the diagnose and configure calls go straight to the client. A failure to create the
// user or save the token, or a gateway that is not ready, lets the run go on; a failed creation,
// VM wait or configuration throws.
void runProvision(const RunContext& ctx, const std::vector<std::string>& args, const ProvisionOptions& opts,
                  const ProvisionEnv& env) {
  auto& err = ctx.io.err();
  const bool json = ctx.json;

  // Name.
  const auto unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(ctx.clock.wallNow().time_since_epoch()).count();
  // The remainder keeps the name short: at 1712345678 seconds it is "test-345678". It is not
  // padded, and the numbers repeat after 1000000 seconds, about 11.6 days.
  std::string name = args.empty() ? fmt::format("test-{}", unixSeconds % 1000000) : args[0];

  // Telegram token: the flag, else the one saved in the active profile.
  std::string token = opts.telegram;
  // Loaded even when the flag is given, because the save below compares the two.
  std::string stored = auth::LoadProvisionTokens();
  if (token.empty() && !stored.empty()) {
    token = stored;
    err << "Using saved Telegram token\n";
  }
  // True only for a token given by flag that differs from the saved one: without the flag, token
  // equals stored by now, both possibly empty, so an empty token does not overwrite a saved one.
  if (opts.saveTokens && token != stored) {
    try {
      auth::SaveProvisionTokens(token);
      err << "Token saved to config\n";
    } catch (const std::exception& e) {
      err << fmt::format("  Warning: could not save token: {}\n", output::OutsideTextErr(ctx.io, e.what()));
    }
  }

  // Step 1: the test user. Any failure only warns; the run goes on without a user.
  std::string username = testUserName(name);
  err << fmt::format("\n{} Creating instance '{}'...\n", output::StepPrefix(1, 5, ctx.io.color()), name);
  // Set only after the gated creation has returned, so the summary shows credentials only for a
  // user that was created.
  std::optional<TestUser> user;
  std::string userID;
  try {
    // Throws when the build has no e-mail domain; the catch below turns that into the same
    // warning, and no user request is sent.
    TestUser candidate = makeTestUser(name, env.testUser);
    // The new ID leaves the lambda through the captured userID; the empty string it returns is not
    // used.
    gate::withConfirmation(ctx.client, [&] {
      api::CreateUserResponse created = api::CreateUser(
          *ctx.client, {.Username = candidate.name, .Email = candidate.email, .Password = candidate.password});
      userID = created.User.ID;
      return std::string();
    }, ctx.clock);
    user = candidate;
    err << fmt::format("  User: {} ({})\n", user->name, output::ShortID(userID));
    // A password fixed by the build is not printed here. In table mode the summary prints the
    // password, so this line would show it twice.
    if (json && user->generatedPassword) {
      // Under -o json the summary is the service's JSON, so the password made here is shown now.
      err << fmt::format("  Password: {} (shown once)\n", user->password);
    }
  } catch (const std::exception& e) {
    err << fmt::format("  Warning: could not create test user: {}\n", output::OutsideTextErr(ctx.io, e.what()));
  }

  // The instance.
  std::string reply;
  try {
    // userID is still empty here when makeTestUser failed, and the request is sent all the same.
    reply = gate::withConfirmation(ctx.client, [&] {
      return api::CreateInstance(*ctx.client, {.Name = name, .UserID = userID, .Server = opts.server});
    }, ctx.clock);
  } catch (...) {
    wrapError("failed to create instance", std::current_exception());
  }
  api::Instance inst = api::parseAnswer<api::Instance>(reply, "parse instance response");
  // What the resolver cached before this point cannot know the new instance. The context may have
  // no resolver.
  if (ctx.resolver) ctx.resolver->InvalidateCache();
  err << fmt::format("  Instance: {}\n", output::OutsideTextErr(ctx.io, output::ShortID(inst.ID)));
  err << fmt::format("  Domain:   {}\n", output::OutsideTextErr(ctx.io, inst.Domain));

  // Step 2: wait for the VM.
  err << fmt::format("\n{} Waiting for VM to be running...\n", output::StepPrefix(2, 5, ctx.io.color()));
  // Pushes the step line out before a wait that can last minutes.
  err.flush();
  // Lives outside the lambda because pollWithSpinner returns nothing: the last status seen is how
  // the code below tells success from running out of attempts.
  std::string lastStatus;
  pollWithSpinner(
      ctx, "Provisioning", 60, env.pollInterval,
      [&](int) {
        api::DiagnoseResponse d;
        try {
          d = api::GetDiagnose(*ctx.client, inst.ID);
        } catch (const std::exception&) {
          return false;  // a failed call counts as not done
        }
        lastStatus = d.Instance.Status;
        // Stands after the try block on purpose: inside it, the catch would count this as "not
        // done" and the loop would poll a failed instance to the end.
        if (lastStatus == "failed") throw Error("provisioning failed");
        return lastStatus == "running";
      });
  // Also reached when no call succeeded; the status is then empty.
  if (lastStatus != "running") {
    throw Error(fmt::format("timed out waiting for provisioning (last status: {})", lastStatus));
  }

  // Step 3: configure.
  err << "  VM is running\n";
  err << fmt::format("\n{} {}\n", output::StepPrefix(3, 5, ctx.io.color()),
                     token.empty() ? "Configuring instance..." : "Configuring with Telegram token...");
  try {
    // Sent without a Telegram token too, with the field empty, since the instance needs its
    // configuration either way.
    api::ConfigureInstance(*ctx.client, inst.ID, {.TelegramBotToken = token});
  } catch (...) {
    wrapError("configuration failed", std::current_exception());
  }
  err << "  Configuration enqueued\n";

  // Step 4: wait for the gateway; running out of attempts is not an error.
  err << fmt::format("\n{} Waiting for gateway...\n", output::StepPrefix(4, 5, ctx.io.color()));
  err.flush();
  bool gatewayReady = false;
  pollWithSpinner(ctx, "Configuring gateway", 36, env.pollInterval, [&](int) {
    try {
      // Overwritten by every check, so after the loop it holds the result of the last one. At the
      // default interval, 36 checks sleep for up to 180 s.
      gatewayReady = api::GetDiagnose(*ctx.client, inst.ID).Connectivity.HasGatewayToken;
    } catch (const std::exception&) {
      gatewayReady = false;
    }
    return gatewayReady;
  });
  // The number in this text is written out by hand and must change together with the attempt count
  // above.
  if (!gatewayReady) err << "  Timed out waiting for the gateway token (36 checks); continuing\n";

  err << fmt::format("\n{} Done!\n\n", output::StepPrefix(5, 5, ctx.io.color()));
  err.flush();

  // Step 5: summary.
  if (json) {
    // Asks the service again, so the document shows the state after configuration. A failure here
    // is thrown although the instance already exists.
    output::PrintRawJSON(ctx.io, api::DiagnoseInstance(*ctx.client, inst.ID));
    return;
  }
  output::KeyValue(ctx.io, "Name", name);
  output::KeyValue(ctx.io, "Domain", "https://" + output::OutsideText(ctx.io, inst.Domain));
  output::KeyValue(ctx.io, "Instance ID", output::OutsideText(ctx.io, inst.ID));
  if (user) {
    output::KeyValue(ctx.io, "Username", user->name);
    output::KeyValue(ctx.io, "Password", user->password);
  }
  // Pairing is suggested only when the gateway is ready and a token was sent, which may be the
  // saved one.
  if (gatewayReady) {
    output::KeyValue(ctx.io, "Gateway", output::Green.render("ready", ctx.io.color()));
    ctx.io.out() << "\n";
    output::Success(ctx.io, token.empty() ? "Instance is ready"
                                  : "Send a message to the Telegram bot to complete pairing");
  } else {
    output::KeyValue(ctx.io, "Gateway", output::Yellow.render("not ready (may still be configuring)", ctx.io.color()));
  }
}

cli::CommandPtr newProvisionCmd() {
  // Shared because the flags write into these fields and the run lambda reads them after this
  // function has returned.
  auto opts = std::make_shared<ProvisionOptions>();
  auto cmd = cli::Command::make({
      .use = "provision [name]",
      .short_ = "Create a test user + instance, configure, and wait for gateway",
      .long_ = "Bring up a test instance end to end:\n"
               "  1. create a test user and an instance for it\n"
               "  2. wait for the VM to be running\n"
               "  3. configure the instance with Vandu AI (and a Telegram bot with --telegram)\n"
               "  4. wait for the gateway\n"
               "  5. print a summary\n"
               "\n"
               "Note for admins: this performs two one-shot admin actions, creating the user and\n"
               "creating the instance, so two approval links are printed one after the other and\n"
               "both must be approved. The session grant that follows covers only the\n"
               "instance-maintenance operations afterwards.",
      .args = cli::MaximumNArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        runProvision(runContext(), args, *opts, defaultProvisionEnv());
      },
  });
  cmd->flags().stringVar(&opts->server, "server", "", "", "Target server (e.g. vandu-host-01)");
  cmd->flags().stringVar(&opts->telegram, "telegram", "", "", "Telegram bot token");
  cmd->flags().boolVar(&opts->saveTokens, "save-tokens", "", false,
                       "Save the Telegram token to config for future use");
  return cmd;
}

}  // namespace vandu::commands
