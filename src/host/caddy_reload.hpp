// Applying a changed Caddyfile: `caddy reload` through the admin API, falling back to a restart of
// the caddy user service.
#pragma once

#include <functional>
#include <string>

namespace vandu::host {

// Receives one warning line (without a line break).
using WarnFunc = std::function<void(const std::string& message)>;

// Runs `caddy reload --config <path> --force`; on failure warns and restarts caddy.service, and
// warns again when that fails too. Never fails itself.
void reloadCaddy(const std::string& caddyfilePath, const WarnFunc& warn);

}  // namespace vandu::host
