// Starting browser and watchdog processes that must outlive the tool or talk over extra pipes: a
// new session or process group, output to a file, and fds handed to the child at fixed numbers.
// The starter itself is base/proc's, the one place that spawns processes.
#pragma once

#include "base/proc.hpp"

namespace vandu::browser {

using base::reapInBackground;
using base::SpawnSpec;
using base::spawnProcess;

}  // namespace vandu::browser
