// End-to-end plans: loadPlan's checks with their exact messages on small files, the presence
// rules of the verbs, describe's labels, and jsLiteral's escapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "browser/e2e_plan.hpp"
#include "browser/e2e_scripts.hpp"
#include "support/temp_home.hpp"

namespace vandu::browser {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every write goes to the same name in one temporary directory, so a new plan replaces the one
// before it and the path stays fixed. That lets a test build its expected messages from the path
// before any plan has been written.
struct PlanFile {
  bench::TempDir dir{"e2eplan"};
  // The path is handed back so that a test can write and load in a single expression, as
  // loadPlan(f.write(...)) does.
  std::string write(const std::string& text) {
    std::string p = dir.path("plan.yaml");
    bench::writeFile(p, text);
    return p;
  }
};

// The messages are compared in whole, path and step numbers included, so a change of wording in
// loadPlan has to be made here as well.
TEST(LoadPlan, RefusesWithExactMessages) {
  PlanFile f;
  const std::string p = f.dir.path("plan.yaml");
  // The tail shared by the cases whose step ends up with no verb. It begins with a blank because
  // it follows the step number directly, and it names the verbs in the order populatedVerbs
  // reports them.
  const std::string noAction =
      " has no recognized action (typo? expected one of "
      "visit/click/click_text/fill/fill_label/expect_text/expect_visible/wait_ms)";
  struct Case {
    const char* what;
    std::string yaml;
    std::string err;
  };
  // Scenarios and steps are counted from 1: with visit first and clik second, the message names
  // step 2. A null, an empty text and a wait_ms of 0 or less leave a verb absent, but an empty
  // mapping such as fill: {} makes it present, which is why the last case counts three verbs.
  // Verbs are listed in their fixed order, so click written before visit still reads [visit
  // click]. A name of blanks counts as missing, while " Checkout " is quoted with its blanks.
  const std::vector<Case> cases = {
      {"empty file", "", "plan " + p + ": no scenarios"},
      {"comments only", "# nothing yet\n", "plan " + p + ": no scenarios"},
      {"version only", "version: 1\n", "plan " + p + ": no scenarios"},
      {"empty list", "version: 1\nscenarios: []\n", "plan " + p + ": no scenarios"},
      {"blank name, counted from 1",
       "scenarios:\n  - name: ok\n    steps: [{visit: /}]\n  - name: '   '\n    steps: [{visit: /}]\n",
       "plan " + p + ": scenario 2 has no name"},
      {"missing name", "scenarios:\n  - steps: [{visit: /}]\n", "plan " + p + ": scenario 1 has no name"},
      {"no steps", "scenarios:\n  - name: \" Checkout \"\n    steps: []\n",
       "plan " + p + ": scenario \" Checkout \" has no steps"},
      {"steps null", "scenarios:\n  - name: a\n    steps:\n", "plan " + p + ": scenario \"a\" has no steps"},
      {"misspelt verb", "scenarios:\n  - name: Login\n    steps:\n      - visit: /\n      - clik: go\n",
       "plan " + p + ": scenario \"Login\" step 2" + noAction},
      {"wait_ms 0 is no action", "scenarios:\n  - name: w\n    steps:\n      - wait_ms: 0\n",
       "plan " + p + ": scenario \"w\" step 1" + noAction},
      {"negative wait_ms is no action", "scenarios:\n  - name: w\n    steps:\n      - wait_ms: -5\n",
       "plan " + p + ": scenario \"w\" step 1" + noAction},
      {"fill null is absent", "scenarios:\n  - name: f\n    steps:\n      - fill: null\n",
       "plan " + p + ": scenario \"f\" step 1" + noAction},
      {"empty texts are absent", "scenarios:\n  - name: e\n    steps:\n      - {visit: '', click: ~}\n",
       "plan " + p + ": scenario \"e\" step 1" + noAction},
      {"two verbs in verb order", "scenarios:\n  - name: two\n    steps:\n      - {click: buy, visit: /cart}\n",
       "plan " + p + ": scenario \"two\" step 1 has multiple actions [visit click] — only one verb per step"},
      {"three verbs", "scenarios:\n  - name: t\n    steps:\n      - {wait_ms: 5, fill: {}, expect_text: x}\n",
       "plan " + p + ": scenario \"t\" step 1 has multiple actions [fill expect_text wait_ms] — only one verb per step"},
  };
  for (const auto& c : cases) {
    f.write(c.yaml);
    try {
      loadPlan(p);
      // ADD_FAILURE records the failure without leaving the function, so one accepted plan does
      // not hide the results of the cases after it.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.err) << c.what;
    }
  }
}

// These plans are well-formed YAML whose values do not fit the fields they are meant for, so the
// refusal comes from reading values into the plan and not from the checks on scenarios and verbs.
TEST(LoadPlan, RefusesValuesOfTheWrongKindAsParseErrors) {
  PlanFile f;
  const std::string p = f.dir.path("plan.yaml");
  struct Case {
    const char* what;
    std::string yaml;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"wait_ms as a word", "scenarios:\n  - name: a\n    steps:\n      - wait_ms: soon\n",
       "line 4: cannot unmarshal !!str `soon` into int"},
      {"steps as a mapping", "scenarios:\n  - name: a\n    steps:\n      visit: /\n",
       "line 4: cannot unmarshal !!map into []e2eStep"},
      {"quoted number", "scenarios:\n  - name: a\n    steps:\n      - wait_ms: \"5\"\n",
       "line 4: cannot unmarshal !!str `5` into int"},
      {"fill as text", "scenarios:\n  - name: a\n    steps:\n      - fill: email\n",
       "line 4: cannot unmarshal !!str `email` into fillStep"},
      {"plan as a list", "- visit: /\n", "line 1: cannot unmarshal !!seq into e2ePlan"},
  };
  for (const auto& c : cases) {
    f.write(c.yaml);
    try {
      loadPlan(p);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Error& e) {
      // The prefix and the detail are matched apart, which leaves any text between them free to
      // change.
      EXPECT_THAT(std::string(e.what()), StartsWith("parse " + p + ": ")) << c.what;
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.detail)) << c.what;
    }
  }
  // Broken YAML gives the reader's own message after the same prefix.
  f.write("scenarios: [\n  - name: a\n");
  try {
    loadPlan(p);
    ADD_FAILURE() << "accepted broken YAML";
  } catch (const Error& e) {
    EXPECT_THAT(std::string(e.what()), StartsWith("parse " + p + ": yaml: ")) << e.what();
  }
  // An unreadable path.
  try {
    loadPlan(f.dir.path("missing.yaml"));
    ADD_FAILURE() << "read a missing file";
  } catch (const Error& e) {
    // A file that cannot be read gets the prefix "read plan" instead of "parse". The path appears
    // twice, once from loadPlan's prefix and once from the error of the open itself.
    EXPECT_EQ(std::string(e.what()), "read plan " + f.dir.path("missing.yaml") + ": open " +
                                         f.dir.path("missing.yaml") + ": no such file or directory");
  }
}

