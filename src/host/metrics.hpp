// The machine's collectors of the metrics push: load (CPU, memory, disk) and the gateway unit's
// state. OpenClaw's own values are collected in openclaw/metrics.hpp. None prints; each failure
// only leaves its value out (or gives the fallback named below).
#pragma once

#include <string>

#include "base/clock.hpp"

namespace vandu::host {

// CPU busy percent over one second (two samples of the first line of /proc/stat), one decimal;
// 0 when the counters did not move. Throws vandu::Error on an unreadable or odd /proc/stat.
double collectCPU(const base::Clock& clock = base::Clock::real(), const std::string& procStat = "/proc/stat");
// Memory used percent from /proc/meminfo (MemTotal, MemAvailable), one decimal.
double collectMemory(const std::string& procMeminfo = "/proc/meminfo");
// Used percent of the file system of `path` (free blocks include those reserved for root).
double collectDisk(const std::string& path);

// The trimmed answer of `systemctl --user is-active openclaw-gateway.service`, or "inactive".
std::string collectGatewayStatus();

}  // namespace vandu::host
