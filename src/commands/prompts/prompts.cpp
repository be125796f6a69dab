// `vandu prompts`: the client of the service's prompt marketplace. Authors list, read, create,
// update and delete templates (with a cover image, a price and tags); users rate them and manage
// their own reviews; staff moderate every review and look after the marketplace's images
// (`dedup-screenshots`, `regenerate-images`). Answers are printed raw or read as generic JSON.
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/prompts.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "gate/approval.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Builds the `prompts` command tree and runs its handlers, which turn flags and arguments into
// calls on the api functions and print the answers. Flag values live in shared objects: the parser
// writes to them through raw pointers, and the handlers capture them and pass their values on with
// a fresh RunContext. Create and update share one request builder, which also loads the cover. The
// listings print raw JSON with --json or when an answer cannot be decoded, and a table otherwise.
// Removing duplicate screenshots works template by template and carries on past a failed request.
constexpr std::size_t kMaxCoverBytes = 5242880;  // 5 MiB

// Filled by the flags of both `create` and `update`. An empty string stands for a flag that was
// not given, so a flag given with an empty value looks the same as an absent one.
struct PromptOptions {
  std::string title, content, file, description, category, visibility, price, cover;
  std::vector<std::string> tags;
};

// Declared ahead because the handlers built in newPromptsCmd call these, while the definitions
// follow in the reopened unnamed namespace.
void runPromptsList(const RunContext& ctx, const std::string& visibility);
void runPromptsShow(const RunContext& ctx, const std::string& id);
void runPromptsCreate(const RunContext& ctx, const PromptOptions& o);
void runPromptsUpdate(const RunContext& ctx, const std::string& id, const PromptOptions& o);
void runPromptsDelete(const RunContext& ctx, const std::string& id);
void runPromptsDeleteScreenshot(const RunContext& ctx, const std::string& promptID, const std::string& ssID);
void runPromptsDedupScreenshots(const RunContext& ctx, bool dryRun);
void runPromptsRate(const RunContext& ctx, const std::string& id, int stars, const std::string& review);
void runPromptsReviews(const RunContext& ctx, const std::string& promptID);
void runPromptsDeleteReview(const RunContext& ctx, const std::string& promptID, const std::string& reviewID);
void runPromptsAdminReviews(const RunContext& ctx, const std::string& promptID);
// The stars are optional here, unlike in runPromptsRate, because an edit may change the text
// alone.
void runPromptsAdminUpdateReview(const RunContext& ctx, const std::string& id, std::optional<int> stars,
                                 const std::string& review);
void runPromptsAdminDeleteReview(const RunContext& ctx, const std::string& id);
void runPromptsRegenerateImages(const RunContext& ctx, const std::vector<std::string>& ids, bool missing);

}  // namespace