// Texts that once made the YAML reader loop until memory ran out, or expand without bound, are
// refused with a clear error; aliases within the bounds still read as their anchored nodes.
TEST(LoadPlan, RefusesMalformedDeepAndExplodingPlans) {
  PlanFile f;
  const std::string p = f.dir.path("plan.yaml");
  // Nine levels of ten aliases each: 10^9 nodes once expanded, in a few hundred bytes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list holds ten aliases of the list before it, so the count of x grows tenfold a level: 10
  // in a0, 100 in a1, and 100000 in a4, where the scalars alone already reach the bound on nodes.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // The first alias was written together with the opening bracket, so this loop adds the other
    // nine, each with its comma in front.
    for (int k = 1; k < 10; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  // The last list is used as the steps of an otherwise ordinary scenario, so the expansion lies in
  // a part of the plan that loadPlan has to read.
  bomb += "scenarios: [{name: s, steps: *a9}]\n";
  struct Case {
    const char* what;
    std::string yaml;
    std::string err;  // the whole message, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"a comma and a line break", ",\n", "parse " + p + ": yaml: …"},
      {"an alias bomb", bomb, "parse " + p + ": the plan holds more than 100000 nodes once its aliases are expanded"},
      {"deep flow nesting", std::string(5000, '[') + std::string(5000, ']') + "\n",
       "parse " + p + ": the plan is nested too deeply (more than 100 levels)"},
      {"deep block nesting",
       [] {
         // Builds the keys k0 to k299, each indented two blanks more than its parent, and then
         // "end" at 600 blanks inside k299. That makes 301 nested mappings, well past the limit of
         // 100.
         std::string y;
         for (int i = 0; i < 300; ++i) y += std::string(static_cast<size_t>(i) * 2, ' ') + "k" + std::to_string(i) + ":\n";
         return y + std::string(600, ' ') + "end: 1\n";
       }(),
       "parse " + p + ": the plan is nested too deeply (more than 100 levels)"},
      {"an unknown anchor", "scenarios: *nothing\n", "parse " + p + ": yaml: line 1: unknown anchor 'nothing' referenced"},
      {"an anchor inside itself", "scenarios: &s [{name: a, steps: *s}]\n",
       "parse " + p + ": yaml: line 1: anchor 's' value contains itself"},
  };
  for (const auto& c : cases) {
    f.write(c.yaml);
    try {
      loadPlan(p);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Error& e) {
      const std::string msg = e.what();
      // The mark is one character but three bytes in UTF-8, hence the 3 in the length test, in the
      // comparison and in the cut below.
      if (c.err.size() >= 3 && c.err.compare(c.err.size() - 3, 3, "…") == 0) {
        EXPECT_THAT(msg, StartsWith(c.err.substr(0, c.err.size() - 3))) << c.what;
        // The expected text still counts the three bytes of its mark, so the message must run more
        // than three bytes past the prefix. A bare prefix with no detail from the reader would
        // fail here.
        EXPECT_GT(msg.size(), c.err.size()) << c.what;
      } else {
        EXPECT_EQ(msg, c.err) << c.what;
      }
    }
  }

  // An anchored list of steps used by two scenarios reads as the same steps in both.
  e2ePlan plan = loadPlan(f.write(
      "common: &login\n"
      "  - visit: /login\n"
      "  - fill: {test: user, value: ann}\n"
      "scenarios:\n"
      "  - name: one\n"
      "    steps: *login\n"
      "  - name: two\n"
      "    steps: *login\n"));
  // An ASSERT, since a wrong count must end the test before the elements are used; the same holds
  // for the steps of each scenario below.
  ASSERT_EQ(plan.scenarios.size(), 2u);
  for (const auto& sc : plan.scenarios) {
    ASSERT_EQ(sc.steps.size(), 2u) << sc.name;
    EXPECT_EQ(describe(sc.steps[0]), (std::pair<std::string, std::string>{"visit", "/login"}));
    EXPECT_EQ(describe(sc.steps[1]), (std::pair<std::string, std::string>{"fill", "user=\"ann\""}));
  }
}

// Unknown keys are placed at three levels: owner in the plan, tags in a scenario and extra inside
// a fill. None of them may cause an error or count as a verb.
TEST(LoadPlan, ReadsEveryVerbIgnoresUnknownKeysAndAcceptsAnyVersion) {
  PlanFile f;
  e2ePlan plan = loadPlan(f.write(
      "version: 2\n"
      "owner: agent        # not part of the plan\n"
      "scenarios:\n"
      "  - name: Checkout\n"
      "    tags: [smoke]\n"
      "    steps:\n"
      "      - visit: /cart\n"
      "      - click: buy\n"
      "      - click_text: Place order\n"
      "      - fill: {test: email, value: 'a\"b', extra: 1}\n"
      "      - fill: {}\n"
      "      - fill_label: {label: Name, value: Ann}\n"
      "      - expect_text: Thanks\n"
      "      - expect_visible: receipt\n"
      "      - wait_ms: 250\n"
      "      - visit: 404\n"
      "  - name: second\n"
      "    steps: [{wait_ms: 1e3}]\n"));
  EXPECT_EQ(plan.version, 2);
  ASSERT_EQ(plan.scenarios.size(), 2u);
  const auto& steps = plan.scenarios[0].steps;
  // Ten steps for eight verbs, because fill and visit each occur twice: fill once with values and
  // once empty, visit once with a path and once with a number.
  ASSERT_EQ(steps.size(), 10u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : steps) {
    EXPECT_EQ(populatedVerbs(s).size(), 1u);
    got.push_back(describe(s));
  }
  // An empty fill is still a fill and is labelled with an empty name and an empty quoted value.
  // The unquoted 404 is taken as text for visit, and the quote inside a"b comes out escaped.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"visit", "/cart"},          {"click", "buy"},           {"click_text", "Place order"},
      {"fill", "email=\"a\\\"b\""}, {"fill", "=\"\""},           {"fill_label", "Name=\"Ann\""},
      {"expect_text", "Thanks"},   {"expect_visible", "receipt"}, {"wait_ms", "250"},
      {"visit", "404"},
  };
  EXPECT_EQ(got, want);
  // A number in exponent form is accepted for wait_ms when it stands for a whole number: 1e3
  // becomes 1000.
  EXPECT_EQ(plan.scenarios[1].steps[0].waitMs, 1000);
}

