/*
 * Keeps one process-wide warning sink behind a mutex and hands each message to it, or to standard
 * error with a line end added when none is installed.
 */
#include "host/warnings.hpp"

#include <cstdio>
#include <mutex>

namespace vandu::host {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

WarnFunc& currentSink() {
  static WarnFunc sink;
  return sink;
}

}  // namespace

void setWarningSink(WarnFunc sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  currentSink() = std::move(sink);
}

void warn(const std::string& message) {
  WarnFunc sink;
  {
    // The lock covers only the copy, so a sink may itself call warn or setWarningSink without a
    // deadlock.
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) {
    sink(message);
    return;
  }
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vandu::host
