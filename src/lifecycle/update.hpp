// Steps of the maintenance run (`vandu update`) that touch only the machine: the restart of the
// dashboard server after its code changed, the forward-auth heal of the Caddyfile, and the
// finish line's duration. Lines go to the caller's log function (the run's "[vandu update] <mode>"
// prefix is the caller's).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vandu::lifecycle {

using UpdateLogFunc = std::function<void(const std::string&)>;

// Dashboard files whose change restarts vandu-api.service (relative to the home folder).
const std::vector<std::string>& dashboardRestartTriggers();
// The changed files that are triggers, in the order of `changed`.
std::vector<std::string> changedTriggers(const std::vector<std::string>& changed);

// "<mode> vandu-api restart: starting triggers=[…]", then `systemctl --user restart
// vandu-api.service`, then "<mode> vandu-api restart: OK" or "… FAILED err=%q output=%q".
void restartVanduAPIForUpdate(const std::string& triggers, bool autoMode, const UpdateLogFunc& log);

// Adds the X-Forwarded-Uri line to forward_auth blocks that lack it, renews the link-preview
// pair of each app route that has one (older pairs sent crawlers to the app or to the
// dashboard's port; an app without a pair gets none) and puts the instance's trusted proxies
// into the dashboard route, keeping a backup; the new text replaces the live file only when
// `caddy validate` accepts it. Never fails; where the Caddyfile search cannot tell which file is in
// use (CaddyfileUnexamined) it changes nothing, restarts nothing and logs "caddy-routes: FAILED —
// <why and what to change>".
void healCaddyForwardAuthReturn(const std::string& home, const UpdateLogFunc& log);

// The run's duration rounded to the millisecond in Go's compact form: 1m2.345s, 12.5s, 850ms.
std::string compactDuration(std::chrono::nanoseconds d);

}  // namespace vandu::lifecycle