// The handlers call runContext() when they run and not while the tree is built, so building the
// tree needs no API client.
cli::CommandPtr newPromptsCmd() {
  auto cmd = cli::Command::make(
      {.use = "prompts", .short_ = "Manage prompt templates for the vandu prompt marketplace"});

  // The flag set stores only the raw address, so the value needs an owner that outlives this
  // function: the shared_ptr captured by the handler. The other flags below follow the same
  // scheme.
  auto listVis = std::make_shared<std::string>();
  auto list = cli::Command::make({
      .use = "list",
      .short_ = "List prompt templates",
      .aliases = {"ls"},
      .run = [listVis](cli::Command&, const cli::Args&) { runPromptsList(runContext(), *listVis); },
  });
  list->flags().stringVar(listVis.get(), "visibility", "", "", "Filter by visibility (public, private)");
  cmd->addCommand(list);

  cmd->addCommand(cli::Command::make({
      .use = "show <id>",
      .short_ = "Show prompt template details",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runPromptsShow(runContext(), args[0]); },
  }));

  // A separate object from the one `update` uses, so values and defaults of the two commands
  // cannot mix.
  auto co = std::make_shared<PromptOptions>();
  auto create = cli::Command::make({
      .use = "create",
      .short_ = "Create a prompt template for the vandu prompt marketplace",
      .long_ = "Create a prompt template for the vandu prompt marketplace.\n"
               "\n"
               "Other users' agents will run your template on instances set up differently from yours,\n"
               "so keep it portable:\n"
               "  - No absolute paths: describe places generically or relatively.\n"
               "  - No instance-specific domains: use {{my_vandu_url}} or generic wording.\n"
               "  - No user names, API keys or personal data.\n"
               "  - No instance-specific configuration (ports, service names, file locations).\n"
               "  - Say what to build, not how it is wired on one instance.\n"
               "  - Finally, read it as a brand-new agent on a fresh instance would.",
      .example = "  vandu prompts create --title \"Daily digest\" --file digest.md --category productivity\n"
                 "  vandu prompts create --title \"Shop kit\" --content \"...\" --price 1.50 --cover cover.png",
      .run = [co](cli::Command&, const cli::Args&) { runPromptsCreate(runContext(), *co); },
  });
  auto& cf = create->flags();
  cf.stringVar(&co->title, "title", "", "", "Prompt title (required)");
  cf.stringVar(&co->content, "content", "", "", "Prompt content");
  cf.stringVar(&co->file, "file", "", "", "Read content from file");
  cf.stringVar(&co->description, "description", "", "", "Short description");
  cf.stringVar(&co->category, "category", "", "",
               "Category (productivity, business, developer, creative, communication, starter-kit, hobby, family)");
  cf.stringVar(&co->visibility, "visibility", "", "", "Visibility: private (default), shared, public");
  // The price stays text from the flag to the request; nothing here parses it or checks its form.
  cf.stringVar(&co->price, "price", "", "", "Set premium price in euros (e.g. 1.50); implies --visibility public");
  cf.stringSliceVar(&co->tags, "tags", "", {}, "Tags (comma-separated)");
  cf.stringVar(&co->cover, "cover", "", "", "Cover image path (PNG, JPEG, or WebP, max 5MB)");
  cmd->addCommand(create);

  auto uo = std::make_shared<PromptOptions>();
  auto update = cli::Command::make({
      .use = "update <id>",
      .short_ = "Update a prompt template",
      .args = cli::ExactArgs(1),
      .run = [uo](cli::Command&, const cli::Args& args) { runPromptsUpdate(runContext(), args[0], *uo); },
  });
  auto& uf = update->flags();
  uf.stringVar(&uo->title, "title", "", "", "New title");
  uf.stringVar(&uo->content, "content", "", "", "New content");
  // Fills the same field as `create --file`, although the flag has another name, so both commands
  // can read it in the same way.
  uf.stringVar(&uo->file, "content-file", "", "", "Read new content from file");
  uf.stringVar(&uo->description, "description", "", "", "New description");
  uf.stringVar(&uo->category, "category", "", "", "New category");
  uf.stringVar(&uo->visibility, "visibility", "", "", "Set visibility: private, shared, public");
  uf.stringVar(&uo->price, "price", "", "", "Set premium price in euros (e.g. 1.50); implies --visibility public");
  uf.stringSliceVar(&uo->tags, "tags", "", {}, "New tags (comma-separated)");
  uf.stringVar(&uo->cover, "cover", "", "", "Cover image path (PNG, JPEG, or WebP, max 5MB)");
  cmd->addCommand(update);

  cmd->addCommand(cli::Command::make({
      .use = "delete <id>",
      .short_ = "Delete a prompt template",
      .aliases = {"rm"},
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runPromptsDelete(runContext(), args[0]); },
  }));

  cmd->addCommand(cli::Command::make({
      .use = "delete-screenshot <prompt-id> <screenshot-id>",
      .short_ = "Delete a screenshot from a prompt template",
      .args = cli::ExactArgs(2),
      .run = [](cli::Command&, const cli::Args& args) { runPromptsDeleteScreenshot(runContext(), args[0], args[1]); },
  }));

  auto dryRun = std::make_shared<bool>(false);
  auto dedup = cli::Command::make({
      .use = "dedup-screenshots",
      .short_ = "Find and remove duplicate screenshots across all prompts",
      .run = [dryRun](cli::Command&, const cli::Args&) { runPromptsDedupScreenshots(runContext(), *dryRun); },
  });
  dedup->flags().boolVar(dryRun.get(), "dry-run", "", false, "Show what would be removed without deleting");
  cmd->addCommand(dedup);

  auto stars = std::make_shared<int>(0);
  auto review = std::make_shared<std::string>();
  auto rate = cli::Command::make({
      .use = "rate <id>",
      .short_ = "Rate a prompt template (1-5 stars, optional review)",
      .args = cli::ExactArgs(1),
      .run = [stars, review](cli::Command&, const cli::Args& args) {
        runPromptsRate(runContext(), args[0], *stars, *review);
      },
  });
  // The default 0 lies outside the valid range, so runPromptsRate would reject it even if the
  // parser let a call without --stars through.
  rate->flags().intVar(stars.get(), "stars", "", 0, "Star rating 1-5 (required)").required = true;
  rate->flags().stringVar(review.get(), "review", "", "", "Optional review text (max 1000 chars)");
  cmd->addCommand(rate);

  cmd->addCommand(cli::Command::make({
      .use = "reviews <prompt-id>",
      .short_ = "List reviews for a prompt template",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runPromptsReviews(runContext(), args[0]); },
  }));

  cmd->addCommand(cli::Command::make({
      .use = "delete-review <prompt-id> <review-id>",
      .short_ = "Delete own review",
      .args = cli::ExactArgs(2),
      .run = [](cli::Command&, const cli::Args& args) { runPromptsDeleteReview(runContext(), args[0], args[1]); },
  }));

  auto adminPrompt = std::make_shared<std::string>();
  auto adminReviews = cli::Command::make({
      .use = "admin-reviews",
      .short_ = "List all reviews (admin)",
      .run = [adminPrompt](cli::Command&, const cli::Args&) { runPromptsAdminReviews(runContext(), *adminPrompt); },
  });
  adminReviews->flags().stringVar(adminPrompt.get(), "prompt-id", "", "", "Filter by prompt ID");
  cmd->addCommand(adminReviews);

  auto aStars = std::make_shared<int>(0);
  auto aReview = std::make_shared<std::string>();
  auto adminUpdate = cli::Command::make({
      .use = "admin-update-review <id>",
      .short_ = "Edit any review (admin)",
      .args = cli::ExactArgs(1),
  });
  adminUpdate->run = [aStars, aReview](cli::Command& c, const cli::Args& args) {
    std::optional<int> s;
    // The default 0 cannot tell an absent flag from a given one, so the parser is asked whether
    // --stars was set. Without this test an edit of the text alone would also send a rating of 0.
    if (c.flags().changed("stars")) s = *aStars;
    runPromptsAdminUpdateReview(runContext(), args[0], s, *aReview);
  };
  adminUpdate->flags().intVar(aStars.get(), "stars", "", 0, "New star rating 1-5");
  adminUpdate->flags().stringVar(aReview.get(), "review", "", "", "New review text");
  cmd->addCommand(adminUpdate);

  cmd->addCommand(cli::Command::make({
      .use = "admin-delete-review <id>",
      .short_ = "Delete any review (admin)",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runPromptsAdminDeleteReview(runContext(), args[0]); },
  }));

  auto missing = std::make_shared<bool>(false);
  auto regen = cli::Command::make({
      .use = "regenerate-images [id1] [id2] ...",
      .short_ = "Regenerate OG images for prompts (admin/support, requires an approval)",
      .long_ = "Regenerate the Open Graph preview images of prompt templates.\n"
               "\n"
               "Give the templates' ids, or --missing to fill the gaps: the service then selects the\n"
               "templates that have no image yet. The service may ask for an approval first.",
      .run = [missing](cli::Command&, const cli::Args& args) {
        // The positional arguments go on unchanged as the list of ids; runPromptsRegenerateImages
        // decides whether an empty list is allowed.
        runPromptsRegenerateImages(runContext(), args, *missing);
      },
  });
  regen->flags().boolVar(missing.get(), "missing", "", false, "Only regenerate for prompts that have no OG image yet");
  cmd->addCommand(regen);
  return cmd;
}

