#include "host/service_port.hpp"

#include <cctype>
#include <charconv>
#include <filesystem>

#include "base/fs.hpp"
#include "base/text.hpp"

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
  auto unit = base::tryReadFile(home + "/.config/systemd/user/" + name + ".service");
  if (!unit) return 0;
  constexpr std::string_view kPrefix = "Environment=PORT=";
  for (const std::string& line : base::splitLines(*unit)) {
    std::string_view t = base::trimSpace(line);
    if (!t.starts_with(kPrefix)) continue;
    std::string_view rest = base::trimSpace(t.substr(kPrefix.size()));
    // A decimal integer with an optional sign, as strconv.Atoi reads it.
    bool negative = !rest.empty() && rest.front() == '-';
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front()))) continue;
    int port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec == std::errc() && end == rest.data() + rest.size()) return negative ? -port : port;
  }
  return 0;
}

}  // namespace vandu::host
