// `vandu feedback`: the service's feedback board for customers and staff. Anyone lists, reads,
// submits, edits and deletes items (with image attachments); staff also comment, set the status
// and mark an item implemented. The reading commands try the staff view first and fall back to
// the caller's own, so one command serves both kinds of caller; the service enforces every right.
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/feedback.hpp"
#include "base/error.hpp"
#include "cli/command.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Bounds the attachments named in one call of submit or update: 5 pass, 6 are refused before a
// request is made. Update sees just the new files, so for an item that already has 4 images, 2
// more pass this check; the total the help text speaks of is not worked out here.
constexpr std::size_t kMaxAttachments = 5;

using api::Idea;

// Flag targets of `submit`. A flag that is not given leaves its string empty, and type and
// priority are sent on that way: the defaults named in the help text are not filled in here.
struct SubmitOptions {
  std::string title, body, type, priority;
  std::vector<std::string> attachments;
};
// Flag targets of `update`. Empty stands for "not given", so --title "" reads the same as leaving
// the flag out.
struct UpdateOptions {
  std::string title, body;
  std::vector<std::string> attachments;
};

// Declared ahead because the lambdas in newFeedbackCmd call these, while the definitions follow
// further down. All unnamed namespace blocks of one source file are the same namespace, so
// declaration and definition match.
void runFeedbackList(const RunContext& ctx, const std::string& status);
void runFeedbackShow(const RunContext& ctx, const std::string& ref);
void runFeedbackSubmit(const RunContext& ctx, const SubmitOptions& o);
void runFeedbackUpdate(const RunContext& ctx, const std::string& ref, const UpdateOptions& o);
void runFeedbackDelete(const RunContext& ctx, const std::string& ref);
void runFeedbackComment(const RunContext& ctx, const std::string& ref, const std::string& body,
                        const std::string& author);
void runFeedbackUpdateStatus(const RunContext& ctx, const std::string& ref, const std::string& status,
                             const std::string& comment);
void runFeedbackFinished(const RunContext& ctx, const std::string& ref);

}  // namespace

namespace {

// A board number with or without its "#", or an item id: one leading "#" is dropped.
std::string normalizeIdeaID(const std::string& ref) { return ref.rfind('#', 0) == 0 ? ref.substr(1) : ref; }

}  // namespace

