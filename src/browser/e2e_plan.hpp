// End-to-end plans: the YAML file in which the agent scripts user journeys through one of its web
// apps (default ~/apps/<name>/e2e/plan.yaml), its loader with the checks that run before any
// browser starts, and the two step operations the loader and the runner share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandu::browser {

// `fill`: the field whose data-test attribute equals `test` gets `value`.
struct fillStep {
  std::string test{};
  std::string value{};
};

// `fill_label`: the field found through a label or placeholder containing `label` gets `value`.
struct fillLabel {
  std::string label{};
  std::string value{};
};

// One step; it is meant to carry exactly one verb. A text verb is present when not empty, `fill`
// and `fill_label` when the key held a mapping (even an empty one), `wait_ms` when above 0.
struct e2eStep {
  std::string visit{};
  std::string click{};
  std::string clickText{};
  std::optional<fillStep> fill{};
  std::optional<fillLabel> fillByLabel{};  // the `fill_label` key
  std::string expectText{};
  std::string expectVisible{};
  std::int64_t waitMs = 0;
};

struct e2eScenario {
  std::string name{};
  std::vector<e2eStep> steps{};
};

struct e2ePlan {
  std::int64_t version = 0;
  std::vector<e2eScenario> scenarios{};
};

// Reads and checks the plan at `path`. Keys the plan does not define are ignored; a value of the
// wrong kind is a parse error. Errors, the first found:
//   read plan <path>: <cause>                  (also "larger than 4 MiB")
//   parse <path>: yaml: <the YAML reader's message>
//   parse <path>: the plan holds more than 100000 nodes once its aliases are expanded
//   parse <path>: the plan is nested too deeply (more than 100 levels)
//   plan <path>: no scenarios
//   plan <path>: scenario <n> has no name                       (n counts from 1)
//   plan <path>: scenario "<name>" has no steps
//   plan <path>: scenario "<name>" step <n> has no recognized action (typo? expected one of …)
//   plan <path>: scenario "<name>" step <n> has multiple actions [visit click] — only one verb per step
e2ePlan loadPlan(const std::string& path);

// The same checks on a plan's text; `path` only names the file in the messages.
e2ePlan parsePlan(std::string_view text, const std::string& path);

// The verbs present in `step`, in the order visit, click, click_text, fill, fill_label,
// expect_text, expect_visible, wait_ms.
std::vector<std::string> populatedVerbs(const e2eStep& step);

// The (action, value) that labels a step in results and reports, from its first present verb:
// the verb's name and its text; "fill"/"fill_label" give `test=%q` / `label=%q` of the value;
// wait_ms its number; a step without a verb ("noop", "").
std::pair<std::string, std::string> describe(const e2eStep& step);

}  // namespace vandu::browser
