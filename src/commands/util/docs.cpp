// `vandu docs`: links to the service's documentation pages.
#include <nlohmann/json.hpp>

#include "auth/credentials.hpp"
#include "base/url.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/globals.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// The three links are built once, before the output form is chosen, so the JSON and the text
// output show the same addresses.
void runDocs(const RunContext& ctx) {
  std::string base = flagAPIURL.empty() ? auth::LoadAPIURL() : flagAPIURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base = vandu::base::redactURL(base);  // a password written in the URL is never shown
  // The links must be joined after redactURL has run, because they are printed as they stand.
  const std::string apiDocs = base + "/api-docs";
  const std::string technology = base + "/technology";
  const std::string brand = base + "/brand";

  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"api_docs_url", apiDocs}, {"technology_url", technology}, {"brand_url", brand}});
    return;
  }
  auto& out = ctx.io.out();
  out << "\n";
  output::KeyValue(ctx.io, "API & CLI Reference", apiDocs);
  output::KeyValue(ctx.io, "Technology", technology);
  output::KeyValue(ctx.io, "Brand Assets", brand);
  out << "\n"
      << "  Tip: Run 'vandu brand' for brand assets via CLI.\n"
      << "  Tip: Run 'vandu help' for CLI command reference.\n"
      << "\n";
}

}  // namespace

cli::CommandPtr newDocsCmd() {
  return cli::Command::make({
      .use = "docs",
      .short_ = "Show links to developer documentation",
      .run = [](cli::Command&, const cli::Args&) { runDocs(runContext()); },
  });
}

}  // namespace vandu::commands
