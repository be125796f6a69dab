// `find`: searches users and instances at once, labels how each hit matched, ranks them and shows
// one, lists them for a numbered choice, or prints them all as JSON.
#include "commands/find/find.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/instances.hpp"
#include "api/users.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/users/users.hpp"
#include "output/output.hpp"

namespace vandu::commands {

VANDU_JSON_CODEC(findResult)

namespace {

// Answers longer than this are taken as no answer, like an unreadable input.
constexpr std::size_t kMaxAnswer = 64 * 1024;

// Compares lower-cased copies, so "Alice" equals "alice".
bool equalFold(std::string_view a, std::string_view b) { return base::toLower(a) == base::toLower(b); }

std::string userLabel(const api::User& u, const std::string& query, bool idQuery) {
  if (idQuery && equalFold(u.ID, query)) return "id";
  if (equalFold(u.Username, query)) return "username (exact)";
  if (equalFold(u.Email, query)) return "email (exact)";
  if (base::toLower(u.Email).find(base::toLower(query)) != std::string::npos) return "email";
  return "username";
}

std::string instanceLabel(const api::Instance& in, const std::string& query, bool idQuery) {
  if (idQuery && equalFold(in.ID, query)) return "id";
  // This label contains "id" too, so a query with an owner's id ranks that owner's instances as
  // high as a direct id match.
  if (idQuery && equalFold(in.UserID, query)) return "user_id";
  if (equalFold(in.Name, query)) return "name (exact)";
  return "name";
}

// The 1-based choice at the start of `answer`, if it starts with a decimal integer.
std::optional<long long> leadingInt(std::string_view answer) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is consumed before the digits; "-2" yields -2, which runFind then refuses as below 1.
  if (i < answer.size() && (answer[i] == '+' || answer[i] == '-')) negative = answer[i++] == '-';
  const std::size_t start = i;
  long long n = 0;
  while (i < answer.size() && answer[i] >= '0' && answer[i] <= '9') {
    // Tested before multiplying: the largest value let through is 100000000000, which grows to at
    // most 1000000000009, far inside the range of long long.
    if (n > 100000000000LL) return std::nullopt;
    n = n * 10 + (answer[i++] - '0');
  }
  // No digit was read, as in "abc" or "+". Text after the digits is ignored, so "2nd" gives 2.
  if (i == start) return std::nullopt;
  return negative ? -n : n;
}

void printChoices(const RunContext& ctx, const std::string& query, const std::vector<findResult>& results) {
  using namespace output;
  auto& out = ctx.io.out();
  out << fmt::format("\nFound {} matches for {}:\n\n", results.size(), base::quote(query));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const std::string type = r.Type == "user" ? Cyan.render("user", ctx.io.color()) : Green.render("instance", ctx.io.color());
    std::string detail = OutsideText(ctx.io, r.Detail);
    // Users carry no status, so the icon appears for instances alone.
    if (!r.Status.empty()) detail = StatusIcon(r.Status, ctx.io.color()) + "  " + detail;
    out << fmt::format("  {}  [{}]  {}  {}  {}\n", Bold.render(fmt::format("{})", i + 1), ctx.io.color()), type,
                       Bold.render(OutsideText(ctx.io, r.Name), ctx.io.color()), Gray.render("(" + r.MatchedOn + ")", ctx.io.color()), detail);
  }
  out << fmt::format("\n{} ", Bold.render(fmt::format("Select [1-{}] or q to quit:", results.size()), ctx.io.color()));
  // The prompt ends without a newline, so it has to be flushed before runFind waits for input.
  out.flush();
}

}  // namespace

// The order of the tests counts, and "id" is searched as plain letters: "user_id" gives 0, "email
// (exact)" gives 1, "username" gives 2. A new label that happens to contain "id" would rank first.
int matchPriority(std::string_view matchedOn) {
  if (matchedOn.find("id") != std::string_view::npos) return 0;
  if (matchedOn.find("exact") != std::string_view::npos) return 1;
  return 2;
}

void sortFindResults(std::vector<findResult>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    for (std::size_t j = i + 1; j < results.size(); ++j) {
      // A swap can carry an entry past its equals: with ranks 2a, 2b, 0 the first pass swaps the
      // outer two and gives 0, 2b, 2a.
      if (matchPriority(results[j].MatchedOn) < matchPriority(results[i].MatchedOn)) {
        std::swap(results[i], results[j]);
      }
    }
  }
}

