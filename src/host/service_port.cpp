#include "host/service_port.hpp"

#include <charconv>
#include <filesystem>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::host {

std::string appUnitPath(const std::string& home, const std::string& name) {
  return home + "/.config/systemd/user/" + name + ".service";
}

int portFromUnitText(std::string_view unitText) {
  constexpr std::string_view key = "Environment=PORT=";
  size_t pos = 0;
  while (pos <= unitText.size()) {
    size_t end = unitText.find('\n', pos);
    if (end == std::string_view::npos) end = unitText.size();
    std::string_view line = base::trimSpace(unitText.substr(pos, end - pos));
    pos = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    std::string_view rest = base::trimSpace(line.substr(key.size()));
    int port = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (!rest.empty() && ec == std::errc() && ptr == rest.data() + rest.size()) return port;
  }
  return 0;
}

int existingServicePort(const std::string& home, const std::string& name) {
  auto text = base::tryReadFile(appUnitPath(home, name));
  return text ? portFromUnitText(*text) : 0;
}

std::set<int> recordedServicePorts(const std::string& home) {
  std::set<int> ports;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/.config/systemd/user", ec)) {
    if (e.path().extension() != ".service") continue;
    if (auto text = base::tryReadFile(e.path().string())) {
      if (int p = portFromUnitText(*text); p > 0) ports.insert(p);
    }
  }
  return ports;
}

}  // namespace vandu::host
