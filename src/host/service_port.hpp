// The ports that app units record, stopped apps included (existingServicePort in host/caddy.hpp
// reads one unit).
#pragma once

#include <set>
#include <string>

namespace vandu::host {

// existingServicePort of every *.service unit in ~/.config/systemd/user/ (0 left out).
std::set<int> recordedServicePorts(const std::string& home);

}  // namespace vandu::host
