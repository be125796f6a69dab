// `vandu feedback` through the real program against the fake service API: the staff-then-own
// fallback of the reading commands, the table and detail views, the JSON and multipart requests
// of the writes (one "attachments[]" part per -a, commas kept in a path), and the exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using nlohmann::json;

// These two titles sit on either side of the column limit. Fifty characters are shown whole;
// fifty-one are cut to 47 plus "...", which is 50 again. The different letters tell the rows
// apart.
const std::string kTitle50(50, 't');
const std::string kTitle51(51, 'u');

// `status` and `display` are separate because the views prefer the display text and fall back to
// the raw status when it is empty. The type, user and date are constant, which keeps the column
// widths in the expected tables predictable.
json ideaItem(int number, const std::string& title, const std::string& status, const std::string& display) {
  return {{"id", "id-" + std::to_string(number)}, {"number", number}, {"title", title},
          {"status", status}, {"display_status", display}, {"feedback_type", "bug_report"},
          {"username", "ann"}, {"created_at", "2026-01-02"}};
}

// No route is set up here, unlike a bench with a default answer, because each test decides how the
// staff and own views reply. `api` must come before `cli`, which is constructed from it.
struct FeedbackBench {
  FakeAPI api;
  CliRunner cli{api};
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-color");
    return cli.run(args);
  }
};