std::vector<findResult> searchAll(const RunContext& ctx, const std::string& query) {
  // Worked out once and passed to both label functions, which consider the id labels only for a
  // query shaped like an id.
  const bool idQuery = isUserUUID(query);
  std::vector<findResult> results;
  bool usersFailed = false;
  try {
    for (const auto& u : api::SearchUsers(*ctx.client, query)) {
      results.push_back({.Type = "user", .ID = u.ID, .Name = u.Username, .Detail = u.Email,
                         .MatchedOn = userLabel(u, query, idQuery)});
    }
  } catch (const std::exception&) {
    usersFailed = true;  // not allowed or unreachable: the instance hits alone are shown
  }
  try {
    for (const auto& in : api::SearchInstances(*ctx.client, query)) {
      results.push_back({.Type = "instance", .ID = in.ID, .Name = in.Name, .Detail = in.Domain,
                         .Status = in.Status, .MatchedOn = instanceLabel(in, query, idQuery)});
    }
  } catch (...) {
    // Rethrown only when the user search failed as well. If one search fails, the other's hits are
    // returned without a note.
    if (usersFailed) wrapError("fetch instances", std::current_exception());
  }
  sortFindResults(results);
  return results;
}

// A hit holds just the fields for the list, so the full record is fetched by id. A type other than
// "user" is treated as an instance.
void showFindResult(const RunContext& ctx, const findResult& r) {
  if (r.Type == "user") {
    showUserDetail(ctx, r.ID);
    return;
  }
  const api::Instance in = api::GetInstance(*ctx.client, r.ID);
  output::KeyValue(ctx.io, "ID", in.ID);
  output::KeyValue(ctx.io, "Name", in.Name);
  output::KeyValue(ctx.io, "Status", output::StatusIcon(in.Status, ctx.io.color()));
  output::KeyValue(ctx.io, "Server", in.ServerName);
  output::KeyValue(ctx.io, "Domain", in.Domain);
  output::KeyValue(ctx.io, "Public IP", in.PublicIPv4);
  output::KeyValue(ctx.io, "IPv6", in.IPv6Address);
  output::KeyValue(ctx.io, "Web Port", std::to_string(in.WebPort));
  if (!in.Owner.empty()) output::KeyValue(ctx.io, "Owner", in.Owner);
  if (!in.SSHCommand.empty()) output::KeyValue(ctx.io, "SSH", in.SSHCommand);
  output::KeyValue(ctx.io, "Created", in.CreatedAt);
}

void runFind(const RunContext& ctx, const std::string& query, bool first) {
  // Under -o json standard output carries the JSON document alone, so no spinner line.
  const auto search = [&] { return searchAll(ctx, query); };
  std::vector<findResult> results = ctx.json ? search() : output::SpinWhile(ctx.io, "Searching", search);
  if (ctx.json) {
    if (results.empty()) {
      // No hits print as null, not as an empty array, so scripts must accept both null and a list.
      ctx.io.out() << "null\n";
    } else {
      output::PrintJSON(ctx.io, results);
    }
    return;
  }
  if (results.empty()) {
    output::Warn(ctx.io, fmt::format("No results for {}", base::quote(query)));
    return;
  }
  // The list is already ranked, so index 0 is the best hit, which is what --first relies on.
  if (results.size() == 1 || first) {
    showFindResult(ctx, results[0]);
    return;
  }
  printChoices(ctx, query, results);
  std::string line;
  // End of input or an overlong line ends the command quietly, without an error.
  if (!std::getline(ctx.io.in(), line) || line.size() > kMaxAnswer) return;
  const std::string answer(base::trimSpace(line));
  if (answer.empty() || answer == "q") return;
  const auto n = leadingInt(answer);
  // Bounds are checked on the signed value before the cast below. With 3 hits, "3" picks index 2,
  // while "0", "4" and "x" are errors.
  if (!n || *n < 1 || *n > static_cast<long long>(results.size())) throw Error("invalid choice: " + answer);
  ctx.io.out() << "\n";
  showFindResult(ctx, results[static_cast<std::size_t>(*n - 1)]);
}

cli::CommandPtr newFindCmd() {
  auto first = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "find <query>",
      .short_ = "Find users or instances by ID, name, or email",
      .long_ = "Find users or instances by ID, name, or email (staff).\n"
               "\n"
               "Searches users (id, username, email) and instances (id, name, owner id) at once.\n"
               "Exact id matches rank first, then exact names and addresses, then partial matches.\n"
               "A single match is shown in detail; several are listed to pick one by number.\n"
               "With -o json every result is printed without asking; --first shows the best match\n"
               "without asking.",
      .example = "  vandu find alice\n"
                 "  vandu find alice@example.com\n"
                 "  vandu find 3f2a9c1e-0000-4000-8000-000000000000\n"
                 "  vandu find alice -o json\n"
                 "  vandu find alice --first",
      .aliases = {"search"},
      .args = cli::ExactArgs(1),
      .run = [first](cli::Command&, const cli::Args& args) { runFind(runContext(), args[0], *first); },
  });
  cmd->flags().boolVar(first.get(), "first", "", false, "Auto-select the best (first) match");
  return cmd;
}

}  // namespace vandu::commands
