/*
 * Chooses a run from two facts, the manifest path and whether stat on the sentinel succeeds, and
 * calls one runner for it.
 */
#include "lifecycle/init.hpp"

#include <sys/stat.h>

#include "lifecycle/first_boot.hpp"

namespace vandu::lifecycle {

InitRoute chooseInitRoute(const std::string& manifestPath, const std::string& home) {
  if (!manifestPath.empty()) return InitRoute::Claim;
  struct stat st {};
  if (::stat(sentinelPath(home).c_str(), &st) != 0) return InitRoute::Bootstrap;
  return InitRoute::Reconcile;
}

void runInit(const std::string& manifestPath, const std::function<std::string()>& home, const InitRunners& runners) {
  // Returns before home() is asked, so the Claim label below only completes the switch.
  if (!manifestPath.empty()) {
    runners.claim(manifestPath);
    return;
  }
  switch (chooseInitRoute(manifestPath, home())) {
    case InitRoute::Bootstrap:
      runners.bootstrap();
      return;
    case InitRoute::Reconcile:
    case InitRoute::Claim:
      runners.reconcile();
      return;
  }
}

}  // namespace vandu::lifecycle
