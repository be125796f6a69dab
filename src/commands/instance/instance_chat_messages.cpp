// `vandu instance chat-messages`: one request for the chat messages the service stores for an
// instance, printed one line each (time, role, source, text), with the AI request's outcome under
// each user message on request.
#include "base/json.hpp"
#include "commands/instance/instance_chat_messages.hpp"

#include <fmt/format.h>

#include "api/instances.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/instance/chat_view_util.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

namespace vandu::commands {

using chatview::emit;
using output::Bold;
using output::Cyan;
using output::Gray;
using output::Green;
using output::Red;
using output::Yellow;

namespace {

// Lists an instance's stored chat messages on the terminal. The flag values land in one options
// struct that the command closure shares, and the run function turns the given name into an id,
// sends the request through the approval gate and hands the answer either to the raw JSON printer
// or to the renderer. The renderer parses, cleans and decodes the whole answer before it prints
// anything, then builds each line from the role, source and text helpers. Decoding has to come
// first so that an unreadable answer can still be shown raw without half a list above it.
struct chatMessagesOptions {
  int limit = 50;
  std::string role;
  bool withAi = false;
};

void runInstanceChatMessages(const RunContext& ctx, const std::string& nameOrID, const chatMessagesOptions& opts) {
  std::string id = resolveInstance(ctx, nameOrID);
  std::string data = gate::withConfirmation(
      ctx.client, [&] { return api::GetChatMessages(*ctx.client, id, opts.limit, opts.role, opts.withAi); },
      ctx.clock);
  // This branch comes before any decoding, so JSON output does not depend on whether the answer
  // fits the message structure.
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, data);
    return;
  }
  renderChatMessages(ctx.io, data, opts.withAi);
}

// The message text on one line: cut to 200 bytes on a character boundary (with "..."), then
// every line break as a blank.
std::string messageText(std::string_view content) {
  // Newline and blank are one byte each, so replacing after the cut leaves the length as the cut
  // made it.
  return chatview::replaceAll(chatview::cutBytesWithEllipsis(content, 200), "\n", " ");
}

}  // namespace

std::string formatRole(std::string_view role, bool color) {
  // The padding sits inside the coloured text: "ai" plus three blanks fills five columns whether
  // or not colour codes surround it.
  if (role == "ai") return Cyan.render("ai   ", color);
  if (role == "user") return Green.render("user ", color);
  if (role == "image") return Yellow.render("image", color);
  if (role == "voice") return Yellow.render("voice", color);
  // An unknown role is not padded or cut, so the rest of its line shifts with its length.
  return std::string(role);
}

void printAiRequestLine(const base::IO& io, const api::ChatAiRequest& request) {
  // Success means exactly 200; another 2xx code such as 204 gets the red cross too.
  std::string status = request.StatusCode == 200
                           ? Green.render(fmt::format("✓ {}", request.StatusCode), io.color())
                           : Red.render(fmt::format("✗ {}", request.StatusCode), io.color());
  std::string latency;
  if (request.LatencyMs) latency = fmt::format("{:.1f}s", static_cast<double>(*request.LatencyMs) / 1000);
  // The count brings its own comma because it follows the latency inside the parentheses: 1234 ms
  // and 12 messages give "(1.2s, 12 msgs)".
  std::string count;
  if (request.MessageCount) count = fmt::format(", {} msgs", *request.MessageCount);
  std::string errorPart;
  if (request.ErrorDetails && !request.ErrorDetails->empty()) {
    // Cutting before quoting makes the limit of 80 count bytes of the error itself, not characters
    // that quoting adds.
    errorPart = " — " + Gray.render(base::quote(chatview::cutBytesWithEllipsis(*request.ErrorDetails, 80)), io.color());
  }
  emit(io, fmt::format("                        └─ AI request: {} ({}{}){}\n", status, latency, count,
                   errorPart));
}

void renderChatMessages(const base::IO& io, std::string_view data, bool withAi) {
  api::ChatMessages result;
  try {
    // Every text shown comes from the service: cleaned once for the terminal.
    nlohmann::json tree = base::parseJSON(data, base::JsonNumbers::Exact);
    output::OutsideTextIn(io, tree);
    result = api::decodeChatMessages(tree);
  } catch (const std::exception&) {
    // Prints the answer as received, not the tree, which may already be changed by the cleaning or
    // be missing after a parse error.
    output::PrintRawJSON(io, data);
    return;
  }
  emit(io, fmt::format("{} ({} total, showing {})\n\n", Bold.render("Chat Messages", io.color()), result.Total,
                   result.Messages.size()));
  for (const auto& m : result.Messages) {
    std::string source;
    if (m.Metadata) {
      auto it = m.Metadata->find("source");
      // The type check matters because get<std::string>() throws on another JSON type, and this
      // loop runs outside the try block above.
      if (it != m.Metadata->end() && it->second.is_string()) {
        source = Gray.render(fmt::format(" [{}]", it->second.get<std::string>()), io.color());
      }
    }
    // The source carries its own leading blank, so a message without one leaves no gap after the
    // role.
    emit(io, fmt::format("{} {}{} {}\n", Gray.render(m.CreatedAt, io.color()), formatRole(m.Role, io.color()), source,
                     messageText(m.Content)));
    if (withAi && m.Role == "user" && m.AiRequest) printAiRequestLine(io, *m.AiRequest);
  }
  if (result.HasMore) {
    // size() is unsigned; the cast keeps it from pulling the subtraction into unsigned arithmetic.
    // With a total of 120 and 50 messages received, the line reports 70 more.
    auto rest = result.Total - static_cast<std::int64_t>(result.Messages.size());
    emit(io, "\n" + Gray.render(fmt::format("... and {} more (use --limit to see more)", rest), io.color()) + "\n");
  }
}

cli::CommandPtr newInstanceChatMessagesCmd() {
  // The flags keep plain pointers into this struct while the run closure holds a shared reference,
  // which keeps it alive after this function returns.
  auto opts = std::make_shared<chatMessagesOptions>();
  auto cmd = cli::Command::make({
      .use = "chat-messages <name-or-id>",
      .short_ = "Show chat messages stored in the database",
      .long_ = "Show chat messages for an instance as stored in the Vandu database.\n\n"
               "Useful for debugging duplicate messages, missing messages, or verifying\n"
               "what the user sees in the web chat UI. Messages include metadata showing\n"
               "the source (browser, gateway sync, etc.).",
      .example = "  vandu instance chat-messages myinstance\n"
                 "  vandu instance chat-messages myinstance --limit 100\n"
                 "  vandu instance chat-messages myinstance --role ai\n"
                 "  vandu instance chat-messages myinstance --with-ai\n"
                 "  vandu instance chat-messages myinstance -o json",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runInstanceChatMessages(runContext(), args[0], *opts); },
  });
  // The default of 50 also stands in the options struct; change both together.
  cmd->flags().intVar(&opts->limit, "limit", "", 50, "Number of messages to fetch (max 500)");
  cmd->flags().stringVar(&opts->role, "role", "", "", "Filter by role (user, ai, voice, image)");
  cmd->flags().boolVar(&opts->withAi, "with-ai", "", false, "Show AI request status for each user message");
  return cmd;
}

}  // namespace vandu::commands
