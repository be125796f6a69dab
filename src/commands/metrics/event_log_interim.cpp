// INTERIM event-log writer; see event_log_interim.hpp.
#include "commands/metrics/event_log_interim.hpp"

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace vandu::commands::metrics_log {

namespace {

// Turns one event into a JSON line and appends it to a log file named after the prefix and the
// day. writeEntry does the work and swallows standard exceptions, so logging cannot fail its
// caller that way; logRepair fixes the folder and prefix.
struct Entry {
  std::string Timestamp;
  std::string Event;
  std::string Level;
  nlohmann::json Data;
};
VANDU_JSON_RECORD(Entry, field(&Entry::Timestamp, "ts"), field(&Entry::Event, "event"),
                  field(&Entry::Level, "level", omitEmpty), field(&Entry::Data, "data", omitEmpty))
VANDU_JSON_CODEC(Entry)

}  // namespace

void writeEntry(const std::string& dir, const std::string& prefix, const std::string& event,
                const std::string& level, const nlohmann::json& data) {
  try {
    // One reading serves both the timestamp and the file name, so an entry made around midnight
    // UTC lands in the file of its own day.
    base::Time now = base::inUTC(base::now());
    // Data that is not an object becomes null, which the codec leaves out.
    Entry e{base::formatRFC3339Nano(now), event, level, data.is_object() ? data : nlohmann::json()};
    base::ensureDir(dir, 0755);
    std::string path = dir + "/" + prefix + "-" + base::formatClock(now, "%Y-%m-%d") + ".log";
    base::appendLine(path, base::toJSONText(e) + "\n", 0644, /*sharedFolder=*/true);
  } catch (const std::exception&) {
  }
}

void logRepair(const std::string& event, const std::string& level, const nlohmann::json& data) {
  writeEntry(kLogDir, "repair-events", event, level, data);
}

}  // namespace vandu::commands::metrics_log