TEST(Describe, LabelsByTheFirstVerbAndNoop) {
  e2eStep none;
  EXPECT_EQ(describe(none), (std::pair<std::string, std::string>{"noop", ""}));
  EXPECT_TRUE(populatedVerbs(none).empty());
  // loadPlan refuses a step with more than one verb, so this one is filled in by hand to show the
  // full order. waitMs is 1 because 0 would count as absent.
  e2eStep all;
  all.visit = "/";
  all.click = "c";
  all.clickText = "t";
  all.fill = fillStep{"f", "v"};
  all.fillByLabel = fillLabel{"l", "v"};
  all.expectText = "x";
  all.expectVisible = "y";
  all.waitMs = 1;
  EXPECT_EQ(populatedVerbs(all), (std::vector<std::string>{"visit", "click", "click_text", "fill", "fill_label",
                                                            "expect_text", "expect_visible", "wait_ms"}));
  EXPECT_EQ(describe(all).first, "visit");
  e2eStep label;
  // The value holds a line break and a backslash. Both are escaped in the label, which therefore
  // stays on one line.
  label.fillByLabel = fillLabel{"E-mail", "line1\nline2\\"};
  EXPECT_EQ(describe(label), (std::pair<std::string, std::string>{"fill_label", "E-mail=\"line1\\nline2\\\\\""}));
}