// Builds the command tree without running anything. Option storage is held by shared pointers: the
// flag parser gets a raw pointer into it and the run function captures a copy that keeps it alive
// after this function returns. runContext() is called inside the run functions, so the context is
// taken when a command runs and not while the tree is built.
cli::CommandPtr newFeedbackCmd() {
  auto cmd = cli::Command::make({.use = "feedback", .short_ = "Manage feedback"});

  auto status = std::make_shared<std::string>();
  auto list = cli::Command::make({
      .use = "list",
      .short_ = "List feedback (defaults to pending)",
      .aliases = {"ls"},
      .run = [status](cli::Command&, const cli::Args&) { runFeedbackList(runContext(), *status); },
  });
  // The default is set here, so a bare `feedback list` asks for "pending". The value is not
  // checked against the listed names; it goes to the service as typed.
  list->flags().stringVar(status.get(), "status", "", "pending",
                          "Filter by status (pending, accepted, rejected/noted, implemented, all)");
  cmd->addCommand(list);

  cmd->addCommand(cli::Command::make({
      .use = "show <number-or-id>",
      .short_ = "Show feedback details",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runFeedbackShow(runContext(), args[0]); },
  }));

  // One struct backs all five flags. The member pointers given to the parser stay valid because
  // the struct lives on the heap and the run function shares its ownership.
  auto sub = std::make_shared<SubmitOptions>();
  auto submit = cli::Command::make({
      .use = "submit",
      .short_ = "Submit feedback",
      .long_ = "Submit feedback to the vandu team.\n"
               "\n"
               "Priority levels:\n"
               "  low     nice to have\n"
               "  medium  impacts my workflow (default)\n"
               "  high    I can't use Vandu, or a security issue\n"
               "\n"
               "Attachments: up to 5 images, up to 5 MB each (PNG, JPEG, WebP or GIF).",
      .example = "  vandu feedback submit --title \"Dark mode\" --body \"Please add a dark theme\"\n"
                 "  vandu feedback submit --title \"Crash on login\" --type bug_report --priority high -a shot.png",
      .run = [sub](cli::Command&, const cli::Args&) { runFeedbackSubmit(runContext(), *sub); },
  });
  // stringVar returns the flag itself, which lets `required` be set in the same statement.
  // runFeedbackSubmit tests the title again, for a flag given with an empty value.
  submit->flags().stringVar(&sub->title, "title", "", "", "Feedback title").required = true;
  submit->flags().stringVar(&sub->body, "body", "", "", "Feedback body");
  submit->flags().stringVar(&sub->type, "type", "", "", "Type: feature_request (default) or bug_report");
  submit->flags().stringVar(&sub->priority, "priority", "", "",
                            "Priority: low (nice to have), medium (impacts workflow, default), high (can't use "
                            "Vandu / security)");
  submit->flags().stringArrayVar(&sub->attachments, "attachment", "a", {},
                                 "Attach image file (can be repeated, max 5)");
  cmd->addCommand(submit);

  // None of the three flags is marked required, because any one of them is enough. That rule spans
  // several flags and is checked in runFeedbackUpdate.
  auto upd = std::make_shared<UpdateOptions>();
  auto update = cli::Command::make({
      .use = "update <number-or-id>",
      .short_ = "Update your own feedback",
      .long_ = "Update your own feedback.\n"
               "\n"
               "New attachments are appended to the existing ones. At least one of --title, --body or\n"
               "--attachment is needed; the limits (5 images, 5 MB each) count the total.",
      .args = cli::ExactArgs(1),
      .run = [upd](cli::Command&, const cli::Args& args) { runFeedbackUpdate(runContext(), args[0], *upd); },
  });
  update->flags().stringVar(&upd->title, "title", "", "", "New title");
  update->flags().stringVar(&upd->body, "body", "", "", "New body");
  update->flags().stringArrayVar(&upd->attachments, "attachment", "a", {},
                                 "Add image attachment (can be repeated, max 5 total)");
  cmd->addCommand(update);

  cmd->addCommand(cli::Command::make({
      .use = "delete <number-or-id>",
      .short_ = "Delete your own feedback",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runFeedbackDelete(runContext(), args[0]); },
  }));

  auto cBody = std::make_shared<std::string>();
  auto cAuthor = std::make_shared<std::string>();
  auto comment = cli::Command::make({
      .use = "comment <number-or-id>",
      .short_ = "Add a comment to feedback (admin only)",
      .args = cli::ExactArgs(1),
      .run = [cBody, cAuthor](cli::Command&, const cli::Args& args) {
        runFeedbackComment(runContext(), args[0], *cBody, *cAuthor);
      },
  });
  comment->flags().stringVar(cBody.get(), "body", "", "", "Comment text").required = true;
  // Optional, but it changes how the comment is shown later: runFeedbackShow adds "[agent]" to a
  // comment that has an author name and falls back to the user name otherwise.
  comment->flags().stringVar(cAuthor.get(), "author", "", "", "Author name (e.g. agent name)");
  cmd->addCommand(comment);

  auto sStatus = std::make_shared<std::string>();
  auto sComment = std::make_shared<std::string>();
  auto updateStatus = cli::Command::make({
      .use = "update-status <number-or-id>",
      .short_ = "Update feedback status (admin)",
      .args = cli::ExactArgs(1),
      .run = [sStatus, sComment](cli::Command&, const cli::Args& args) {
        runFeedbackUpdateStatus(runContext(), args[0], *sStatus, *sComment);
      },
  });
  updateStatus->flags()
      .stringVar(sStatus.get(), "status", "", "", "New status (pending, accepted, rejected/noted, implemented)")
      .required = true;
  updateStatus->flags().stringVar(sComment.get(), "comment", "", "", "Admin comment");
  cmd->addCommand(updateStatus);

  // Takes no flags: the new status is implied by the endpoint that runFeedbackFinished calls,
  // unlike update-status, where the caller names it.
  cmd->addCommand(cli::Command::make({
      .use = "finished <number-or-id>",
      .short_ = "Mark feedback as implemented and notify user",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runFeedbackFinished(runContext(), args[0]); },
  }));
  return cmd;
}

