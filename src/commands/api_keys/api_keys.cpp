// `api-keys`: the service's API keys for an administrator. Deleting and revoking pass the
// approval gate; the list table shows the keys as api::decodeAPIKeyList reads them.
#include "commands/api_keys/api_keys.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <string>
#include <vector>

#include "api/keys.hpp"
#include "commands/commands.hpp"
#include "gate/approval.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Builds the api-keys command tree and carries out its four actions. Each run action creates its
// RunContext only when the command is invoked, then calls the matching runAPIKeys function, which
// makes the API call and prints the result. Deleting and revoking differ only in the API function
// and the message, so both go through runGated. In JSON mode the service's reply is printed raw,
// without a success line or table around it.
void runGated(const RunContext& ctx, const std::string& id, std::string (*action)(api::Client&, std::string_view),
              const char* successFormat) {
  // The API call is wrapped in a closure, so the gate controls when it is made and its reply comes
  // back through the gate.
  const std::string reply =
      gate::withConfirmation(ctx.client, [&] { return action(*ctx.client, id); }, ctx.clock);
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, reply);
  } else {
    // fmt::runtime is needed because the format is not a compile-time constant. Only one argument
    // is supplied, so a format with a second {} would throw here, after the key has already been
    // changed.
    output::Success(ctx.io, fmt::format(fmt::runtime(successFormat), output::ShortID(id)));
  }
}

}  // namespace

void runAPIKeysList(const RunContext& ctx) {
  const std::string body = api::ListAPIKeys(*ctx.client);
  // JSON mode returns before decoding, so it works even for a body the decoder can't read.
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  const auto keys = api::decodeAPIKeyList(body);
  // A body that can't be decoded is shown raw instead of failing; this differs from a decoded but
  // empty list, which gets the warning below.
  if (!keys) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  if (keys->empty()) {
    output::Warn(ctx.io, "No API keys found");
    return;
  }
  output::Table t(ctx.io, {"ID", "Name", "Permission", "Scopes", "Last Used", "Created"});
  for (const auto& k : *keys) {
    // Scopes are joined into one cell, so feedback and users show as "feedback, users", and a key
    // without scopes gets an empty cell.
    t.append({output::ShortID(k.ID), k.Name, k.Permission, fmt::format("{}", fmt::join(k.Scopes, ", ")), k.LastUsedAt,
              k.CreatedAt});
  }
  t.render();
  ctx.io.out() << fmt::format("\n{} key(s)\n", keys->size());
}

void runAPIKeysCreate(const RunContext& ctx, const std::string& name, const std::string& permission,
                      const std::vector<std::string>& scopes) {
  const std::string reply =
      api::CreateAPIKey(*ctx.client, api::CreateAPIKeyRequest{.Name = name, .Permission = permission, .Scopes = scopes});
  // The success line is left out in JSON mode so that the output stays parseable. The reply itself
  // is printed in both modes, so whatever the service returns about the new key is visible.
  if (!ctx.json) output::Success(ctx.io, "API key created");
  output::PrintRawJSON(ctx.io, reply);
}

void runAPIKeysDelete(const RunContext& ctx, const std::string& id) {
  runGated(ctx, id, api::DeleteAPIKey, "API key {} deleted");
}

void runAPIKeysRevoke(const RunContext& ctx, const std::string& id) {
  runGated(ctx, id, api::RevokeAPIKey, "API key {} revoked");
}

// ---- Command tree -------------------------------------------------------------------------------

namespace {

cli::CommandPtr newAPIKeysListCmd() {
  return cli::Command::make({
      .use = "list",
      .short_ = "List API keys",
      .aliases = {"ls"},
      .run = [](cli::Command&, const cli::Args&) { runAPIKeysList(runContext()); },
  });
}

cli::CommandPtr newAPIKeysCreateCmd() {
  struct Opts {
    std::string permission;
    std::vector<std::string> scopes;
  };
  // Shared with the run action because the flags write through raw pointers into it after this
  // function has returned.
  auto opts = std::make_shared<Opts>();
  auto cmd = cli::Command::make({
      .use = "create <name>",
      .short_ = "Create a new API key",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        runAPIKeysCreate(runContext(), args[0], opts->permission, opts->scopes);
      },
  });
  // The default is empty and no value is checked here, so a missing or unknown level goes to the
  // service as given.
  cmd->flags().stringVar(&opts->permission, "permission", "", "", "Permission level (read, manage, admin)");
  cmd->flags().stringSliceVar(&opts->scopes, "scopes", "", {}, "Scopes (e.g. feedback,instances,users or * for all)");
  return cmd;
}

// Shared shape of the commands that take exactly one id. ExactArgs(1) is what makes reading
// args[0] valid.
cli::CommandPtr idCmd(const char* use, const char* short_, void (*run)(const RunContext&, const std::string&)) {
  return cli::Command::make({
      .use = use,
      .short_ = short_,
      .args = cli::ExactArgs(1),
      .run = [run](cli::Command&, const cli::Args& args) { run(runContext(), args[0]); },
  });
}

}  // namespace

cli::CommandPtr newAPIKeysCmd() {
  auto cmd = cli::Command::make({.use = "api-keys", .short_ = "Manage API keys (admin)", .aliases = {"keys"}});
  cmd->addCommand(newAPIKeysListCmd());
  cmd->addCommand(newAPIKeysCreateCmd());
  cmd->addCommand(idCmd("delete <id>", "Delete an API key", runAPIKeysDelete));
  cmd->addCommand(idCmd("revoke <id>", "Revoke an API key", runAPIKeysRevoke));
  return cmd;
}

}  // namespace vandu::commands
