// Warnings of host code that has no caller to hand them to (a log line that could not be written,
// a systemctl call that failed): they go to one process-wide sink. The sink writes to standard
// error until a command installs its own.
#pragma once

#include <functional>
#include <string>

namespace vandu::host {

// Receives one warning as one line of text, without a line end.
using WarnFunc = std::function<void(const std::string& message)>;

// Replaces the sink; an empty function restores the default (standard error).
void setWarningSink(WarnFunc sink);

// Hands `message` to the current sink.
void warn(const std::string& message);

}  // namespace vandu::host