namespace {

// The single place where the handlers turn the context's pointer into a reference, so a missing
// client ends in an error message and not in a null dereference.
api::Client& client(const RunContext& ctx) {
  if (!ctx.client) throw Error("no API client was set up");
  return *ctx.client;
}

// Text that comes from the service or from the command line goes through here before it is
// printed. It is applied last, after shortening and formatting, so that a cut cannot split what
// OutsideText returns.
std::string safe(const base::IO& io, const std::string& s) { return output::OutsideText(io, s); }

// A review's stars as a whole number, "-" when it has none.
std::string starsCell(const api::PromptReview& r) { return r.Stars ? std::to_string(*r.Stars) : "-"; }

// The cover image as a data URL. The type comes from the extension alone; the content is not
// inspected.
std::string imageToDataURL(const std::string& path) {
  // The folder part is cut off first so that a dot in a folder name is not taken for an extension:
  // "v1.2/cover" has none, while "img/My.Cover.PNG" gives ".png".
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base::toLower(last.substr(dot));
  std::string type;
  if (ext == ".png") {
    type = "image/png";
  } else if (ext == ".jpg" || ext == ".jpeg") {
    type = "image/jpeg";
  } else if (ext == ".webp") {
    type = "image/webp";
  } else {
    // Thrown before the file is opened, so an unsupported name fails without reading anything. A
    // name without a dot reports an empty extension.
    throw Error(fmt::format("cover image must be PNG, JPEG, or WebP (got {})", ext));
  }
  std::string bytes;
  try {
    bytes = base::readFile(path);
  } catch (...) {
    wrapError("reading cover image", std::current_exception());
  }
  // The limit counts the file's own bytes, and a file of exactly 5242880 bytes still passes. The
  // encoded text is about a third longer: that size gives 6990508 base64 characters.
  if (bytes.size() > kMaxCoverBytes) throw Error("cover image must be PNG, JPEG, or WebP (max 5MB)");
  return fmt::format("data:{};base64,{}", type, base::base64StdEncode(bytes));
}

// The handler has no return value of its own, so this function relies on wrapError throwing and
// never returning.
std::string readContentFile(const std::string& path) {
  try {
    return base::readFile(path);
  } catch (...) {
    wrapError("reading file", std::current_exception());
  }
}

void runPromptsList(const RunContext& ctx, const std::string& visibility) {
  const std::string raw = api::ListPrompts(client(ctx), visibility);
  // With --json the answer goes out before any decoding, so fields that the table does not know
  // are kept.
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  const auto items = api::decodePromptList(raw);
  // An answer of an unexpected shape is shown as it came, so a change in the service's format does
  // not make the command fail.
  if (!items) return output::PrintRawJSON(ctx.io, raw);
  // An empty list gives a warning and a normal return, not an error.
  if (items->empty()) return output::Warn(ctx.io, "No prompts found");
  output::Table table(ctx.io, {"ID", "Title", "Owner", "Rating", "Image", "Visibility", "Price", "Created"});
  for (const auto& p : *items) {
    const auto& avg = p.AvgRating;
    // A missing average and an average of 0 both show "--". Otherwise an average of 4.26 from 7
    // ratings shows as "4.3 (7)".
    const std::string rating = avg && *avg > 0 ? fmt::format("{:.1f} ({})", *avg, p.RatingsCount) : std::string("--");
    std::string visibility = p.Visibility;
    // Changes only the displayed word; --json still shows the service's own value.
    if (visibility == "purchasable") visibility = "public";
    const std::string& price = p.FormattedPrice;
    // The cells must stay in the order of the headings above. A template without an id still gets
    // a row, with the ID made from an empty string. The table shows shortened ids; --json gives
    // them as the service sent them.
    table.append({safe(ctx.io, output::ShortID(p.ID.value_or(""))), safe(ctx.io, output::Truncate(p.Title, 40)),
                  safe(ctx.io, p.User), rating, p.ScreenshotURL ? "yes" : "no", safe(ctx.io, visibility),
                  price.empty() ? "Free" : safe(ctx.io, price), safe(ctx.io, p.CreatedAt)});
  }
  table.render();
  ctx.io.out() << fmt::format("\n{} prompt(s)\n", items->size());
}

// Prints raw JSON with or without --json; there is no table form of a single template.
void runPromptsShow(const RunContext& ctx, const std::string& id) {
  output::PrintRawJSON(ctx.io, api::GetPrompt(client(ctx), id));
}

// Title, content and the rest as given; a price makes the template premium and, unless a
// visibility was given, public; a cover travels as the only screenshot, a data URL.
template <class Request>
Request promptRequest(const PromptOptions& o) {
  Request req;
  // Copies the fields without checking them. runPromptsCreate has already insisted on a title and
  // content, while for an update empty strings arrive here for flags that were not given.
  req.Title = o.title;
  req.Content = o.content;
  req.Description = o.description;
  req.Category = o.category;
  req.Visibility = o.visibility;
  req.Tags = o.tags;
  if (!o.price.empty()) {
    req.Pricing = "premium";
    req.PriceEuros = o.price;
    // Must come after the plain copy of the visibility, which it replaces. With --price 1.50 alone
    // the request says "premium", "1.50" and "public"; an explicit visibility is kept.
    if (o.visibility.empty()) req.Visibility = "public";
  }
  // Reads the file at this point, so a bad cover throws while the request is being built and
  // nothing has been sent yet.
  if (!o.cover.empty()) req.Screenshots = {imageToDataURL(o.cover)};
  return req;
}

void runPromptsCreate(const RunContext& ctx, const PromptOptions& given) {
  // A copy, because the file's text may replace the content and the caller's options are const.
  PromptOptions o = given;
  if (o.title.empty()) throw Error("--title is required");
  // The file wins when both --file and --content are given.
  if (!o.file.empty()) o.content = readContentFile(o.file);
  // Tested after the file is read, so an empty file is refused with the same message as missing
  // flags.
  if (o.content.empty()) throw Error("--content or --file is required");
  const auto req = promptRequest<api::CreatePromptRequest>(o);
  const std::string raw = api::CreatePrompt(client(ctx), req);
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  // Used for the message only: the request has already gone out with the visibility left empty,
  // and "private" is the default that the flag's help names.
  const std::string visibility = o.visibility.empty() ? "private" : o.visibility;
  if (!o.price.empty()) {
    output::Success(ctx.io, safe(ctx.io, fmt::format("Prompt created (public, premium €{})", o.price)));
  } else if (visibility == "public") {
    output::Success(ctx.io, "Prompt created (public, free — you earn €0.10 per use)");
  } else {
    output::Success(ctx.io, safe(ctx.io, fmt::format("Prompt created ({})", visibility)));
  }
}

void runPromptsUpdate(const RunContext& ctx, const std::string& id, const PromptOptions& given) {
  PromptOptions o = given;
  // As in create, the file replaces --content. There is no test for empty values, since an update
  // may change a single field.
  if (!o.file.empty()) o.content = readContentFile(o.file);
  const auto req = promptRequest<api::UpdatePromptRequest>(o);
  const std::string raw = api::UpdatePrompt(client(ctx), id, req);
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  output::Success(ctx.io, "Prompt updated");
}

void runPromptsDelete(const RunContext& ctx, const std::string& id) {
  // The message below is reached only if this call does not throw.
  api::DeletePrompt(client(ctx), id);
  output::Success(ctx.io, "Prompt deleted");
}

void runPromptsDeleteScreenshot(const RunContext& ctx, const std::string& promptID, const std::string& ssID) {
  const std::string raw = api::DeletePromptScreenshot(client(ctx), promptID, ssID);
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  output::Success(ctx.io, "Screenshot deleted");
}

void runPromptsRate(const RunContext& ctx, const std::string& id, int stars, const std::string& review) {
  // Checked before the client is used, so a rating outside the range costs no request. It also
  // catches the flag's default of 0.
  if (stars < 1 || stars > 5) throw Error("--stars must be between 1 and 5");
  const std::string raw = api::RatePrompt(client(ctx), id, api::RatePromptRequest{.Stars = stars, .Review = review});
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  // The rating has been accepted at this point, so an answer that cannot be decoded only shortens
  // the message: "Rated 4 star(s)" without the average and the number of ratings.
  if (const auto rating = api::decodePromptRating(raw)) {
    return output::Success(ctx.io,
                           fmt::format("Rated {} star(s) — avg: {:.1f} ({} ratings)", stars, rating->Average, rating->Count));
  }
  output::Success(ctx.io, fmt::format("Rated {} star(s)", stars));
}

void runPromptsReviews(const RunContext& ctx, const std::string& promptID) {
  const std::string raw = api::ListPromptReviews(client(ctx), promptID);
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  const auto items = api::decodePromptReviews(raw);
  // The same fallback as in runPromptsList: an answer that cannot be decoded is printed raw and is
  // not treated as an error.
  if (!items) return output::PrintRawJSON(ctx.io, raw);
  if (items->empty()) return output::Warn(ctx.io, "No reviews found");
  output::Table table(ctx.io, {"ID", "User", "Stars", "Review", "Created"});
  for (const auto& r : *items) {
    // starsCell supplies "-" for a review without stars, so the row keeps its five cells.
    table.append({safe(ctx.io, output::ShortID(r.ID)), safe(ctx.io, r.User), starsCell(r),
                  safe(ctx.io, output::Truncate(r.Review, 50)), safe(ctx.io, r.CreatedAt)});
  }
  table.render();
  ctx.io.out() << fmt::format("\n{} review(s)\n", items->size());
}

void runPromptsDeleteReview(const RunContext& ctx, const std::string& promptID, const std::string& reviewID) {
  api::DeletePromptReview(client(ctx), promptID, reviewID);
  output::Success(ctx.io, "Review deleted");
}

void runPromptsAdminReviews(const RunContext& ctx, const std::string& promptID) {
  // Without --prompt-id the filter is an empty string, which is handed on as it is.
  const std::string raw = api::ListAdminReviews(client(ctx), promptID);
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  const auto items = api::decodePromptReviews(raw);
  if (!items) return output::PrintRawJSON(ctx.io, raw);
  if (items->empty()) return output::Warn(ctx.io, "No reviews found");
  output::Table table(ctx.io, {"ID", "User", "Prompt", "Stars", "Review", "Created"});
  for (const auto& r : *items) {
    // The Prompt column is needed because the reviews may belong to different templates. Titles
    // are cut to 30 and reviews to 40, against 50 in runPromptsReviews, which has no such column.
    table.append({safe(ctx.io, output::ShortID(r.ID)), safe(ctx.io, r.User), safe(ctx.io, output::Truncate(r.PromptTitle, 30)),
                  starsCell(r), safe(ctx.io, output::Truncate(r.Review, 40)), safe(ctx.io, r.CreatedAt)});
  }
  table.render();
  ctx.io.out() << fmt::format("\n{} review(s)\n", items->size());
}

void runPromptsAdminUpdateReview(const RunContext& ctx, const std::string& id, std::optional<int> stars,
                                 const std::string& review) {
  api::UpdateReviewRequest req;
  // Without a value the request's Stars field keeps its default state, so the api layer can tell
  // "not given" from a number. The review text is copied even when it is empty.
  if (stars) req.Stars = *stars;
  req.Review = review;
  const std::string raw = api::UpdateAdminReview(client(ctx), id, req);
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  output::Success(ctx.io, "Review updated");
}

void runPromptsAdminDeleteReview(const RunContext& ctx, const std::string& id) {
  api::DeleteAdminReview(client(ctx), id);
  output::Success(ctx.io, "Review deleted");
}

// ---- Image maintenance --------------------------------------------------------------------------

void runPromptsDedupScreenshots(const RunContext& ctx, bool dryRun) {
  // The empty visibility asks for the list without a filter.
  const std::string raw = api::ListPrompts(client(ctx), "");
  std::string why;
  const auto items = api::decodePromptList(raw, &why);
  // The list drives the deletions below, so an unreadable answer stops the command here, unlike in
  // runPromptsList, where it is merely printed.
  if (!items) throw Error(fmt::format("parse prompts: {}", why));
  // Holds pointers into items, which is const and lives until the end of the function, so they
  // stay valid throughout the loop.
  std::vector<const api::PromptSummary*> withImages;
  for (const auto& p : *items) {
    if (p.ScreenshotURL) withImages.push_back(&p);
  }
  auto& out = ctx.io.out();
  out << fmt::format("Checking {} prompts with images...\n\n", withImages.size());

  int removed = 0;
  // Counts the duplicates seen, in a dry run too, while removed counts successful deletions. The
  // closing message needs both to tell "none found" from "none could be deleted".
  int found = 0;
  for (const api::PromptSummary* p : withImages) {
    // A template without a text id cannot be fetched; one without a text title shows an empty one.
    const auto& id = p->ID;
    const std::string& title = p->Title;
    if (!id) continue;
    std::string detailRaw;
    try {
      // The list gives only a screenshot URL per template, so the ids and sizes of the screenshots
      // take one more request each. A failure is warned about and skips this template alone.
      detailRaw = api::GetPrompt(client(ctx), *id);
    } catch (const std::exception&) {
      output::Warn(ctx.io, safe(ctx.io, fmt::format("Failed to fetch {}: {}", title, errorText(std::current_exception()))));
      continue;
    }
    const auto shots = api::decodePromptScreenshots(detailRaw);
    // Fewer than two screenshots cannot contain a duplicate. Details that cannot be decoded are
    // skipped without a message.
    if (!shots || shots->Count <= 1) continue;

    std::map<std::int64_t, bool> seen;
    std::vector<api::PromptScreenshot> dups;
    for (const auto& info : shots->Screenshots) {
      // Screenshots are compared by ByteSize, and the first of each size in the service's order is
      // kept. Sizes 100, 200, 100, 100 put the third and fourth into dups.
      if (seen.count(info.ByteSize)) {
        dups.push_back(info);
      } else {
        seen[info.ByteSize] = true;
      }
    }
    if (dups.empty()) continue;
    found += static_cast<int>(dups.size());
    out << safe(ctx.io, fmt::format("{} ({} screenshots, {} duplicate(s))\n", title, shots->Count, dups.size()));
    for (const auto& d : dups) {
      const std::string shortID = output::ShortID(d.ID);
      if (dryRun) {
        out << safe(ctx.io, fmt::format("  [dry-run] would remove {} ({}, {} bytes)\n", shortID, d.Filename, d.ByteSize));
        // Leaves before the deletion, so removed stays 0 in a dry run and the closing message
        // takes the dry-run branch.
        continue;
      }
      try {
        // The deletion uses the full id; the shortened one is for display only.
        api::DeletePromptScreenshot(client(ctx), *id, d.ID);
      } catch (const std::exception&) {
        output::Warn(ctx.io, safe(ctx.io, fmt::format("  Failed to delete {}: {}", shortID, errorText(std::current_exception()))));
        // Skips the counter as well, so removed never includes a failed deletion, and the next
        // duplicate is still tried.
        continue;
      }
      out << safe(ctx.io, fmt::format("  Removed {} ({})\n", shortID, d.Filename));
      ++removed;
    }
  }
  // The order of the tests matters. A dry run never has removals, so it always ends in the second
  // branch, whatever was found. With three duplicates and one failed deletion the first branch
  // reports 2.
  if (removed > 0) {
    output::Success(ctx.io, fmt::format("Removed {} duplicate screenshot(s)", removed));
  } else if (dryRun) {
    out << "\nDry run complete. Use without --dry-run to remove duplicates.\n";
  } else if (found == 0) {
    output::Success(ctx.io, "No duplicates found");
  } else {
    // Duplicates were found but every deletion failed (each failure was warned about above).
    output::Warn(ctx.io, fmt::format("Removed 0 of {} duplicate screenshot(s)", found));
  }
}

void runPromptsRegenerateImages(const RunContext& ctx, const std::vector<std::string>& ids, bool missing) {
  api::RegenerateOgImagesRequest req;
  // --missing takes precedence: the service then selects the templates, and ids given beside it
  // are not sent.
  if (missing) {
    req.Missing = true;
  } else {
    // Tested before the request, so an empty call fails without asking for an approval.
    if (ids.empty()) throw Error("specify prompt IDs, or use --missing");
    req.IDs = ids;
  }
  // The service may ask for an approval; the request is repeated once it is given.
  const std::string raw =
      gate::withConfirmation(ctx.client, [&] { return api::RegenerateOgImages(client(ctx), req); }, ctx.clock);
  // An answer without a numeric count cannot be worded: it is shown as it came.
  const std::optional<std::int64_t> count = ctx.json ? std::nullopt : api::decodeQueuedCount(raw);
  // The count is empty for two reasons, --json or an answer that could not be decoded, and both
  // end in the raw output.
  if (!count) return output::PrintRawJSON(ctx.io, raw);
  const std::int64_t queued = *count;
  if (!missing) return output::Success(ctx.io, fmt::format("Queued {} prompt(s) for OG image regeneration", queued));
  // A count of 0 gets its own wording only with --missing, where it means that the service found
  // no gaps. With explicit ids the number is reported as it is, 0 included.
  if (queued != 0) {
    output::Success(ctx.io, fmt::format("Queued {} prompt(s) with missing images for OG image generation", queued));
  } else {
    output::Success(ctx.io, "All prompts already have images — nothing to do");
  }
}

}  // namespace

}  // namespace vandu::commands
