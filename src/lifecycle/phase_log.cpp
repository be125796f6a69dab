/*
 * Holds a run's events in memory and touches the disk only in Close. Event stamps and stores an
 * entry, path builds the file name from phase and id, and Close passes the stored entries through
 * phaseLogLine in the order they were recorded. Close keeps the entries, so a second call would
 * append them again.
 */
#include "lifecycle/phase_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "identity/home.hpp"

namespace vandu::lifecycle {

claimLogger::claimLogger(std::string home, std::string phase, std::string id,
                         std::function<std::chrono::system_clock::time_point()> now)
    : home_(std::move(home)), phase_(std::move(phase)), id_(std::move(id)), now_(std::move(now)) {
  // Calling an empty std::function would throw in Event.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void claimLogger::Event(const std::string& event) { Event(event, nlohmann::json::object()); }

void claimLogger::Event(const std::string& event, const nlohmann::json& fields) {
  nlohmann::json entry = nlohmann::json::object();
  entry["ts"] = base::formatRFC3339Nano(base::inUTC(base::fromTimePoint(now_())));
  entry["phase"] = phase_;
  entry["id"] = id_;
  entry["event"] = event;
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) entry[key] = value;
  }
  entries_.push_back(std::move(entry));
}

std::string claimLogger::path() const { return identity::vanduPath(home_, fmt::format("logs/{}-{}.jsonl", phase_, id_)); }

std::string phaseLogLine(const nlohmann::json& entry) { return base::toJSONText(entry); }

void claimLogger::Close() const {
  if (entries_.empty()) return;
  identity::ensureVanduDir(home_);
  const std::string dir = identity::vanduPath(home_, "logs");
  base::ensureDir(dir, 0700);
  const std::string file = path();
  // O_APPEND moves each write to the current end of the file, so runs with the same path add to it
  // without overwriting.
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) base::throwSystemError("open", file, errno);
  for (const auto& entry : entries_) {
    std::string line = phaseLogLine(entry);
    line += '\n';
    // One write per line, so that runs sharing the file never interleave inside a line.
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0) base::throwSystemError("write", file, errno);
    // A short write sets no errno, so EIO is reported in its place.
    if (static_cast<std::size_t>(n) != line.size()) base::throwSystemError("write", file, EIO);
  }
}

std::string invocationID(std::chrono::system_clock::time_point t) {
  base::Time utc = base::inUTC(base::fromTimePoint(t));
  // The division cuts and does not round: 123987654 ns gives ".123".
  return base::formatClock(utc, "%Y%m%dT%H%M%S") + fmt::format(".{:03d}", utc.nanos / 1000000);
}

}  // namespace vandu::lifecycle
