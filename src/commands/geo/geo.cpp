// `vandu geo enrich <slug>`: makes a built app citable by AI answer engines (docs/geo). The slug
// must be an app name, so the edit stays inside ~/apps/<slug>/public. The report is JSON whatever
// -o says.
#include <memory>

#include "apps/app_name.hpp"
#include "apps/page_lock.hpp"
#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/geo/geo.hpp"
#include "output/json.hpp"

namespace vandu::commands {

// Wires the `geo enrich` command to the page enrichment and prints its report as indented JSON.
// The flags fill a shared options object, the action copies it and adds the slug, and the run
// function checks the slug, takes the app's page lock, enriches and prints. The slug check has to
// come first, because the slug becomes part of the lock's path: "shop" gives <home>/apps/shop,
// while "../x" would lead out of the apps directory and is refused.
void runGeoEnrich(RunContext& ctx, const std::string& home, const docs::geoOptions& o) {
  apps::checkAppNameChars(o.Slug);
  // The page is read and written back under the lock every writer of an app's page holds.
  docs::geoReport report;
  {
    // Held until the closing brace, so it covers the whole enrichment but is released before the
    // report is printed; slow output doesn't keep other writers waiting.
    auto lock = apps::lockAppPages(home + "/apps/" + o.Slug);
    report = docs::runGeoEnrich(home, o);
  }
  output::PrintJSONText(ctx.io, base::toJSONText(report, base::JsonStyle{.indent = true}) + "\n");
}

cli::CommandPtr newGeoCmd() {
  auto cmd = cli::Command::make({
      .use = "geo",
      .short_ = "Generative Engine Optimization — make an app citable by AI answer engines",
      .long_ = "Generative Engine Optimization: make a built app citable by AI answer engines\n"
               "(ChatGPT, Claude, Perplexity …), not only rankable in search.\n\n"
               "`vandu geo enrich <slug>` adds JSON-LD structured data to the page head, keeps a\n"
               "single <h1>, allows the AI crawlers in robots.txt and reports the editorial gaps\n"
               "(no direct-answer intro, no Q&A) for you to fill.",
  });
  // Shared between the flag bindings below, which store pointers to its fields, and the action,
  // whose capture keeps it alive after this function returns.
  auto o = std::make_shared<docs::geoOptions>();
  auto enrich = cli::Command::make({
      .use = "enrich <slug>",
      .short_ = "Inject JSON-LD + AI-crawler robots.txt into a built app (idempotent)",
      .long_ = "Edit ~/apps/<slug>/public/index.html and robots.txt:\n"
               "  - a JSON-LD block (Organization, WebSite, the --type entity, FAQPage from\n"
               "    <details><summary> pairs) between marker comments in the page head\n"
               "  - extra <h1> headings demoted to <h2>\n"
               "  - a robots.txt section that allows the AI crawlers (and names the sitemap\n"
               "    with --base-url)\n"
               "Nothing is invented beyond what the page and the flags say; gaps are reported\n"
               "as warnings. Re-running replaces the generated parts and writes nothing when\n"
               "nothing changed. Run it after the app has been made public\n"
               "(`vandu app public <slug>`).",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        // Works on a copy, so the slug never lands in the shared flag values. For example, `geo
        // enrich shop --price 9` gives Slug "shop", Price "9", Type "website" and Currency "EUR".
        // ExactArgs(1) guarantees that args[0] exists.
        docs::geoOptions opts = *o;
        opts.Slug = args[0];
        runGeoEnrich(ctx, ctx.requireHome(), opts);
      },
  });
  auto& f = enrich->flags();
  // The defaults given here are what the enrichment sees when a flag is absent. Only the type and
  // the currency have a non-empty one.
  f.stringVar(&o->Type, "type", "", "website", "Primary schema entity: website | software | product | localbusiness | article");
  f.stringVar(&o->Name, "name", "", "", "Site/brand name (default: derived from <title>)");
  f.stringVar(&o->Description, "description", "", "", "Site description (default: derived from meta description)");
  f.stringVar(&o->BaseURL, "base-url", "", "",
              "Absolute site origin for the schema URLs and the robots.txt Sitemap line (default: /apps/<slug>/)");
  f.stringVar(&o->Price, "price", "", "", "Price for --type software/product offers (number only, e.g. 9)");
  f.stringVar(&o->Currency, "currency", "", "EUR", "Currency for --price");
  f.stringVar(&o->Category, "category", "", "", "applicationCategory (software) or category (product)");
  f.stringVar(&o->Address, "address", "", "", "Street address for --type localbusiness");
  f.stringVar(&o->Phone, "phone", "", "", "Phone for --type localbusiness");
  // The move gives up this function's pointer, so the flags have to be bound before it.
  cmd->addCommand(std::move(enrich));
  return cmd;
}

}  // namespace vandu::commands
