// `alerts list` and `alerts dismiss` against the fake API: the requests, the table with its
// count line (envelope or bare list), the raw JSON forms and the errors passed through.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/instance_fixtures.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vandu::instancetest;

// The first eight characters of the id are what the table shows, so i = 1 yields the cell
// "a0000001". Odd numbers come out as critical and even ones as warning, which lets a golden table
// tell neighbouring rows apart.
nlohmann::json alertRow(int i, const std::string& title = "Gateway down") {
  return {{"id", fmt::format("a{:07d}-0000-0000-0000-000000000000", i)},
          {"severity", i % 2 ? "critical" : "warning"},
          {"title", title},
          {"status", "open"},
          {"instance", {{"name", "alpha"}}}};
}

class AlertsCommand : public AdminBench {};

TEST_F(AlertsCommand, ListGoldenTableAndQuery) {
  // Title cut at 50 bytes: exactly 50 stays whole, 51 keeps 47 and "...". Members that are
  // absent or not text show as empty cells.
  const std::string fifty(50, 't');
  // 47 + 4 = 51 bytes, one past the limit. The tail differs from the filler, so a cut at the wrong
  // place would show in the golden text.
  const std::string fiftyOne = std::string(47, 'u') + "vwxy";
  // The third row covers the odd cells: severity is a number, status is null and title is missing.
  api.on("GET", "/api/v1/alerts", 200,
         nlohmann::json{{"alerts",
                         {alertRow(1, fifty), alertRow(2, fiftyOne),
                          {{"id", "short"}, {"severity", 3}, {"status", nullptr}}}},
                        {"total", 3}});
  // The stray word at the end is accepted: the command still exits with 0 and lists as usual.
  auto r = cli.run({"alerts", "list", "--no-color", "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string cut = std::string(47, 'u') + "...";
  // Cells wider than 30 columns wrap only at blanks, so the titles stay on one line.
  const std::string want = fmt::format(
      "ID        SEVERITY  TITLE{pad5}STATUS  \n"
      "a0000001  critical  {fifty}  open    \n"
      "a0000002  warning   {cut}  open    \n"
      "short{pad75}\n"
      "\n3 alert(s) shown\n",
      fmt::arg("pad5", std::string(47, ' ')), fmt::arg("pad75", std::string(75, ' ')), fmt::arg("fifty", fifty), fmt::arg("cut", cut));
  // The padding follows from the column widths. TITLE is 50 wide plus a gap of 2, so its 5 letters
  // need 47 blanks. A full line is 10 + 10 + 52 + 8 = 80 columns, so "short" needs 75.
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(api.last("GET", "/api/v1/alerts").query, "");

  // Both filters: the instance name resolved to its id, keys in sorted order.
  api.on("GET", "/api/v1/instances", 200, twoInstances());
  // The flags are given as status, then instance, the reverse of the expected query, so the check
  // below fails if keys are sent in command-line order.
  auto filtered = cli.run({"alerts", "ls", "--status", "dismissed", "--instance", "bravo"});
  ASSERT_EQ(filtered.exitCode, 0) << filtered;
  EXPECT_EQ(api.last("GET", "/api/v1/alerts").query, fmt::format("instance_id={}&status=dismissed", kID2));
  // The status is not held against a list of known values. It goes out form-encoded, with the
  // blank as "+".
  auto statusOnly = cli.run({"alerts", "list", "--status", "open now"});
  ASSERT_EQ(statusOnly.exitCode, 0) << statusOnly;
  EXPECT_EQ(api.last("GET", "/api/v1/alerts").query, "status=open+now");
}

TEST_F(AlertsCommand, CountLineForEnvelopeAndBareList) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string wantTail;  // the end of standard output
  };
  nlohmann::json twenty = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(alertRow(i));
  nlohmann::json three = nlohmann::json::array({alertRow(1), alertRow(2), alertRow(3)});
  // The total is mentioned when it exceeds the rows shown, as with 57 against 20. A total of 0
  // reads like a missing one, and an empty list gives the "No alerts" message even when the total
  // says 9.
  const Case cases[] = {
      {"envelope with a larger total", {{"alerts", twenty}, {"total", 57}}, "\n20 alert(s) shown (of 57 total)\n"},
      {"envelope whose total equals the rows", {{"alerts", three}, {"total", 3}}, "\n3 alert(s) shown\n"},
      {"envelope without total", {{"alerts", three}}, "\n3 alert(s) shown\n"},
      {"envelope with total 0", {{"alerts", three}, {"total", 0}}, "\n3 alert(s) shown\n"},
      {"bare list", three, "\n3 alert(s) shown\n"},
      {"empty envelope", {{"alerts", nlohmann::json::array()}, {"total", 9}}, "✓ No alerts\n"},
      {"empty bare list", nlohmann::json::array(), "✓ No alerts\n"},
  };
  for (const auto& c : cases) {
    // Setting the same route again has to replace the previous answer, since the whole table of
    // cases runs against one fake API.
    api.on("GET", "/api/v1/alerts", 200, c.answer);
    auto r = cli.run({"alerts", "list", "--no-color"});
    ASSERT_EQ(r.exitCode, 0) << c.name << r;
    // This must stop the test before the subtraction below: the sizes are unsigned, so a shorter
    // output would wrap round and substr would throw.
    ASSERT_GE(r.out.size(), c.wantTail.size()) << c.name << r;
    EXPECT_EQ(r.out.substr(r.out.size() - c.wantTail.size()), c.wantTail) << c.name << r.out;
    // Empty answers print no table and skip the line count. The lookup is on a const object, where
    // a missing key is not allowed, so an envelope added to the cases must contain "alerts".
    if (c.answer.is_array() ? !c.answer.empty() : !c.answer["alerts"].empty()) {
      // With 20 rows the output has 23 newlines. This holds because the default title is short
      // enough to stay on one line.
      const size_t rows = (c.answer.is_array() ? c.answer : c.answer["alerts"]).size();
      // header + rows + empty line + count line
      EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), rows + 3) << c.name;
    }
  }
}

