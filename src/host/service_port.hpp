// The ports that app units record, stopped apps included.
#pragma once

#include <map>
#include <set>
#include <string>

namespace vandu::host {

// The port in the first "Environment=PORT=<n>" line of ~/.config/systemd/user/<name>.service;
// 0 when the unit is missing or holds no such line.
int existingServicePort(const std::string& home, const std::string& name);

// existingServicePort of every *.service unit in ~/.config/systemd/user/ (0 left out).
std::set<int> recordedServicePorts(const std::string& home);

// The same ports, each with the name of the unit that records it (without ".service"; of two
// units recording one port, the name that sorts first).
std::map<int, std::string> recordedServicePortUnits(const std::string& home);

}  // namespace vandu::host
