// Faults made real for tests of what survives them: a process blocked on a file's lock (seen in
// /proc/locks, so an interleaving is forced rather than hoped for), a small tmpfs mounted inside
// a sandbox and a file system filled to the last page.
//
//   base::FileLock held(lockPath);                 // the test holds the lock
//   std::thread t([&] { r = cli.run({...}); });    // the command under test
//   ASSERT_TRUE(waitForLockWaiter(lockPath));      // it now waits on that lock
//   … change files as another writer would …
//
//   Sandbox box;
//   mountSmallTmpfs(box, "/tmp/full", 64 * 1024); // reach it at box.path("/tmp/full")
//   fillDisk(box.path("/tmp/full"));               // no page left
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace vandu::bench {

class Sandbox;

// Waits until at least `waiters` processes are blocked on the flock of the file `lockPath`, or
// `timeout` has passed; true when they are.
bool waitForLockWaiter(const std::string& lockPath, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       int waiters = 1);

// Waits until the child process `pid` has ended (its wait status then in `status`, `ended` set)
// or is blocked on a flock that another process holds, or `timeout` has passed; true when either
// came in time. `ended` may already be set by an earlier wait.
bool waitUntilEndedOrBlockedOnALock(pid_t pid, int& status, bool& ended,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Mounts an empty tmpfs of `bytes` (mode 0777) at `insidePath` inside the sandbox, making the
// folder first. Throws when the mount fails.
void mountSmallTmpfs(const Sandbox& box, const std::string& insidePath, std::size_t bytes);

// Fills the file system that holds the folder `dir` with a file named ".filler" until nothing more
// can be written; returns that file's path (remove it to free the space again).
std::string fillDisk(const std::string& dir);

}  // namespace vandu::bench
