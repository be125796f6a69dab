#include "host/service_port.hpp"

#include <cctype>
#include <charconv>
#include <filesystem>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "host/systemd.hpp"

namespace vandu::host {

std::map<int, std::string> recordedServicePortUnits(const std::string& home) {
  std::map<int, std::string> units;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/.config/systemd/user", ec)) {
    if (e.path().extension() != ".service") continue;
    const std::string name = e.path().stem().string();
    if (int p = existingServicePort(home, name); p > 0) {
      auto [at, added] = units.emplace(p, name);
      if (!added && name < at->second) at->second = name;
    }
  }
  return units;
}

std::set<int> recordedServicePorts(const std::string& home) {
  std::set<int> ports;
  for (const auto& [port, unit] : recordedServicePortUnits(home)) ports.insert(port);
  return ports;
}

int existingServicePort(const std::string& home, const std::string& name) {
  // Read as systemd reads the unit: its file in the user's unit folders, its drop-ins, quoted
  // words on an Environment= line, EnvironmentFile= files, the last assignment winning.
  const UnitEnvironment env = unitFileEnvironment(userUnitDirs(home), name + ".service", home);
  const auto port = env.values.find("PORT");
  if (port == env.values.end()) return 0;
  // A decimal integer with an optional sign, as strconv.Atoi reads it.
  std::string_view rest = port->second;
  const bool negative = rest.starts_with('-');
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front()))) return 0;
  int value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return negative ? -value : value;
}

}  // namespace vandu::host
