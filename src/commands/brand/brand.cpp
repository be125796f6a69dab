// `vandu brand`: the service's published brand kit (logos with download links, colour palette,
// typography, animation states and their aliases). Every command is one GET of the same public
// answer and shows a part of it; the group builds its own client (initBrandClient), since the
// answer is open to callers without a stored key.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <string>
#include <vector>

#include "api/brand.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "commands/brand_client.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Declared here because the command builders come first and their closures call these; the
// definitions follow in the reopened unnamed namespace.
void runBrandOverview(const RunContext& ctx);
void runBrandLogos(const RunContext& ctx, const std::string& variant, bool variantGiven);
void runBrandColors(const RunContext& ctx);
void runBrandFonts(const RunContext& ctx);
void runBrandAnimations(const RunContext& ctx);

}  // namespace

cli::CommandPtr newBrandLogosCmd() {
  auto variant = std::make_shared<std::string>();
  auto cmd = cli::Command::make({.use = "logos", .short_ = "List logo assets with download URLs"});
  // The closure needs the command itself to ask whether --variant was typed. An empty `variant`
  // alone cannot tell `--variant ""` from no flag at all.
  cmd->run = [variant](cli::Command& c, const cli::Args&) {
    runBrandLogos(runContext(), *variant, c.flags().changed("variant"));
  };
  cmd->flags().stringVar(variant.get(), "variant", "", "", "Filter by variant: dark, light, animated");
  return cmd;
}

cli::CommandPtr newBrandColorsCmd() {
  return cli::Command::make({.use = "colors",
                             .short_ = "Show color palette with hex codes",
                             .run = [](cli::Command&, const cli::Args&) { runBrandColors(runContext()); }});
}

cli::CommandPtr newBrandFontsCmd() {
  return cli::Command::make({.use = "fonts",
                             .short_ = "Show typography specs",
                             .run = [](cli::Command&, const cli::Args&) { runBrandFonts(runContext()); }});
}

cli::CommandPtr newBrandAnimationsCmd() {
  return cli::Command::make({.use = "animations",
                             .short_ = "List all animation states and aliases",
                             .run = [](cli::Command&, const cli::Args&) { runBrandAnimations(runContext()); }});
}

// Builds the group. Without a subcommand it runs the overview, and the pre-run set here also
// applies to the four subcommands, so the client exists before their fetch.
cli::CommandPtr newBrandCmd() {
  auto cmd = cli::Command::make({
      .use = "brand",
      .short_ = "View brand assets, colors, fonts, and animations",
      .long_ = "View the vandu brand kit: logos with download links, the colour palette, typography\n"
               "and the animation states with their aliases. No API key is needed.",
      .example = "  vandu brand\n"
                 "  vandu brand logos --variant dark\n"
                 "  vandu brand colors\n"
                 "  vandu brand fonts\n"
                 "  vandu brand animations",
      .run = [](cli::Command&, const cli::Args&) { runBrandOverview(runContext()); },
      // Replaces the root's pre-run for the whole group: the client is built without a key.
      .persistentPreRun = [](cli::Command&, const cli::Args&) { initBrandClient(); },
  });
  cmd->addCommand(newBrandLogosCmd());
  cmd->addCommand(newBrandColorsCmd());
  cmd->addCommand(newBrandFontsCmd());
  cmd->addCommand(newBrandAnimationsCmd());
  return cmd;
}

