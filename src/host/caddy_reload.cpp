/*
 * Applies a Caddyfile in at most two attempts: a forced reload of the running server, then a
 * restart of the user service if that reload does not succeed, both through a helper that turns a
 * std::exception from the process runner into an ordinary failed outcome.
 */
#include "host/caddy_reload.hpp"

#include <fmt/format.h>

#include "base/proc.hpp"
#include "base/text.hpp"

namespace vandu::host {

namespace {

struct Outcome {
  bool ok = false;
  std::string error;
  std::string output;
};

Outcome runCombined(const std::vector<std::string>& argv) {
  base::RunOptions o;
  o.combineOutput = true;
  try {
    auto r = base::run(argv, o);
    return {r.ok(), r.statusText(), std::string(base::trimSpace(r.out))};
  } catch (const std::exception& e) {
    return {false, e.what(), ""};
  }
}

}  // namespace

void reloadCaddy(const std::string& caddyfilePath, const WarnFunc& warn) {
  // With --force Caddy reloads even when the configuration text is unchanged.
  auto reload = runCombined({"caddy", "reload", "--config", caddyfilePath, "--force"});
  if (reload.ok) return;
  if (warn) warn(fmt::format("caddy reload via admin API failed ({}); restarting caddy service instead", reload.output));
  auto restart = runCombined({"systemctl", "--user", "restart", "caddy.service"});
  if (!restart.ok && warn) warn(fmt::format("caddy restart also failed: {} {}", restart.error, restart.output));
}

}  // namespace vandu::host
