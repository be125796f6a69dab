// The ports that app units record, stopped apps included.
#pragma once

#include <map>
#include <set>
#include <string>

namespace vandu::host {

// The PORT the user service <name>.service gets, read as systemd reads the unit
// (host::unitFileEnvironment over the user's unit folders: quoted words, drop-ins, environment
// files, the last assignment winning); 0 when there is no unit or its PORT is not a number.
int existingServicePort(const std::string& home, const std::string& name);

// existingServicePort of every *.service unit in ~/.config/systemd/user/ (0 left out).
std::set<int> recordedServicePorts(const std::string& home);

// The same ports, each with the name of the unit that records it (without ".service"; of two
// units recording one port, the name that sorts first).
std::map<int, std::string> recordedServicePortUnits(const std::string& home);

}  // namespace vandu::host
