// Projects mode: the one-off, opt-in switch that lets the instance's owner split the agent's work
// into projects. The existing workspace ~/.openclaw/workspace becomes the project "default" by way
// of ~/.openclaw/workspace-p_default, whose persona and memory files are relative links into the
// workspace (no file moves). The service is told, the gateway restarted and waited for, and the
// id 20260521_enable_projects_mode recorded; a failing step rolls the links back and records
// nothing, so the migration can simply be run again.
//
//   checkProjectsModeHost(home);                            // throws when this is no OpenClaw VM
//   if (migrationAlreadyApplied(home, kProjectsModeMigrationID)) …
//   enableProjectsMode(home, steps, clock);                 // throws the failing step's error
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace vandu::openclaw {

inline constexpr std::string_view kProjectsModeMigrationID = "20260521_enable_projects_mode";

// The workspace files linked into workspace-p_default, in this order.
const std::vector<std::string>& projectsSymlinkFiles();

// The embedded description of the migration that `projects spec` prints (Markdown, no final line
// feed).
const std::string& projectsSpec();

// Throws vandu::Error "openclaw.json not found at <path> — is this an OpenClaw VM?" or
// "workspace not found at <path> — is openclaw installed?".
void checkProjectsModeHost(const std::string& home);

// The parts of the migration that reach outside the home folder; each throws on failure.
struct ProjectsModeSteps {
  std::function<void()> initClient{};          // sets up the service API client
  std::function<void()> notifyService{};       // POST /api/v1/me/projects/enable
  std::function<void()> restartGateway{};      // see restartGateway below
  std::function<void()> waitGatewayHealthy{};  // see waitGatewayHealthy below
  // Receives "Rolling back: <reason>" (for standard error) when a step fails.
  std::function<void(const std::string&)> rollbackNotice{};
};

// Runs the migration from the log's "enable starting" to the record (the confirmation belongs to
// the caller). Its log is <home>/.vandu/projects-migrate.log (0600, lines "<UTC time> <message>";
// a log that cannot be opened is skipped). A failing step from the folder to the health wait
// rolls back (the links this run made, then the folder when it is empty) and rethrows that step's
// error. A record that cannot be written is only logged.
void enableProjectsMode(const std::string& home, const ProjectsModeSteps& steps, const base::Clock& clock);

// `systemctl --user restart openclaw-gateway`; throws "systemctl restart: <error> (<output>)".
void restartGateway();

// Polls `systemctl --user is-active openclaw-gateway` once a second until it prints "active";
// throws "openclaw-gateway not active after <timeout>" when the timeout passes first.
void waitGatewayHealthy(std::chrono::milliseconds timeout, const base::Clock& clock);

}  // namespace vandu::openclaw
