// The machine's metrics collectors; see metrics.hpp.
#include "host/metrics.hpp"

#include <fmt/format.h>
#include <sys/statfs.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "host/systemd.hpp"

namespace vandu::host {

namespace fs = std::filesystem;
using base::trimSpace;

namespace {

// Rounded half away from zero to one decimal.
double oneDecimal(double v) { return std::round(v * 10) / 10; }

// Running counters as read at one moment; only the difference between two samples gives a load.
struct CPUSample {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

CPUSample sampleCPU(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Error(fmt::format("open {}: {}", path, base::errnoText(errno)));
  std::string line;
  if (!std::getline(in, line)) throw Error("empty /proc/stat");
  std::vector<std::string_view> fields;
  std::string_view rest = line;
  // Splits at runs of blanks rather than at single ones, since the "cpu" label is followed by two
  // spaces.
  while (true) {
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // The label and at least four counters must be there, so that index 4, the idle time, exists.
  if (fields.size() <= 4 || fields[0] != "cpu") throw Error("unexpected /proc/stat format");
  CPUSample s;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v);
    if (ec != std::errc() || end != fields[i].data() + fields[i].size()) v = 0;
    s.total += v;
    // Only the fourth counter is idle time; the later ones, I/O wait among them, enter the total
    // alone and so count as busy.
    if (i == 4) s.idle = v;
  }
  return s;
}

}  // namespace

double collectCPU(const base::Clock& clock, const std::string& procStat) {
  CPUSample a = sampleCPU(procStat);
  clock.sleep(std::chrono::seconds(1));
  CPUSample b = sampleCPU(procStat);
  if (b.total == a.total) return 0;
  // Converted before subtracting, because a counter that went down would wrap around in unsigned
  // arithmetic. With total up by 400 and idle up by 300, the result is 100 * (1 - 0.75) = 25.0.
  double total = static_cast<double>(b.total) - static_cast<double>(a.total);
  double idle = static_cast<double>(b.idle) - static_cast<double>(a.idle);
  return oneDecimal(100.0 * (1.0 - idle / total));
}

double collectMemory(const std::string& procMeminfo) {
  std::ifstream in(procMeminfo);
  if (!in) throw Error(fmt::format("open {}: {}", procMeminfo, base::errnoText(errno)));
  unsigned long long total = 0, available = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("MemTotal:")) std::sscanf(line.c_str(), "MemTotal: %llu kB", &total);
    if (line.starts_with("MemAvailable:")) std::sscanf(line.c_str(), "MemAvailable: %llu kB", &available);
  }
  if (total == 0) throw Error("could not read MemTotal");
  // Both values are in kB, so the unit cancels out: 8000000 total with 6000000 available gives
  // 25.0.
  return oneDecimal((static_cast<double>(total) - static_cast<double>(available)) / static_cast<double>(total) * 100);
}

double collectDisk(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) base::throwSystemError("statfs", path, errno);
  double total = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_bsize);
  // Pseudo file systems such as /proc report no blocks, and the division below would have no
  // meaning.
  if (total == 0) throw Error("zero total disk");
  double used = (static_cast<double>(st.f_blocks) - static_cast<double>(st.f_bfree)) * static_cast<double>(st.f_bsize);
  return oneDecimal(used / total * 100);
}

std::string collectGatewayStatus() {
  auto r = base::runIgnoringFailure(systemctlUserArgv({"is-active", "openclaw-gateway.service"}));
  // is-active exits non-zero for a failed unit, so its own word is dropped and the result reads
  // "inactive".
  if (r && r->ok()) return std::string(trimSpace(r->out));
  return "inactive";
}

}  // namespace vandu::host