TEST_F(AlertsCommand, AnswersThatAreNoListArePrintedRaw) {
  // One wrong member is enough to lose the table: the second answer has a proper list, but its
  // total is text. The last is valid JSON that is not even an object.
  const char* answers[] = {
      R"({"alerts":null,"total":1})",
      R"({"alerts":[{"id":"x"}],"total":"many"})",
      R"({"message":"maintenance"})",
      R"("busy")",
  };
  for (const char* body : answers) {
    api.on("GET", "/api/v1/alerts", 200, body);
    auto r = cli.run({"alerts", "list", "--no-color"});
    ASSERT_EQ(r.exitCode, 0) << body << r;
    // Both sides are parsed, so spacing and key order do not matter here.
    EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(body)) << body;
    EXPECT_THAT(r.out, Not(HasSubstr("alert(s) shown"))) << body;
  }
}

TEST_F(AlertsCommand, JsonPrintsTheAnswerReindented) {
  // The keys are out of order at each level (total before alerts, title before extra, z before a),
  // so sorted output cannot come from echoing the body.
  const std::string body = R"({"total":2,"alerts":[{"title":"t","id":"a1","extra":{"z":1,"a":2}}]})";
  api.on("GET", "/api/v1/alerts", 200, body);
  auto r = cli.run({"alerts", "list", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(jqParses(r.out)) << r.out;
  EXPECT_EQ(r.json(), nlohmann::json::parse(body));
  // Comparing parsed values ignores layout, so the text itself is checked too. Searching backwards
  // from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind("{\n  \"alerts\": [\n    {\n      \"extra\"", 0), 0u) << "sorted keys, two-space indent: " << r.out;

  api.on("POST", "/api/v1/alerts/*/dismiss", 200, R"({"id":"a1","status":"dismissed"})");
  auto d = cli.run({"alerts", "dismiss", "a1b2c3d4e5f6", "-o", "json"});
  ASSERT_EQ(d.exitCode, 0) << d;
  // The id is the one from the answer, not the argument typed. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(d.json(), (nlohmann::json{{"id", "a1"}, {"status", "dismissed"}}));
}

TEST_F(AlertsCommand, DismissRequestAndMessage) {
  api.on("POST", "/api/v1/alerts/*/dismiss", 200, R"({"ok":true})");
  auto r = cli.run({"alerts", "dismiss", "3f2a9c1e-8b7d-4e6f", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The message shortens the id to eight characters, while the request path below must carry it
  // whole.
  EXPECT_EQ(r.out, "✓ Alert 3f2a9c1e dismissed\n");
  auto sent = api.last("POST", "/api/v1/alerts/*/dismiss");
  EXPECT_EQ(sent.path, "/api/v1/alerts/3f2a9c1e-8b7d-4e6f/dismiss");
  EXPECT_EQ(sent.body, "");

  // Exactly one argument.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"alerts", "dismiss"}, std::vector<std::string>{"alerts", "dismiss", "a", "b"}}) {
    auto bad = cli.run(args);
    EXPECT_EQ(bad.exitCode, 1) << bad;
    EXPECT_THAT(bad.err, HasSubstr("accepts 1 arg(s), received")) << bad;
  }
  // The count is still the one from the good call, so the wrong argument counts were turned down
  // before a request went out.
  EXPECT_EQ(api.count("POST", "/api/v1/alerts/*/dismiss"), 1u);
}

TEST_F(AlertsCommand, ErrorsPassThroughWithTheirExitCodes) {
  struct Case {
    int status;
    int wantExit;
  };
  // Both commands share one mapping: 401 and 403 give 2, 404 gives 3, 422 gives 4 and 500 gives
  // the general 1.
  for (const Case c : {Case{401, 2}, Case{403, 2}, Case{404, 3}, Case{422, 4}, Case{500, 1}}) {
    api.on("GET", "/api/v1/alerts", c.status, R"({"error":"nope"})");
    api.on("POST", "/api/v1/alerts/*/dismiss", c.status, R"({"error":"nope"})");
    auto list = cli.run({"alerts", "list"});
    EXPECT_EQ(list.exitCode, c.wantExit) << c.status << list;
    EXPECT_THAT(list.err, HasSubstr("nope")) << list;
    auto dismiss = cli.run({"alerts", "dismiss", "a1"});
    EXPECT_EQ(dismiss.exitCode, c.wantExit) << c.status << dismiss;
    EXPECT_EQ(dismiss.out, "") << dismiss;
  }

  // An ambiguous instance name fails in the resolver before any alert request.
  api.on("GET", "/api/v1/instances", 200, twoInstances());
  // The loop above has already listed alerts, so the count is compared with this snapshot and not
  // with zero.
  const size_t before = api.count("GET", "/api/v1/alerts");
  auto amb = cli.run({"alerts", "list", "--instance", "a"});
  EXPECT_EQ(amb.exitCode, 1) << amb;
  EXPECT_THAT(amb.err, HasSubstr("ambiguous name \"a\" matches 2 instances"));
  EXPECT_EQ(api.count("GET", "/api/v1/alerts"), before);
}

}  // namespace
}  // namespace vandu::commands
