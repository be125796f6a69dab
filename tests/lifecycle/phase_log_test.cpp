// The phase-log writer and the one-object result printer.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "lifecycle/phase_log.hpp"
#include "support/temp_home.hpp"

namespace vandu::lifecycle {
namespace {

using bench::TempHome;
using nlohmann::json;

// The conversion has to keep nanoseconds, or the nine-digit timestamp expected below would be
// lost.
std::chrono::system_clock::time_point at(const char* rfc3339) {
  return base::toTimePoint(base::parseRFC3339(rfc3339));
}

TEST(PhaseLog, LinesAreSortedEscapedAndCarryTrimmedNanoseconds) {
  TempHome home;
  std::vector<std::chrono::system_clock::time_point> stamps = {at("2026-07-22T16:43:57.123456789Z"),
                                                               at("2026-07-22T16:43:57.120000000Z"),
                                                               at("2026-07-22T16:43:58Z")};
  std::size_t next = 0;
  // The injected clock hands out one stamp per event. The third event shows the third stamp, so
  // the second event used one up although its own ts replaced it; an extra reading would shift the
  // later times or run past the vector.
  claimLogger log(home.path(), "bootstrap", "20260722T164357.123", [&] { return stamps[next++]; });
  log.Event("install_failed", json{{"error", "a<b>&c"}, {"duration_ms", 12}});
  // Fields given by the caller win over the event name and the time that the logger fills in.
  log.Event("bootstrap_started", json{{"event", "renamed"}, {"ts", "mine"}});
  log.Event("noop");
  log.Close();

  // Phase and id form the file name. A whole second is printed without a fraction, as in
  // 16:43:58Z.
  EXPECT_EQ(home.read(".vandu/logs/bootstrap-20260722T164357.123.jsonl"),
            "{\"duration_ms\":12,\"error\":\"a\\u003cb\\u003e\\u0026c\",\"event\":\"install_failed\","
            "\"id\":\"20260722T164357.123\",\"phase\":\"bootstrap\",\"ts\":\"2026-07-22T16:43:57.123456789Z\"}\n"
            "{\"event\":\"renamed\",\"id\":\"20260722T164357.123\",\"phase\":\"bootstrap\",\"ts\":\"mine\"}\n"
            "{\"event\":\"noop\",\"id\":\"20260722T164357.123\",\"phase\":\"bootstrap\","
            "\"ts\":\"2026-07-22T16:43:58Z\"}\n");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/logs")), 0700u);
  EXPECT_EQ(bench::fileMode(home.path(".vandu/logs/bootstrap-20260722T164357.123.jsonl")), 0600u);
}

// Folder and file are made only once there is an event, so closing an unused logger leaves no
// trace.
TEST(PhaseLog, NoEventsMakeNoFolder) {
  TempHome home;
  claimLogger log(home.path(), "reconcile", "abc");
  log.Close();
  EXPECT_FALSE(home.exists(".vandu/logs"));
  EXPECT_FALSE(home.exists(".vandu"));
}

TEST(PhaseLog, TwoRunsWithOneIdAppendToOneFile) {
  TempHome home;
  claimLogger first(home.path(), "claim", "0123456789ab");
  first.Event("first_run");
  first.Close();
  claimLogger second(home.path(), "claim", "0123456789ab");
  second.Event("second_run");
  second.Close();

  std::istringstream lines(home.read(".vandu/logs/claim-0123456789ab.jsonl"));
  std::vector<std::string> events;
  // Each line must parse as JSON by itself, so a missing newline between the two runs would fail
  // here.
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line)["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"first_run", "second_run"}));
}

TEST(PhaseLog, CloseReportsAnUnwritableFolder) {
  TempHome home;
  // A regular file in place of the folder blocks its creation even for root, whom permission bits
  // would not stop.
  home.write(".vandu", "a file where the folder should be");
  claimLogger log(home.path(), "bootstrap", "x");
  // Event must not throw here; the failure is held back until Close.
  log.Event("e");
  EXPECT_THROW(log.Close(), std::exception);
}

TEST(InvocationID, IsTheUTCTimeToTheMillisecond) {
  // Digits past the millisecond are cut, not rounded: .123999 gives .123.
  EXPECT_EQ(invocationID(at("2026-07-22T18:43:57.123999Z")), "20260722T184357.123");
  // The offset is taken off first, so 20:43 at +02:00 becomes 18:43.
  EXPECT_EQ(invocationID(at("2026-07-22T20:43:57.004+02:00")), "20260722T184357.004");
  // Eight date digits, T, six time digits, a dot and three more make 19.
  EXPECT_EQ(invocationID().size(), 19u);
}

TEST(EmitJSON, IndentsSortsEscapesAndEndsWithANewline) {
  std::ostringstream out;
  emitJSON(out, json{{"phase", "bootstrap"}, {"detail", "<x>&"}, {"applied", true}});
  EXPECT_EQ(out.str(),
            "{\n  \"applied\": true,\n  \"detail\": \"\\u003cx\\u003e\\u0026\",\n  \"phase\": \"bootstrap\"\n}\n");
}

TEST(EmitJSON, AFailedWriteIsTheError) {
  std::ostringstream out;
  // A stream with badbit set drops output without throwing by default, so emitJSON has to check
  // its state and raise Error itself.
  out.setstate(std::ios::badbit);
  EXPECT_THROW(emitJSON(out, json::object()), Error);
}

}  // namespace
}  // namespace vandu::lifecycle
