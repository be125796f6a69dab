// `vandu chat-search <query>` and `vandu chat-tail`: one request each for the caller's own chat
// history (across all of the caller's instances), printed as a table, or under -o json the
// service's answer byte for byte with one line break, so programs get exactly what was sent.
#include "commands/chat/chat_search.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/instance/chat_view_util.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// The defaults appear again at flag registration in newChatSearchCmd; change both together. An
// empty instance or role means no filter was given.
struct chatSearchOptions {
  int days = 14;
  int limit = 20;
  std::string instance;
  std::string role;
};

// Has no day window, unlike a search: the tail is bounded by the number of messages.
struct chatTailOptions {
  int limit = 20;
  std::string instance;
  std::string role;
};

// Writes the body as received instead of building JSON from the parsed answer, so fields that the
// response types do not know are kept too.
void writeRawAnswer(const RunContext& ctx, const std::string& raw) {
  ctx.io.out() << raw << '\n';
  ctx.io.out().flush();
}

// Trims before measuring, so " a " counts as "a" and is refused before any request is made. The
// trimmed text is also what gets sent.
void runChatSearch(const RunContext& ctx, const std::string& arg, const chatSearchOptions& opts) {
  std::string query(base::trimSpace(arg));
  if (query.size() < 2) throw Error("query must be at least 2 characters");

  // Days and limit go into the request as typed; no range is applied on the way.
  api::ChatSearchParams params{.Query = query,
                               .Days = opts.days,
                               .Limit = opts.limit,
                               .InstanceID = opts.instance,
                               .Role = opts.role};
  // Both are declared outside the try block because they are used after it. One call fills them:
  // `raw` for JSON output, `answer` for the table.
  std::string raw;
  api::ChatSearchResponse answer;
  try {
    answer = api::SearchChatMessages(*ctx.client, params, &raw);
  } catch (...) {
    // Has to throw. If control came back here, the empty answer would be shown as a search with no
    // matches.
    wrapError("search failed", std::current_exception());
  }
  // Decided before any rendering, so a JSON caller gets the service's object for zero matches too,
  // not the warning line.
  if (ctx.json) {
    writeRawAnswer(ctx, raw);
    return;
  }
  renderChatSearchTable(ctx.io, answer);
}

// Follows the same path as runChatSearch without a query to check: request, then raw JSON or
// table. Here too wrapError must throw, or a failed request would read as "No recent messages
// found."
void runChatTail(const RunContext& ctx, const chatTailOptions& opts) {
  api::ChatTailParams params{.Limit = opts.limit, .InstanceID = opts.instance, .Role = opts.role};
  std::string raw;
  api::ChatTailResponse answer;
  try {
    answer = api::FetchRecentChatMessages(*ctx.client, params, &raw);
  } catch (...) {
    wrapError("chat-tail failed", std::current_exception());
  }
  if (ctx.json) {
    writeRawAnswer(ctx, raw);
    return;
  }
  renderChatTailTable(ctx.io, answer);
}

// Keeps a message on one table row and drops bold markers: "**Done**\nnext" becomes "Done next". A
// single "*" stays, and each line break gives its own space, so a blank line leaves two.
std::string flattenForCell(std::string_view text) {
  return chatview::replaceAll(chatview::replaceAll(text, "\n", " "), "**", "");
}

// Cuts after OutsideText, so the limit of 14 is measured on the text that is shown, not on the
// name as received.
std::string instanceCell(const base::IO& io, std::string_view name) {
  return chatview::cutRunesWithEllipsis(output::OutsideText(io, name), 14);
}

}  // namespace

// Shows the time in the machine's local zone and drops the seconds: 09:30:45Z prints as 11:30
// where local time is two hours ahead of UTC. Text that does not parse is returned unchanged, so
// an odd stamp does not cost the row. That is why callers still pass the result through
// OutsideText.
std::string formatCreatedAt(std::string_view text) {
  auto t = base::tryParseRFC3339(text);
  if (!t) return std::string(text);
  return base::formatClock(base::inLocal(*t), "%Y-%m-%d %H:%M");
}

// Snippets and full bodies share one cleanup under two names; a change in flattenForCell alters
// both tables.
std::string cleanSnippet(std::string_view text) { return flattenForCell(text); }
std::string cleanChatBody(std::string_view text) { return flattenForCell(text); }

