// The self-update of the executable: ask the service for the current CLI version and, when it is
// newer, download "<base>/cli/vandu-linux-amd64" over HTTPS, check it (an x86-64 executable that
// runs and names the served version) and rename it over the resolved executable under a lock
// beside it. Prints nothing: progress goes to the caller's callback, the outcome is returned, and
// failures are thrown.
#pragma once

#include <functional>
#include <string>

namespace vandu::lifecycle {

struct SelfUpdateParams {
  std::string running;     // the tool's own version
  std::string executable;  // the running executable; empty: /proc/self/exe
};

// How a run that did not fail ended.
enum class SelfUpdateOutcome {
  NoVersionReported,  // the service names no CLI version
  DevBuild,           // the running tool is a dev build
  UpToDate,           // the service's version is not newer
  ServedNotNewer,     // the download names a version that is not newer than the running one
  Updated,
};

struct SelfUpdateResult {
  SelfUpdateOutcome Outcome = SelfUpdateOutcome::UpToDate;
  std::string Running;    // the running version
  std::string Latest;     // the version the service advertised
  std::string Served;     // the version the download named (X-CLI-Version), when it differs
  std::string Installed;  // the version now installed (Updated only)
  std::string APIURL;     // the service URL that was asked
};

// Progress reported while the run goes on, before its outcome is known.
struct SelfUpdateProgress {
  enum Kind {
    Downloading,       // a newer version is about to be downloaded (Running, Latest)
    InstallingServed,  // the download names another, still newer version (Served, Latest)
  } What;
  std::string Running;
  std::string Latest;
  std::string Served;
};

using SelfUpdateProgressFunc = std::function<void(const SelfUpdateProgress&)>;

SelfUpdateResult selfUpdate(const SelfUpdateParams& params, const SelfUpdateProgressFunc& progress);

// The asset name of this build: "vandu-linux-amd64".
std::string selfUpdateAssetName();

}  // namespace vandu::lifecycle