TEST(JsLiteral, EscapesWhatAStringLiteralNeeds) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0!", 5), "\"nul\\u0000!\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"é ✓ </script>", "\"é ✓ </script>\""},
      {"'single' `tick` ${x}", "\"'single' `tick` ${x}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsLiteral(c.in), c.out) << c.in;
}

TEST(PageScripts, CallOneFunctionWithLiteralArguments) {
  // Whatever the plan's text, it stays inside the literal: the script ends with the call.
  const std::string evil = "\"); alert(1); (\"";
  for (const std::string& s : {jsClickSelector(evil), jsClickByText(evil), jsHasText(evil), jsIsVisible(evil)}) {
    // The two checks fix the shape of a script: a function expression in parentheses, called at
    // once with the literal as its argument.
    EXPECT_THAT(s, StartsWith("(("));
    EXPECT_THAT(s, ::testing::EndsWith(")(" + jsLiteral(evil) + ")"));
  }
  // The selector has quotes of its own, so both arguments must go through jsLiteral, in the order
  // selector, value.
  EXPECT_THAT(jsFill("[data-test=\"x\"]", evil), ::testing::EndsWith(")(" + jsLiteral("[data-test=\"x\"]") + ", " + jsLiteral(evil) + ")"));
  EXPECT_THAT(jsFillByLabel("Name", evil), ::testing::EndsWith(")(\"Name\", " + jsLiteral(evil) + ")"));
}

}  // namespace
}  // namespace vandu::browser