namespace {

// Turns a missing client into an error message instead of a null dereference; the run functions
// here reach the service through it. In list and show the first throw lands in the fallback's
// catch, and the second call, outside the try, throws again and reaches the user.
api::Client& client(const RunContext& ctx) {
  if (!ctx.client) throw Error("no API client was set up");
  return *ctx.client;
}

// An empty list gives a warning with no table and no count line. Text columns come from the
// service or its users and pass through OutsideText; the number is formatted here.
void renderIdeasTable(const RunContext& ctx, const std::vector<Idea>& ideas) {
  if (ideas.empty()) {
    output::Warn(ctx.io, "No feedback found");
    return;
  }
  output::Table table(ctx.io, {"#", "Title", "Status", "Type", "User", "Created"});
  for (const auto& i : ideas) {
    // The number is printed as "#12", a form the other subcommands accept back as their argument.
    // The title is cut to the limit first and cleaned for output afterwards.
    table.append({fmt::format("#{}", i.Number), output::OutsideText(ctx.io, output::Truncate(i.Title, 50)),
                  output::OutsideText(ctx.io, i.statusLabel()), output::OutsideText(ctx.io, i.FeedbackType),
                  output::OutsideText(ctx.io, i.Username), output::OutsideText(ctx.io, i.CreatedAt)});
  }
  table.render();
  ctx.io.out() << fmt::format("\n{} feedback item(s)\n", ideas.size());
}

// Tries the staff list and, on a standard exception, the caller's own list. `staff` records which
// request answered, because each answer has its own decoder below.
void runFeedbackList(const RunContext& ctx, const std::string& status) {
  std::string raw;
  bool staff = true;
  try {
    raw = api::ListAdminIdeas(client(ctx), status);
  } catch (const std::exception&) {
    // Any failure of the staff view (refusal, absence, network) means: show the caller's own.
    staff = false;
    // Stands outside a try block, so an error here reaches the user, while the error of the staff
    // attempt is dropped.
    raw = api::ListIdeasFiltered(client(ctx), status);
  }
  // Comes before decoding, so with JSON output the service's answer is passed on whether or not it
  // can be decoded.
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  const std::optional<std::vector<Idea>> ideas = staff ? api::decodeAdminIdeaList(raw) : api::decodeIdeaList(raw);
  // An answer that cannot be decoded is printed as it came instead of ending in an error, so the
  // user still sees what the service sent.
  if (!ideas) return output::PrintRawJSON(ctx.io, raw);
  renderIdeasTable(ctx, *ideas);
}

// Same two attempts as the list, staff view first, but both answers go through one decoder, so
// there is no need to remember which attempt succeeded.
void runFeedbackShow(const RunContext& ctx, const std::string& ref) {
  // "#12" becomes "12", while an id without the sign stays as it is. Normalized once, so both
  // attempts ask for the same item.
  const std::string id = normalizeIdeaID(ref);
  std::string raw;
  try {
    raw = api::GetAdminIdea(client(ctx), id);
  } catch (const std::exception&) {
    raw = api::GetIdea(client(ctx), id);
  }
  const std::optional<Idea> idea = api::decodeIdea(raw);
  // JSON output and an undecodable answer end the same way, with the raw body. The test has to
  // stand before the first use of `idea`, which may be empty.
  if (ctx.json || !idea) return output::PrintRawJSON(ctx.io, raw);

  // Captures the io object alone, so each service string below can be cleaned with a short call.
  const auto safe = [&io = ctx.io](const std::string& s) { return output::OutsideText(io, s); };
  // A number of zero or less is taken as "no board number" and the line is left out; the ID line
  // follows in either case.
  if (idea->Number > 0) output::KeyValue(ctx.io, "Number", fmt::format("#{}", idea->Number));
  output::KeyValue(ctx.io, "ID", safe(idea->ID));
  output::KeyValue(ctx.io, "Title", safe(idea->Title));
  output::KeyValue(ctx.io, "Status", safe(idea->statusLabel()));
  output::KeyValue(ctx.io, "Type", safe(idea->FeedbackType));
  output::KeyValue(ctx.io, "Priority", safe(idea->Priority));
  output::KeyValue(ctx.io, "Source", safe(idea->Source));
  // User, body, admin comment and review date are skipped when empty. Type, priority, source and
  // creation date are printed even when blank.
  if (!idea->Username.empty()) output::KeyValue(ctx.io, "User", safe(idea->Username));
  if (!idea->Body.empty()) output::KeyValue(ctx.io, "Body", safe(idea->Body));
  if (!idea->AdminComment.empty()) output::KeyValue(ctx.io, "Admin Comment", safe(idea->AdminComment));
  output::KeyValue(ctx.io, "Created", safe(idea->CreatedAt));
  if (!idea->ReviewedAt.empty()) output::KeyValue(ctx.io, "Reviewed", safe(idea->ReviewedAt));
  // Comments are the last block, so returning here loses nothing; a block added after them would
  // need a different test.
  if (idea->Comments.empty()) return;
  auto& out = ctx.io.out();
  out << fmt::format("\nComments ({}):\n", idea->Comments.size());
  for (const auto& c : idea->Comments) {
    // An author name marks a comment written for an agent: "deploy-bot" shows as "deploy-bot
    // [agent]". Without one the user name is shown plain.
    const std::string author = c.AuthorName.empty() ? c.Username : c.AuthorName + " [agent]";
    out << fmt::format("  {} ({}):\n    {}\n", safe(author), safe(c.CreatedAt), safe(c.Body));
  }
}

// Both checks run before the client is touched, so bad input costs no request.
void runFeedbackSubmit(const RunContext& ctx, const SubmitOptions& o) {
  // Also refuses --title "", which a test for the flag's mere presence would let through.
  if (o.title.empty()) throw Error("--title is required");
  if (o.attachments.size() > kMaxAttachments) throw Error("maximum 5 attachments allowed");
  api::CreateIdeaRequest req{.Title = o.title,
                             .Body = o.body,
                             .FeedbackType = o.type,
                             .Priority = o.priority,
                             .Attachments = o.attachments};
  const std::string raw = api::CreateIdea(client(ctx), req);
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  // The count is taken from the command line, not from the answer: two -a flags give "Feedback
  // submitted with 2 attachment(s)".
  std::string msg = "Feedback submitted";
  if (!o.attachments.empty()) msg += fmt::format(" with {} attachment(s)", o.attachments.size());
  output::Success(ctx.io, msg);
}

void runFeedbackUpdate(const RunContext& ctx, const std::string& ref, const UpdateOptions& o) {
  // An update with nothing in it is refused here, before a request is sent. The test goes by empty
  // values, so flags given as empty strings count as absent.
  if (o.title.empty() && o.body.empty() && o.attachments.empty()) {
    throw Error("at least one of --title, --body, or --attachment is required");
  }
  if (o.attachments.size() > kMaxAttachments) throw Error("maximum 5 attachments allowed");
  // All three fields are passed even when empty, so a call with just --body sends an empty title
  // and an empty attachment list to UpdateIdea.
  api::UpdateIdeaRequest req{.Title = o.title, .Body = o.body, .Attachments = o.attachments};
  const std::string raw = api::UpdateIdea(client(ctx), normalizeIdeaID(ref), req);
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  std::string msg = "Feedback updated";
  if (!o.attachments.empty()) msg += fmt::format(" with {} new attachment(s)", o.attachments.size());
  output::Success(ctx.io, msg);
}

// Sends the request at once, with no question asked here. Failures arrive as exceptions from
// DeleteIdea, so reaching the success line means the call returned.
void runFeedbackDelete(const RunContext& ctx, const std::string& ref) {
  const std::string raw = api::DeleteIdea(client(ctx), normalizeIdeaID(ref));
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  output::Success(ctx.io, "Feedback deleted");
}

void runFeedbackComment(const RunContext& ctx, const std::string& ref, const std::string& body,
                        const std::string& author) {
  if (body.empty()) throw Error("--body is required");
  // An empty author is passed along as it is; no name is put in its place here.
  const std::string raw = api::CreateAdminIdeaComment(client(ctx), normalizeIdeaID(ref),
                                                      api::CreateIdeaCommentRequest{.Body = body, .AuthorName = author});
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  output::Success(ctx.io, "Comment added");
}

// The status is checked for being non-empty and nothing more, so an unknown word is for the
// service to refuse. An empty comment is sent along as well.
void runFeedbackUpdateStatus(const RunContext& ctx, const std::string& ref, const std::string& status,
                             const std::string& comment) {
  if (status.empty()) throw Error("--status is required");
  const std::string raw = api::UpdateAdminIdea(client(ctx), normalizeIdeaID(ref),
                                               api::UpdateIdeaStatusRequest{.Status = status, .AdminComment = comment});
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  // Echoes the status as typed, not one read back from the answer, so "noted" is reported as
  // "noted". It is cleaned like service text because it is free input.
  output::Success(ctx.io, "Status updated to " + output::OutsideText(ctx.io, status));
}

// Both halves of the message, status and notice, rest on CompleteIdea returning without an
// exception; the answer is not examined.
void runFeedbackFinished(const RunContext& ctx, const std::string& ref) {
  const std::string raw = api::CompleteIdea(client(ctx), normalizeIdeaID(ref));
  if (ctx.json) return output::PrintRawJSON(ctx.io, raw);
  output::Success(ctx.io, "Feedback marked as implemented and user notified");
}

}  // namespace

}  // namespace vandu::commands
