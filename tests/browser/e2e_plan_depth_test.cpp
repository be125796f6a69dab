// The nesting bound of end-to-end plans at its edge: a plan nested exactly as deep as allowed is
// read, one level more is refused, in flow and in block style.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "browser/e2e_plan.hpp"
#include "support/temp_home.hpp"

namespace vandu::browser {
namespace {

constexpr const char* kDepthPlanScenarios = "scenarios: [{name: s, steps: [{visit: /}]}]\n";

// A plan whose key "extra" (not part of the plan) holds lists nested so that, with the plan's own
// mapping, the text nests `levels` deep.
std::string flowPlanOfDepth(int levels) {
  const auto lists = static_cast<std::size_t>(levels - 1);
  return std::string(kDepthPlanScenarios) + "extra: " + std::string(lists, '[') + std::string(lists, ']') + "\n";
}

// The same depth as block mappings, each one more indented than the one that holds it.
std::string blockPlanOfDepth(int levels) {
  std::string y = kDepthPlanScenarios;
  for (int i = 1; i < levels; ++i) {
    y += std::string(static_cast<std::size_t>(i - 1) * 2, ' ') + "k" + std::to_string(i) + ":\n";
  }
  return y + std::string(static_cast<std::size_t>(levels - 1) * 2, ' ') + "end: 1\n";
}

TEST(LoadPlanDepth, OneHundredLevelsAreReadAndOneMoreIsRefused) {
  bench::TempDir dir{"e2edepth"};
  const std::string path = dir.path("plan.yaml");
  struct Case {
    const char* style;
    std::string (*plan)(int);
  };
  const std::vector<Case> styles = {{"flow", flowPlanOfDepth}, {"block", blockPlanOfDepth}};
  for (const auto& c : styles) {
    for (int levels : {99, 100, 101, 102}) {
      bench::writeFile(path, c.plan(levels));
      if (levels <= 100) {
        try {
          const e2ePlan plan = loadPlan(path);
          ASSERT_EQ(plan.scenarios.size(), 1u) << c.style << " " << levels;
          EXPECT_EQ(plan.scenarios[0].name, "s") << c.style << " " << levels;
        } catch (const Error& e) {
          ADD_FAILURE() << c.style << " " << levels << " levels refused: " << e.what();
        }
        continue;
      }
      try {
        loadPlan(path);
        ADD_FAILURE() << c.style << " " << levels << " levels accepted";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "parse " + path + ": the plan is nested too deeply (more than 100 levels)")
            << c.style << " " << levels;
      }
    }
  }
}

}  // namespace
}  // namespace vandu::browser
