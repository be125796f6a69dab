// The systemd user timers that keep the tool running on an instance (metrics push, nightly
// update, single-sign-on sweep, claim pull) and the gateway start hook, a drop-in on
// openclaw-gateway.service that reports every gateway start. Every file lies under
// <home>/.config/systemd/user/ (folder 0755) and is written 0644.
//
// The unit texts are constants here, used both for writing and for comparing:
//   - the metrics, auto-update and sweep pairs are rewritten and re-enabled on every call;
//   - the claim-pull pair and the drop-in are written only when their bytes differ.
// Nothing here fails its caller: problems go to `warn` as one line each ("Could not write
// metrics service: …", "systemctl --user … failed: …").
#pragma once

#include <string>

#include "host/warnings.hpp"

namespace vandu::lifecycle {

// The texts of the unit files.
std::string metricsServiceUnit();  // its description names the service's web domain
extern const char* const kMetricsTimerUnit;
extern const char* const kAutoUpdateServiceUnit;
extern const char* const kAutoUpdateTimerUnit;
extern const char* const kSSOSweepServiceUnit;
extern const char* const kSSOSweepTimerUnit;
extern const char* const kClaimPullServiceUnit;
extern const char* const kClaimPullTimerUnit;
extern const char* const kGatewayStartupHookDropIn;

// <home>/.config/systemd/user
std::string userUnitDir(const std::string& home);
// <home>/.config/systemd/user/openclaw-gateway.service.d/10-vandu-report-started.conf
std::string gatewayStartupHookPath(const std::string& home);

// Write the pair (always), then `systemctl --user daemon-reload` and
// `systemctl --user enable --now <name>.timer`.
void ensureMetricsTimer(const std::string& home, const host::WarnFunc& warn);
void ensureAutoUpdateTimer(const std::string& home, const host::WarnFunc& warn);
void ensureSSOSweepTimer(const std::string& home, const host::WarnFunc& warn);

// Removes the retired vandu-migration-report pair (disable --now, remove both files,
// daemon-reload); runs no systemctl at all when neither file exists.
void removeMigrationReportTimer(const std::string& home, const host::WarnFunc& warn);

// Writes the gateway drop-in when its bytes differ, then daemon-reload (the running gateway is
// not restarted; the hook applies from its next start).
void ensureGatewayStartupHook(const std::string& home, const host::WarnFunc& warn);

// Writes the claim-pull pair when either file differs (then daemon-reload), and enables and
// starts the timer unless both files were current and `systemctl --user is-enabled` /
// `is-active` say "enabled" and "active".
void ensureClaimPullTimer(const std::string& home, const host::WarnFunc& warn);

}  // namespace vandu::lifecycle
