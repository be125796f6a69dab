#include "host/service_port.hpp"

#include <filesystem>

#include "host/caddy.hpp"

namespace vandu::host {

std::set<int> recordedServicePorts(const std::string& home) {
  std::set<int> ports;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/.config/systemd/user", ec)) {
    if (e.path().extension() != ".service") continue;
    if (int p = existingServicePort(home, e.path().stem().string()); p > 0) ports.insert(p);
  }
  return ports;
}

}  // namespace vandu::host