TEST(FeedbackCommand, ListUsesTheStaffViewElseFallsBackSilently) {
  FeedbackBench b;
  b.api.on("GET", "/api/v1/admin/ideas", 200,
           json{{"ideas", {ideaItem(1, kTitle50, "pending", "Open"), ideaItem(22, kTitle51, "noted", "")}}});
  RunResult r = b.run({"feedback", "ls"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // No --status was given, so "pending" is the command's own default filter.
  EXPECT_EQ(b.api.last("GET", "/api/v1/admin/ideas").query, "status=pending");
  // The title column is 52 wide: 50 for the longest shown title plus two blanks, hence "TITLE"
  // followed by 47 spaces. The first row shows "Open" from the display text, the second "noted"
  // from the raw status.
  EXPECT_EQ(r.out, "#    TITLE" + std::string(47, ' ') + "STATUS  TYPE        USER  CREATED     \n" +
                       "#1   " + kTitle50 + "  Open    bug_report  ann   2026-01-02  \n" +
                       "#22  " + std::string(47, 'u') + "...  noted   bug_report  ann   2026-01-02  \n" +
                       "\n2 feedback item(s)\n");
  // A staff view that answers is final, so the own view must not be asked as well.
  EXPECT_EQ(b.api.count("GET", "/api/v1/ideas"), 0u);

  // Staff view refused: the caller's own list (a bare list), no word about the refusal.
  for (int refusal : {403, 404, 500}) {
    // `clear` empties the record of requests, so the query read below belongs to this round. The
    // staff answer is then replaced for each status.
    b.api.clear();
    b.api.on("GET", "/api/v1/admin/ideas", refusal, json{{"error", "staff only"}});
    b.api.on("GET", "/api/v1/ideas", 200, json::array({ideaItem(3, "Mine", "pending", "")}));
    r = b.run({"feedback", "list", "--status", "all"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(b.api.last("GET", "/api/v1/ideas").query, "status=all");
    EXPECT_THAT(r.out, ::testing::HasSubstr("#3  Mine   pending"));
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("staff only")));
  }
  // The staff route still refuses with the loop's last status, 500, so this run also goes through
  // the fallback. JSON mode prints the own view's bare list as it came, which is why the first
  // item is at index 0.
  r = b.run({"-o", "json", "feedback", "list", "--status", ""});
  EXPECT_EQ(b.api.last("GET", "/api/v1/ideas").query, "");
  EXPECT_EQ(r.json()[0]["number"], 3) << r;

  // The own view's error is the command's, with its exit code.
  b.api.on("GET", "/api/v1/ideas", 422, json{{"error", "bad status"}});
  r = b.run({"feedback", "list"});
  EXPECT_EQ(r.exitCode, 4) << r;
  EXPECT_THAT(r.err, ::testing::HasSubstr("HTTP 422: bad status"));

  // No items, and an answer that has not the table's shape (shown as JSON instead).
  b.api.on("GET", "/api/v1/ideas", 200, "[]");
  EXPECT_EQ(b.run({"feedback", "list"}).out, "! No feedback found\n");
  // The members come in as b, a and are printed as a, b, since the fallback output is sorted by
  // name.
  b.api.on("GET", "/api/v1/ideas", 200, R"({"b":1,"a":2})");
  EXPECT_EQ(b.run({"feedback", "list"}).out, "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
}

// The staff route refuses here too, so the details come from the own view, and the number has to
// be in the right form for both paths.
TEST(FeedbackCommand, ShowDetailsWithComments) {
  FeedbackBench b;
  json item = ideaItem(7, "Dark mode", "accepted", "");
  item["priority"] = "high";
  item["source"] = "cli";
  item["body"] = "Please";
  // The first comment has a null author name and shows the username "staff1". The second has one,
  // so "Vee" replaces "bot" and is marked "[agent]".
  item["comments"] = {{{"username", "staff1"}, {"author_name", nullptr}, {"created_at", "d1"}, {"body", "ok"}},
                      {{"username", "bot"}, {"author_name", "Vee"}, {"created_at", "d2"}, {"body", "done"}}};
  b.api.on("GET", "/api/v1/admin/ideas/*", 403, json{{"error", "no"}});
  b.api.on("GET", "/api/v1/ideas/*", 200, item);
  RunResult r = b.run({"feedback", "show", "#7"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The "#" typed by the user must be removed before the path is built: "#7" becomes
  // ".../ideas/7". Left in place, it would start a URL fragment and the number would not reach the
  // service.
  EXPECT_EQ(b.api.last("GET", "/api/v1/ideas/*").path, "/api/v1/ideas/7");
  EXPECT_EQ(r.out,
            "Number:              #7\n"
            "ID:                  id-7\n"
            "Title:               Dark mode\n"
            "Status:              accepted\n"
            "Type:                bug_report\n"
            "Priority:            high\n"
            "Source:              cli\n"
            "User:                ann\n"
            "Body:                Please\n"
            "Created:             2026-01-02\n"
            "\nComments (2):\n"
            "  staff1 (d1):\n    ok\n"
            "  Vee [agent] (d2):\n    done\n");

  r = b.run({"-o", "json", "feedback", "show", "7"});
  EXPECT_EQ(r.json()["comments"].size(), 2u) << r;

  b.api.on("GET", "/api/v1/ideas/*", 404, json{{"error", "missing"}});
  r = b.run({"feedback", "show", "8"});
  EXPECT_EQ(r.exitCode, 3) << r;
}

TEST(FeedbackCommand, SubmitSendsJSONOrOnePartPerAttachment) {
  FeedbackBench b;
  b.api.on("POST", "/api/v1/ideas", 200, json{{"id", "new"}});
  RunResult r = b.run({"feedback", "submit", "--title", "T", "--body", "B", "--priority", "low"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Feedback submitted\n");
  // The whole body is compared, so an option that was not given, such as --type, must not appear
  // as an empty member.
  EXPECT_EQ(b.api.last("POST", "/api/v1/ideas").json(), (json{{"title", "T"}, {"body", "B"}, {"priority", "low"}}));

  // Five files, one of them with a comma in its name: five parts, the comma kept.
  std::vector<std::string> args = {"feedback", "submit", "--title", "T", "--type", "bug_report"};
  std::vector<std::string> names = {"a.png", "b,c.png", "d.png", "e.png", "f.png"};
  for (const auto& n : names) {
    // Each file's content is made from its name, so swapped or repeated parts would be noticed
    // below.
    b.cli.home().write("shots/" + n, "bytes of " + n);
    args.push_back("-a");
    args.push_back(b.cli.home().path("shots/" + n));
  }
  r = b.run(args);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Feedback submitted with 5 attachment(s)\n");
  const auto sent = b.api.last("POST", "/api/v1/ideas");
  std::vector<std::pair<std::string, std::string>> files;
  // In a multipart request the text fields are parts as well, so the files have to be picked out
  // by name before they are counted.
  for (const auto& p : sent.parts) {
    if (p.name == "attachments[]") files.emplace_back(p.filename, p.content);
  }
  // The count must hold before the loop indexes `files`. The loop then checks that the parts keep
  // the order of the -a options.
  ASSERT_EQ(files.size(), 5u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(files[i].first, names[i]);
    EXPECT_EQ(files[i].second, "bytes of " + names[i]);
  }
  // `part` returns a pointer that is null when the field is absent, so it is asserted before it is
  // dereferenced.
  ASSERT_NE(sent.part("title"), nullptr);
  EXPECT_EQ(sent.part("title")->content, "T");
  ASSERT_NE(sent.part("feedback_type"), nullptr);
  EXPECT_EQ(sent.part("priority"), nullptr) << "an empty priority is left out";

  // A sixth file, a missing title, a missing file: refused, nothing sent for the first two.
  b.api.clear();
  args.push_back("-a");
  args.push_back(b.cli.home().path("shots/a.png"));
  r = b.run(args);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::EndsWith("maximum 5 attachments allowed\n"));
  r = b.run({"feedback", "submit", "--body", "B"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(b.api.count("POST", "/api/v1/ideas"), 0u);
  r = b.run({"feedback", "submit", "--title", "T", "-a", "/nonexistent/x.png"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::HasSubstr("open file /nonexistent/x.png"));
}

TEST(FeedbackCommand, UpdateDeleteAndStaffWrites) {
  FeedbackBench b;
  b.api.on("*", "/api/v1/ideas/*", 200, json{{"ok", true}});
  b.api.on("*", "/api/v1/admin/ideas/*", 200, json{{"ok", true}});
  b.api.on("*", "/api/v1/admin/ideas/*/*", 200, json{{"ok", true}});

  // A number alone is not enough for an update; the command refuses instead of sending an empty
  // change.
  RunResult r = b.run({"feedback", "update", "#4"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::EndsWith("at least one of --title, --body, or --attachment is required\n"));

  r = b.run({"feedback", "update", "#4", "--body", "New"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Feedback updated\n");
  auto sent = b.api.last("PATCH", "/api/v1/ideas/*");
  EXPECT_EQ(sent.path, "/api/v1/ideas/4");
  EXPECT_EQ(sent.json(), (json{{"body", "New"}}));

  b.cli.home().write("x.png", "png");
  r = b.run({"feedback", "update", "4", "-a", b.cli.home().path("x.png")});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Feedback updated with 1 new attachment(s)\n");
  sent = b.api.last("PATCH", "/api/v1/ideas/*");
  // Exactly one part means that the title and body, which were not given, were not added as empty
  // fields.
  ASSERT_EQ(sent.parts.size(), 1u);
  EXPECT_EQ(sent.parts[0].name, "attachments[]");

  // Five new files are the most one update takes; a sixth is refused before anything is sent.
  for (std::size_t count : {std::size_t{5}, std::size_t{6}}) {
    SCOPED_TRACE(count);
    b.api.clear();
    std::vector<std::string> args = {"feedback", "update", "#4"};
    // The same file is repeated, so the limit goes by the number of -a options and not by distinct
    // files.
    for (std::size_t i = 0; i < count; ++i) args.insert(args.end(), {"-a", b.cli.home().path("x.png")});
    r = b.run(args);
    std::size_t ideaRequests = 0;
    // Requests are counted by path prefix and for any method, so whatever else the program asks
    // for does not disturb the count. Each comparison adds 0 or 1.
    for (const auto& req : b.api.requests()) ideaRequests += req.path.starts_with("/api/v1/ideas");
    if (count == 5) {
      ASSERT_EQ(r.exitCode, 0) << r;
      EXPECT_EQ(b.api.last("PATCH", "/api/v1/ideas/*").parts.size(), 5u);
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, ::testing::EndsWith("maximum 5 attachments allowed\n"));
    EXPECT_EQ(ideaRequests, 0u);
  }
  b.api.on("*", "/api/v1/ideas/*", 200, json{{"ok", true}});

  struct Case {
    std::vector<std::string> args;
    std::string method, path, success;
    // In the table below nullptr becomes a JSON null, which turns the body check off. A braced
    // list of name and value pairs becomes an object.
    json body;  // null: no body checked
  };
  const std::vector<Case> cases = {
      {{"delete", "#4"}, "DELETE", "/api/v1/ideas/4", "✓ Feedback deleted\n", nullptr},
      {{"comment", "#4", "--body", "Hi", "--author", "Vee"}, "POST", "/api/v1/admin/ideas/4/comments",
       "✓ Comment added\n", {{"body", "Hi"}, {"author_name", "Vee"}}},
      {{"comment", "4", "--body", "Hi"}, "POST", "/api/v1/admin/ideas/4/comments", "✓ Comment added\n",
       {{"body", "Hi"}}},
      {{"update-status", "#4", "--status", "accepted"}, "PATCH", "/api/v1/admin/ideas/4",
       "✓ Status updated to accepted\n", {{"status", "accepted"}}},
      {{"finished", "#4"}, "POST", "/api/v1/admin/ideas/4/complete",
       "✓ Feedback marked as implemented and user notified\n", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"feedback"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = b.run(args);
    ASSERT_EQ(r.exitCode, 0) << c.args[0] << r;
    EXPECT_EQ(r.out, c.success);
    // Looking up the exact path also checks that "#4" and "4" both end up as plain 4.
    sent = b.api.last(c.method, c.path);
    if (!c.body.is_null()) {
      EXPECT_EQ(sent.json(), c.body) << c.args[0];
    }

    // The same with -o json prints the answer; a refusal keeps its exit code.
    args.insert(args.begin(), {"-o", "json"});
    r = b.run(args);
    EXPECT_EQ(r.json(), (json{{"ok", true}})) << r;
    // The refusal is set for this exact method and path, and must give code 2 in JSON mode as
    // well.
    b.api.on(c.method, c.path, 403, json{{"error", "no"}});
    r = b.run(args);
    EXPECT_EQ(r.exitCode, 2) << c.args[0] << r;
    // The success answer has to be restored because two cases post to the same comments path;
    // otherwise the second one's first run would meet the refusal left by the first.
    b.api.on(c.method, c.path, 200, json{{"ok", true}});
  }

  // Required flags are checked by the parser, before any request.
  b.api.clear();
  EXPECT_EQ(b.run({"feedback", "comment", "4"}).exitCode, 1);
  EXPECT_EQ(b.run({"feedback", "update-status", "4"}).exitCode, 1);
  EXPECT_EQ(b.api.count("*", "/api/v1/admin/ideas/*"), 0u);
}

}  // namespace
}  // namespace vandu::commands
