// The slowdown factor: CTest's time limits are multiplied by it while every other test property
// stays as given, the factor reaches the tests, the calibration gives a usable factor, and a wait
// counts the load over the processors the run may use.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/bench.hpp"

namespace vandu::bench {
namespace {

// A CTest project whose test list reads the bench's scaling file first, as tests/ does.
struct ScaledProject {
  TempDir dir{"ctest-slowdown"};
  ScaledProject() {
    writeFile(dir.path("CMakeLists.txt"),
              std::string("cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\nenable_testing()\n"
                          "set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES \"") +
                  VANDU_BUILD_DIR +
                  "/tests/ctest_slowdown.cmake\")\n"
                  "add_test(NAME Limited COMMAND sh -c \"echo \\\"factor=$VANDU_TEST_SLOWDOWN\\\"\")\n"
                  "set_tests_properties(Limited PROPERTIES TIMEOUT 100 ENVIRONMENT \"X=1;Y=a b\"\n"
                  "                     FIXTURES_REQUIRED \"f1;f2\" LABELS TIMEOUT)\n"
                  "add_test(NAME Unlimited COMMAND true)\n");
  }
  RunResult configure() const {
    return runProgram("cmake", {"-S", dir.path(), "-B", dir.path("b")}, {.timeout = std::chrono::minutes(2)});
  }
  // `ctest --show-only=json-v1` run with `factor` as VANDU_TEST_SLOWDOWN ("" leaves it unset).
  RunResult show(const std::string& factor) const {
    RunOptions o;
    o.cwd = dir.path("b");
    o.timeout = std::chrono::minutes(2);
    if (factor.empty()) o.unset.push_back("VANDU_TEST_SLOWDOWN");
    else o.env["VANDU_TEST_SLOWDOWN"] = factor;
    return runProgram("ctest", {"--show-only=json-v1"}, o);
  }
};

nlohmann::json propertiesOf(const nlohmann::json& doc, const std::string& test) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& t : doc["tests"]) {
    if (t["name"] != test) continue;
    for (const auto& p : t.value("properties", nlohmann::json::array())) out[p["name"].get<std::string>()] = p["value"];
  }
  return out;
}

TEST(Slowdown, CTestLimitsAreScaledAndOtherPropertiesKept) {
  ScaledProject project;
  RunResult conf = project.configure();
  ASSERT_EQ(conf.exitCode, 0) << conf;

  struct Case {
    std::string factor;
    double timeout;
  };
  for (const Case& c : {Case{"2.5", 250}, Case{"1", 100}, Case{"3", 300}, Case{"0.5", 100}}) {
    SCOPED_TRACE("VANDU_TEST_SLOWDOWN=" + c.factor);
    RunResult r = project.show(c.factor);
    ASSERT_EQ(r.exitCode, 0) << r;
    auto doc = nlohmann::json::parse(r.out);
    auto limited = propertiesOf(doc, "Limited");
    EXPECT_EQ(limited["TIMEOUT"], c.timeout) << limited.dump();
    EXPECT_EQ(limited["ENVIRONMENT"], nlohmann::json({"X=1", "Y=a b"}));
    EXPECT_EQ(limited["FIXTURES_REQUIRED"], nlohmann::json({"f1", "f2"}));
    EXPECT_EQ(limited["LABELS"], nlohmann::json({"TIMEOUT"}));
    EXPECT_FALSE(propertiesOf(doc, "Unlimited").contains("TIMEOUT"));
  }

  // Without a given factor it is measured once when the run starts, and the tests get it.
  RunResult measured = project.show("");
  ASSERT_EQ(measured.exitCode, 0) << measured;
  EXPECT_THAT(measured.out + measured.err, ::testing::HasSubstr("[bench] slowdown factor"));
  EXPECT_GE(propertiesOf(nlohmann::json::parse(measured.out), "Limited")["TIMEOUT"].get<double>(), 100);
  RunOptions o;
  o.cwd = project.dir.path("b");
  o.env["VANDU_TEST_SLOWDOWN"] = "4";
  o.timeout = std::chrono::minutes(2);
  RunResult run = runProgram("ctest", {"-V", "-R", "Limited"}, o);
  EXPECT_THAT(run.out, ::testing::HasSubstr("factor=4")) << run;

  // A factor that is not a number stops the run rather than being guessed at.
  RunResult bad = project.show("fast");
  EXPECT_NE(bad.exitCode, 0) << bad;
  EXPECT_THAT(bad.out + bad.err, ::testing::HasSubstr("VANDU_TEST_SLOWDOWN must be a number"));
}

TEST(Slowdown, CalibrationGivesAFactorOfAtLeastOne) {
  RunResult r = runProgram(VANDU_TEST_SETUP_BIN, {"calibrate"}, {.timeout = std::chrono::minutes(2)});
  ASSERT_EQ(r.exitCode, 0) << r;
  const double factor = std::strtod(r.out.c_str(), nullptr);
  EXPECT_GE(factor, 1.0) << r.out;
  EXPECT_LE(factor, 20.0) << r.out;
  EXPECT_GE(runSlowdown(), 1.0);
}

// A wait takes the larger of the run's factor and the load per core when it starts.
TEST(Slowdown, AWaitTakesTheLargerOfTheRunsFactorAndTheLoadPerCore) {
  struct Case {
    std::string loadavg;
    long cores;
    double perCore;
  } cases[] = {
      {"19.16 8.79 3.42 21/287 15449\n", 8, 2.395},
      {"0.00 0.01 0.05 1/120 99\n", 4, 0},
      {"12 1.00 1.00 1/1 1\n", 3, 4},
      {"7.5", 2, 3.75},
      {"", 8, 0},
      {"busy 1 1", 8, 0},
      {"4.00 4.00 4.00 1/1 1\n", 0, 0},  // processors unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loadavg);
    EXPECT_NEAR(loadPerCoreOf(c.loadavg, c.cores), c.perCore, 1e-9);
  }

  // Both sides of the rule on this machine now. The load average changes every five seconds, so
  // a value taken between two readings lies between the two.
  const double loadBefore = loadPerCore();
  const double factor = slowdown();
  const double loadAfter = loadPerCore();
  EXPECT_GE(factor, runSlowdown());
  EXPECT_GE(factor, std::min(loadBefore, loadAfter));
  const double before = slowdown();
  const long long ms = scaled(std::chrono::seconds(2)).count();
  const double after = slowdown();
  EXPECT_GE(ms, static_cast<long long>(std::ceil(2000 * std::min(before, after))));
  EXPECT_LE(ms, static_cast<long long>(std::ceil(2000 * std::max(before, after))));
}

// The load is shared among the processors the run may use: pinned to one, the whole load falls on
// it, however many the machine has online.
TEST(Slowdown, TheLoadPerCoreCountsOnlyTheProcessorsTheRunMayUse) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usableCores(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;

  // Affinity is per thread: a thread of its own is pinned, the test's own stays as it was.
  long pinnedCores = 0;
  double pinnedLoad = 0, loadBefore = 0, loadAfter = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    loadBefore = loadPerCoreOf(readFile("/proc/loadavg"), 1);
    pinnedLoad = loadPerCore();
    loadAfter = loadPerCoreOf(readFile("/proc/loadavg"), 1);
    pinnedCores = usableCores();
  }).join();
  EXPECT_EQ(pinnedCores, 1);
  EXPECT_GE(pinnedLoad, std::min(loadBefore, loadAfter));
  EXPECT_LE(pinnedLoad, std::max(loadBefore, loadAfter));
}

}  // namespace
}  // namespace vandu::bench
