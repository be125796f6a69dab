// The automatic fixes' gateway and session steps, and the 24-hour repair statistics.
#include "repair/auto_fixes.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "openclaw/agent_files.hpp"
#include "host/host_bench.hpp"

namespace vandu::repair {

using openclaw::agentSessionsDir;
using openclaw::kStuckSessionBytes;
namespace {

using namespace vandu::host::testing;
using nlohmann::json;

// The window runs from 2026-03-09T06:00:00Z, inclusive, to the given time, so it spans two dated
// files. The counts also show that later entries are kept.
TEST(CollectRepairEventStats, CountsTheLast24HoursOfBothFiles) {
  TempDir dir;
  const base::Time now = base::parseRFC3339("2026-03-10T06:00:00Z");
  // Builds one log line; without data the key is left out altogether, not written as null.
  auto entry = [](const char* ts, const char* event, const char* level, json data = nullptr) {
    json e = {{"ts", ts}, {"event", event}, {"level", level}};
    if (!data.is_null()) e["data"] = data;
    return e.dump() + "\n";
  };
  // Levels match in any case, as "Error" shows. The line that is not JSON and the one with an
  // unreadable time are skipped without spoiling the rest of the file.
  writeFile(dir.path("repair-events-2026-03-10.log"),
            entry("2026-03-10T05:00:00Z", "gateway_restart_ok", "warn") +
                entry("2026-03-10T05:30:00.5Z", "auto_fix", "info", {{"description", "Removed 1 … + restarted gateway"}}) +
                entry("2026-03-10T05:40:00Z", "auto_fix", "info", {{"description", "Restarted stopped gateway"}}) +
                entry("2026-03-10T07:00:00Z", "x", "Error") + "not json\n" + entry("bad time", "x", "error"));
  writeFile(dir.path("repair-events-2026-03-09.log"),
            entry("2026-03-09T05:59:59Z", "gateway_restart_ok", "warn") +  // before the window
            entry("2026-03-09T06:00:00Z", "y", "WARN"));                    // exactly at its start
  // The setup log adds its restart but neither its warn nor its error: with those two the warning
  // count would be 5, not 3.
  writeFile(dir.path("setup-events-2026-03-09.log"),
            entry("2026-03-09T12:00:00Z", "gateway_restart_ok", "warn") + entry("2026-03-09T12:00:00Z", "z", "error"));
  repairEventStats s = collectRepairEventStats(dir.path(), now);
  EXPECT_EQ(s.GatewayRestarts, 3);  // repair restart_ok, auto_fix "restarted gateway", setup restart_ok
  EXPECT_EQ(s.WarnEvents, 3);       // the restart_ok warn, Error (in the future), WARN (at the start)
  // The latest restart wins over the ones at 05:00 and on the day before. The 05:40 fix,
  // "Restarted stopped gateway", is not counted as a restart, or it would be the last one.
  ASSERT_TRUE(s.LastRestartAt);
  EXPECT_EQ(base::formatRFC3339Nano(base::inUTC(*s.LastRestartAt)), "2026-03-10T05:30:00.5Z");
  // A folder that does not exist gives zero counts, not an exception.
  EXPECT_EQ(collectRepairEventStats(dir.path("none"), now).GatewayRestarts, 0);
}

TEST(RunAutoFixes, GatewayStatesAndStuckSessions) {
  struct Case {
    const char* name;
    const char* enabled;
    const char* active;
    int startExit;
    std::vector<const char*> fixes;
    std::vector<const char*> events;  // gateway events after gateway_state_check
  };
  // A start is tried only for an enabled unit that is failed or inactive, and it becomes a fix
  // only when the start command succeeds. A unit that is still activating is logged and left to
  // finish.
  const Case cases[] = {
      {"enabled and failed: started", "enabled", "failed", 0, {"Restarted stopped gateway (was enabled but inactive)"},
       {"gateway_start_attempt", "gateway_start_ok"}},
      {"start refused: no fix", "enabled", "inactive", 1, {}, {"gateway_start_attempt", "gateway_start_failed"}},
      {"disabled: left alone", "disabled", "inactive", 0, {}, {}},
      {"activating: transient", "enabled", "activating", 0, {}, {"gateway_state_transient"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    // The patterns are tried in order against the whole argument list, and the last one would
    // match a restart as well. The answers never change, so is-active still says "failed" after a
    // start: the ok event has to come from the exit status of the start.
    env.bin.addScript("systemctl", fmt::format("case \"$*\" in\n  *is-enabled*) echo {} ;;\n  *is-active*) echo {} ;;\n"
                                               "  *start*) exit {} ;;\nesac",
                                               c.enabled, c.active, c.startExit));
    std::vector<json> log;
    AutoFixResult r = runAutoFixes(
        env.home(), [&](const std::string& e, const std::string& l, const json& d) { log.push_back({{"e", e}, {"l", l}, {"d", d}}); },
        env.clock());
    // The whole list is compared, so a fix reported by any other step of the run would fail the
    // case too.
    EXPECT_EQ(r.Fixes, std::vector<std::string>(c.fixes.begin(), c.fixes.end()));
    std::vector<std::string> events;
    for (const auto& e : log) {
      std::string name = e["e"];
      // Keeps the gateway events in the order they were logged, without the state check that the
      // table of cases leaves out.
      if (name.starts_with("gateway_") && name != "gateway_state_check") events.push_back(name);
    }
    EXPECT_EQ(events, std::vector<std::string>(c.events.begin(), c.events.end()));
    // Stops here on an empty log, since front() and back() below need at least one entry.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front()["e"], "auto_fixes_started");
    // The offset scan comes straight after the start event whatever the gateway's state, and
    // finding nothing is logged as an empty array.
    EXPECT_EQ(log[1]["e"], "offset_scan");
    EXPECT_EQ(log[1]["l"], "info");
    EXPECT_EQ(log[1]["d"]["details"], json::array());
    EXPECT_EQ(log.back()["e"], "auto_fixes_completed");
    // A run without fixes logs null here, not an empty array, so a reader of the event has to
    // accept both.
    EXPECT_EQ(log.back()["d"]["fixes"], c.fixes.empty() ? json(nullptr) : json(r.Fixes));
  }
}

TEST(RunAutoFixes, OversizedTranscriptsAreMovedAsideNotDeleted) {
  HostEnv env;
  // Every systemctl question is answered "active", so the gateway needs no start and the one
  // expected fix comes from the sessions.
  env.bin.add("systemctl", {.out = "active\n"});
  const std::string dir = agentSessionsDir(env.home());
  // The two sizes sit on either side of the limit: one byte over is moved, the limit itself is
  // not.
  for (auto [name, size] : {std::pair{"big.jsonl", kStuckSessionBytes + 1}, std::pair{"edge.jsonl", kStuckSessionBytes}}) {
    writeFile(dir + "/" + name, "");
    // Sets the length without writing megabytes of data; the transcript's content plays no part in
    // this test.
    ASSERT_EQ(::truncate((dir + "/" + name).c_str(), size), 0);
  }
  std::vector<json> log;
  AutoFixResult r = runAutoFixes(
      env.home(), [&](const std::string& e, const std::string&, const json& d) { log.push_back({{"e", e}, {"d", d}}); },
      env.clock());
  // The size in the message is in whole megabytes, so one byte over the limit still reads 5MB.
  EXPECT_EQ(r.Fixes, std::vector<std::string>{"Cleared stuck session big.jsonl (5MB)"});
  EXPECT_FALSE(fileExists(dir + "/big.jsonl"));
  EXPECT_TRUE(fileExists(dir + "/oversized/big.jsonl")) << "the chat is kept";
  // The folder for the moved chats is open to its owner alone.
  EXPECT_EQ(fileMode(dir + "/oversized"), 0700u);
  EXPECT_TRUE(fileExists(dir + "/edge.jsonl")) << "exactly 5 MiB is not too large";
  // The closing event counts the one file that was over the limit, not both transcripts.
  EXPECT_EQ(log.back()["d"]["stuck_found"], 1);
}

}  // namespace
}  // namespace vandu::repair