// Count decides between warning and table, while the rows come from Results. A non-zero Count
// without Results therefore prints the summary and a table with no rows.
void renderChatSearchTable(const base::IO& io, const api::ChatSearchResponse& answer) {
  if (answer.Count == 0) {
    // The query and the day count are taken from the answer, not from the flags, so the line
    // reports the window the service says it used.
    output::Warn(io, fmt::format("No messages matched {} in the last {} days.", output::OutsideText(io, base::quote(answer.Query)),
                             answer.Days));
    return;
  }
  io.out() << '\n';
  output::KeyValue(io, "Query", output::OutsideText(io, answer.Query));
  output::KeyValue(io, "Window", fmt::format("Last {} days", answer.Days));
  // Truncated changes the wording and not the number: Count is printed as the service gave it.
  output::KeyValue(io, "Matches", answer.Truncated
                                  ? fmt::format("{} (truncated — widen --limit for more)", answer.Count)
                                  : fmt::format("{}", answer.Count));
  io.out() << '\n';
  output::Table table(io, {"When", "Instance", "Role", "Snippet"});
  // Results can be absent, and the test keeps the loop from dereferencing nothing.
  if (answer.Results) {
    for (const auto& r : *answer.Results) {
      // The order of the snippet steps matters: cleanup first, so that "**" markers use up none of
      // the 90 characters, and the cut last, so that the limit holds for the final text.
      table.append({output::OutsideText(io, formatCreatedAt(r.CreatedAt)), instanceCell(io, r.InstanceName),
                    output::OutsideText(io, r.Role),
                    chatview::cutRunesWithEllipsis(output::OutsideText(io, cleanSnippet(r.Snippet)), 90)});
    }
  }
  table.render();
}

// Prints the rows in the order they arrive and sorts nothing, so oldest first depends on the
// service's answer. As in the search table, Count picks the warning or the table.
void renderChatTailTable(const base::IO& io, const api::ChatTailResponse& answer) {
  if (answer.Count == 0) {
    output::Warn(io, "No recent messages found.");
    return;
  }
  io.out() << '\n';
  output::KeyValue(io, "Messages", fmt::format("{}", answer.Count));
  io.out() << '\n';
  output::Table table(io, {"When", "Instance", "Role", "Content"});
  if (answer.Results) {
    for (const auto& r : *answer.Results) {
      // Uses the same steps as a search row, with a limit of 100 for the content. The cut applies
      // to the table alone; -o json keeps the full text.
      table.append({output::OutsideText(io, formatCreatedAt(r.CreatedAt)), instanceCell(io, r.InstanceName),
                    output::OutsideText(io, r.Role),
                    chatview::cutRunesWithEllipsis(output::OutsideText(io, cleanChatBody(r.Content)), 100)});
    }
  }
  table.render();
}

cli::CommandPtr newChatSearchCmd() {
  // Shared with the run lambda so that the pointers given to the flags stay valid until parsing.
  // The lambda reads args[0] without a test, which relies on ExactArgs(1) above it.
  auto opts = std::make_shared<chatSearchOptions>();
  auto cmd = cli::Command::make({
      .use = "chat-search <query>",
      .short_ = "Search your Vandu chat history (last 14 days by default)",
      .long_ = "Search your chat history with Vandu for messages matching a query.\n\n"
               "The search covers only your own messages, across all of your instances, within a\n"
               "trailing time window (default 14 days, at most 30). Use it to recall something\n"
               "from an earlier conversation: a file name, a URL, a decision, a prompt. The AI\n"
               "normally runs it when you refer to something it no longer has in its context.",
      .example = "  vandu chat-search \"invoice template\"              # last 14 days, 20 results\n"
                 "  vandu chat-search \"deploy script\" --days 30      # widen the window\n"
                 "  vandu chat-search \"logo\" --role user             # only your own prompts\n"
                 "  vandu chat-search \"api key\" -o json | jq '.results[].snippet'",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runChatSearch(runContext(), args[0], *opts); },
  });
  // The default repeats the 14 in chatSearchOptions, and the help text names it as well.
  cmd->flags().intVar(&opts->days, "days", "", 14, "Search window in days (max 30)");
  cmd->flags().intVar(&opts->limit, "limit", "", 20, "Maximum results to return (max 100)");
  cmd->flags().stringVar(&opts->instance, "instance", "", "", "Filter to a specific instance (UUID)");
  cmd->flags().stringVar(&opts->role, "role", "", "", "Filter by role: user | ai");
  return cmd;
}

cli::CommandPtr newChatTailCmd() {
  // Kept alive by the run lambda in the same way as the search options; the two commands share no
  // option object, so their limits are independent.
  auto opts = std::make_shared<chatTailOptions>();
  auto cmd = cli::Command::make({
      .use = "chat-tail",
      .short_ = "Read the last N messages of your Vandu chat history",
      .long_ = "Read the last N messages of your chat history in chronological order (oldest\n"
               "first, newest last), with the full content of each: both your prompts and the\n"
               "AI's replies. Useful after `vandu chat-dispatch` to read what the AI answered.\n"
               "--instance narrows to one instance, --role to one role.",
      .example = "  vandu chat-tail                          # last 20 across all instances\n"
                 "  vandu chat-tail --limit 5\n"
                 "  vandu chat-tail --role ai\n"
                 "  vandu chat-tail --instance 3f2a9c1e-8d4b-4e6f-a1b2-c3d4e5f60718\n"
                 "  vandu chat-tail -o json | jq '.results[-1].content'",
      .run = [opts](cli::Command&, const cli::Args&) { runChatTail(runContext(), *opts); },
  });
  cmd->flags().intVar(&opts->limit, "limit", "", 20, "How many recent messages to return (max 100)");
  cmd->flags().stringVar(&opts->instance, "instance", "", "", "Filter to a specific instance (UUID)");
  cmd->flags().stringVar(&opts->role, "role", "", "", "Filter by role: user | ai");
  return cmd;
}

}  // namespace vandu::commands
