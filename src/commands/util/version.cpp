// `vandu version`: the tool's version, commit and build date, and the server's revision when a
// stored key lets it ask.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/credentials.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/globals.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

void runVersion(const RunContext& ctx, const std::string& apiURLFlag);
std::string serverRevision(const std::string& apiURLFlag);

}  // namespace

cli::CommandPtr newVersionCmd() {
  return cli::Command::make({
      .use = "version",
      .short_ = "Show CLI and server version",
      .run = [](cli::Command&, const cli::Args&) { runVersion(runContext(), flagAPIURL); },
  });
}

namespace {

void runVersion(const RunContext& ctx, const std::string& apiURLFlag) {
  const std::string revision = serverRevision(apiURLFlag);
  if (ctx.json) {
    nlohmann::json doc = {
        {"version", buildinfo::Version},
        {"commit", buildinfo::Commit},
        {"date", buildinfo::Date},
    };
    if (!revision.empty()) doc["server_revision"] = revision;
    output::PrintJSON(ctx.io, doc);
    return;
  }
  std::string text = fmt::format("vandu {} ({}, {})\n", buildinfo::Version, buildinfo::Commit, buildinfo::Date);
  if (!revision.empty()) text += fmt::format("server {}\n", output::OutsideText(ctx.io, revision.substr(0, 10)));
  ctx.io.out() << text;
}

// The server's revision through the stored key, asked of --api-url (`apiURLFlag`) when given, else
// of the stored base URL (--api-key is not used); empty without a stored key or when the request
// fails.
std::string serverRevision(const std::string& apiURLFlag) {
  std::string key;
  try {
    key = auth::LoadAPIKey();
  } catch (const std::exception&) {
    return "";
  }
  try {
    auto client = api::NewClient(apiURLFlag.empty() ? auth::LoadAPIURL() : apiURLFlag, key);
    return client->GetVersion().Revision;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

}  // namespace vandu::commands
