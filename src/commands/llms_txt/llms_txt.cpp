// `vandu llms-txt scaffold <url>`: the candidate-page inventory (address, title, description) of
// a site as JSON, the raw material from which the agent curates an llms.txt (docs/llms_scaffold).
// The output is JSON whatever -o says.
#include <memory>

#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/llms_txt/llms_txt.hpp"
#include "output/json.hpp"

namespace vandu::commands {

// Builds the `llms-txt` command group with its `scaffold` subcommand, whose run step crawls a site
// and prints the inventory. The parsed page limit and the single URL argument go to
// runLlmsTxtScaffold, which waits for the complete result, turns it into indented JSON and prints
// it in one piece. An exception from the crawl is not caught here, so no part of an inventory is
// printed in that case.
void runLlmsTxtScaffold(RunContext& ctx, const std::string& rawURL, int maxPages) {
  docs::llmsScaffold result = docs::runLlmsScaffold(docs::llmsClient{}, rawURL, maxPages);
  output::PrintJSONText(ctx.io, base::toJSONText(result, base::JsonStyle{.indent = true}) + "\n");
}

cli::CommandPtr newLlmsTxtCmd() {
  auto cmd = cli::Command::make({
      .use = "llms-txt",
      .short_ = "Helpers for authoring a site's llms.txt",
      .long_ = "An llms.txt is a curated Markdown map of a web site for AI agents. Curating it is\n"
               "editorial work your agent does with its vandu-llms-txt skill; `scaffold` prints\n"
               "the raw material: the site's candidate pages with their titles and descriptions.",
  });
  // Held by a shared pointer because the command runs after this function has returned: the flag
  // keeps a raw pointer to the number, and the closure's copy keeps it alive.
  auto maxPages = std::make_shared<int>(30);
  auto scaffold = cli::Command::make({
      .use = "scaffold <url>",
      .short_ = "Crawl a site's sitemap/homepage and print a candidate-page inventory (JSON)",
      .long_ = "Find the site's candidate pages from its sitemap.xml (following a sitemap index\n"
               "one level), or, without one, from the same-host links on its home page; fetch\n"
               "each page's <title> and meta description and print the inventory as JSON.\n"
               "This is the raw material for an llms.txt, not the llms.txt itself.",
      .args = cli::ExactArgs(1),
      .run = [maxPages](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runLlmsTxtScaffold(ctx, args[0], *maxPages);
      },
  });
  // The default 30 also stands at make_shared above; change both together.
  scaffold->flags().intVar(maxPages.get(), "max", "", 30, "Maximum number of candidate pages to inventory");
  cmd->addCommand(std::move(scaffold));
  return cmd;
}

}  // namespace vandu::commands