namespace {

// Makes the one request behind each brand command; nothing is cached between calls. A missing
// client means that the group's pre-run did not run, and it ends in an error instead of a null
// dereference.
api::BrandAssetsResponse fetchBrand(const RunContext& ctx) {
  if (!ctx.client) throw Error("no API client was set up");
  return api::GetBrandAssets(*ctx.client);
}

// Texts taken from the answer pass through here before they go into a table or a line of text. The
// JSON branches print the answer without it.
std::string safe(const base::IO& io, const std::string& s) { return output::OutsideText(io, s); }

template <class T>
std::size_t count(const std::optional<std::vector<T>>& v) {
  // A list that the answer left out counts as 0, just like an empty one.
  return v ? v->size() : 0;
}

// Prints the two page links and a table with one row per category. In JSON mode the entire answer
// is printed instead, and the early return keeps the text form out of it.
void runBrandOverview(const RunContext& ctx) {
  const api::BrandAssetsResponse r = fetchBrand(ctx);
  if (ctx.json) return output::PrintJSON(ctx.io, r);
  output::KeyValue(ctx.io, "Brand page", safe(ctx.io, r.BrandPageURL));
  output::KeyValue(ctx.io, "Download all", safe(ctx.io, r.DownloadAllURL));
  ctx.io.out() << "\n";
  // Adds up the three colour groups: 2 primary, 3 accents and 4 neutrals show as 9.
  const std::size_t colors = count(r.Colors.Primary) + count(r.Colors.Accents) + count(r.Colors.Neutrals);
  const std::size_t aliases = r.Animations.Aliases ? r.Animations.Aliases->size() : 0;
  output::Table table(ctx.io, {"Category", "Count", "Details"});
  // The Details texts of this row and the next two are fixed words and do not follow the answer;
  // only the counts do.
  table.append({"Logos", std::to_string(count(r.Logos)), "dark, light, animated (PNG + SVG)"});
  table.append({"Colors", std::to_string(colors), "primary, accents, neutrals"});
  table.append({"Fonts", std::to_string(count(r.Fonts)), "display, body, monospace"});
  // The number of states is the answer's own `Total` field, while the aliases are counted from the
  // map.
  table.append({"Animations", fmt::format("{} states", r.Animations.Total), fmt::format("{} aliases", aliases)});
  table.render();
  ctx.io.out() << "\nUse subcommands for details: vandu brand logos|colors|fonts|animations\n";
}

// Filters the logos on this side, since the request takes no variant. `kept` stays unset until the
// first match, so "no match" and "a list" remain distinct in both output forms.
void runBrandLogos(const RunContext& ctx, const std::string& variant, bool variantGiven) {
  const api::BrandAssetsResponse r = fetchBrand(ctx);
  std::optional<std::vector<api::BrandLogo>> kept;
  for (const auto& logo : r.Logos.value_or(std::vector<api::BrandLogo>{})) {
    // The comparison is exact and case-sensitive: "Dark" does not match "dark". An empty variant
    // lets all logos through.
    if (!variant.empty() && logo.Variant != variant) continue;
    if (!kept) kept.emplace();
    kept->push_back(logo);
  }
  // JSON output comes before the check for no matches, so a script gets the unset list as JSON and
  // not a warning text.
  if (ctx.json) return output::PrintJSON(ctx.io, kept);
  if (!kept) {
    std::string msg = "No logos found";
    // `variantGiven` decides here, not the text, so that a typed but empty variant is still named
    // in the message.
    if (variantGiven) msg += fmt::format(" (variant={})", base::quote(variant));
    output::Warn(ctx.io, safe(ctx.io, msg));
    return;
  }
  output::Table table(ctx.io, {"Label", "Size", "Format", "Variant", "URL"});
  for (const auto& logo : *kept) {
    // A logo without a size shows "-" so that its cell is not blank.
    table.append({safe(ctx.io, logo.Label), logo.Size.empty() ? "-" : safe(ctx.io, logo.Size), safe(ctx.io, base::toUpper(logo.Format)),
                  safe(ctx.io, logo.Variant), safe(ctx.io, logo.URL)});
  }
  table.render();
  ctx.io.out() << fmt::format("\n{} logo(s)\n", kept->size());
}

// Prints one titled colour table. A group that the answer left out still gets its title and a
// table without rows, so the three sections stay in place.
void printColorGroup(const RunContext& ctx, const char* title, const std::optional<std::vector<api::BrandColor>>& group) {
  ctx.io.out() << title << ":\n\n";
  output::Table table(ctx.io, {"Name", "Hex", "Role"});
  if (group) {
    for (const auto& c : *group) table.append({safe(ctx.io, c.Name), safe(ctx.io, c.Hex), safe(ctx.io, c.Role)});
  }
  table.render();
  ctx.io.out() << "\n";
}

// JSON mode prints the three groups together as one object; the text form prints them one after
// the other.
void runBrandColors(const RunContext& ctx) {
  const api::BrandAssetsResponse r = fetchBrand(ctx);
  if (ctx.json) return output::PrintJSON(ctx.io, r.Colors);
  printColorGroup(ctx, "Primary", r.Colors.Primary);
  printColorGroup(ctx, "Accents", r.Colors.Accents);
  printColorGroup(ctx, "Neutrals", r.Colors.Neutrals);
}

void runBrandFonts(const RunContext& ctx) {
  const api::BrandAssetsResponse r = fetchBrand(ctx);
  if (ctx.json) return output::PrintJSON(ctx.io, r.Fonts);
  output::Table table(ctx.io, {"Font", "Class", "Role", "Weights", "CSS"});
  // value_or returns a list by value, which the range-for keeps alive for the whole loop. A
  // missing list gives no rows, and the count below is then 0.
  for (const auto& f : r.Fonts.value_or(std::vector<api::BrandFont>{})) {
    // The weights are joined into one cell: "400" and "700" become "400, 700". Missing weights
    // give an empty cell.
    table.append({safe(ctx.io, f.Name), safe(ctx.io, f.CSSClass), safe(ctx.io, f.Role),
                  safe(ctx.io, fmt::format("{}", fmt::join(f.Weights.value_or(std::vector<std::string>{}), ", "))), safe(ctx.io, f.CSS)});
  }
  table.render();
  ctx.io.out() << fmt::format("\n{} font(s)\n", count(r.Fonts));
}

// Prints the states, numbered from 1, then the aliases. The heading shows the answer's `Total`,
// whereas the row numbers come from walking the list, so the two agree only if the service keeps
// them in step.
void runBrandAnimations(const RunContext& ctx) {
  const api::BrandAssetsResponse r = fetchBrand(ctx);
  if (ctx.json) return output::PrintJSON(ctx.io, r.Animations);
  ctx.io.out() << fmt::format("Animation States ({}):\n\n", r.Animations.Total);
  output::Table states(ctx.io, {"#", "State"});
  std::size_t n = 0;
  for (const auto& s : r.Animations.States.value_or(std::vector<std::string>{})) {
    states.append({std::to_string(++n), safe(ctx.io, s)});
  }
  states.render();
  // Without aliases the command ends here, so no heading appears over an empty table.
  if (!r.Animations.Aliases || r.Animations.Aliases->empty()) return;
  ctx.io.out() << fmt::format("\nAliases ({}):\n\n", r.Animations.Aliases->size());
  output::Table aliases(ctx.io, {"Alias", "Maps To"});
  for (const auto& [alias, state] : *r.Animations.Aliases) aliases.append({safe(ctx.io, alias), safe(ctx.io, state)});
  aliases.render();
}

}  // namespace

}  // namespace vandu::commands
