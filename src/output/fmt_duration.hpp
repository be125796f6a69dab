// The short age text of the diagnostic and fleet views ("42m", "5h", "1.5d", "12d").
#pragma once

#include <chrono>
#include <string>

namespace vandu::output {

// Below one hour (also negative): whole minutes truncated toward zero, "%dm". Below 24 hours:
// whole hours, "%dh". Below 7 days: days with one decimal, "%.1fd". From 7 days on: whole days,
// "%dd".
std::string fmtDuration(std::chrono::nanoseconds d);

}  // namespace vandu::output
