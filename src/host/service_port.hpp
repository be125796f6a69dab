// The port an app's systemd user unit records in its "Environment=PORT=" line.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace vandu::host {

// The unit file of an app: ~/.config/systemd/user/<name>.service.
std::string appUnitPath(const std::string& home, const std::string& name);

// The number after "Environment=PORT=" on the first line of `unitText` that, trimmed, begins
// with that text and whose rest, trimmed, is a decimal integer; 0 when there is none.
int portFromUnitText(std::string_view unitText);

// portFromUnitText of the app's unit; 0 when the unit is missing.
int existingServicePort(const std::string& home, const std::string& name);

// The ports recorded by every *.service unit in ~/.config/systemd/user/ (stopped ones too).
std::set<int> recordedServicePorts(const std::string& home);

}  // namespace vandu::host
