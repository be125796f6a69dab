// The `init` dispatcher: the one entry point that provisioning and the scripts of the init
// archive call. It hands over to the claim of a given manifest, to first boot while the sentinel
// ~/.vandu/.bootstrapped cannot be examined, and to the drift check otherwise.
#pragma once

#include <functional>
#include <string>

namespace vandu::lifecycle {

enum class InitRoute { Claim, Bootstrap, Reconcile };

// Claim when `manifestPath` is not empty; else Bootstrap when <home>/.vandu/.bootstrapped cannot
// be examined (missing or any other error); else Reconcile.
InitRoute chooseInitRoute(const std::string& manifestPath, const std::string& home);

// The three runs `init` hands over to.
struct InitRunners {
  std::function<void(const std::string& manifestPath)> claim;  // claim apply, no dry run, with the report
  std::function<void()> bootstrap;                             // bootstrap without --force
  std::function<void()> reconcile;                             // reconcile without --fix
};

// Runs the route's runner; `home` is asked for only when there is no manifest (its error is
// passed on).
void runInit(const std::string& manifestPath, const std::function<std::string()>& home, const InitRunners& runners);

}  // namespace vandu::lifecycle
