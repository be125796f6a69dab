// Short age texts for the activity and fleet views.
#include "output/fmt_duration.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace vandu::output {

std::string fmtDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Whole units come from integer division, which truncates toward zero like a float-to-int cast
  // but without rounding errors at the boundaries.
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{}h", duration_cast<hours>(d).count());
  if (d < hours(24 * 7)) {
    // Hours as a real number: whole hours plus the fraction of the remainder.
    const auto whole = duration_cast<hours>(d);
    double days = (static_cast<double>(whole.count()) +
                   static_cast<double>((d - whole).count()) / 3.6e12) / 24.0;
    // printf rounds the exact binary value, ties to even (30 hours gives "1.2d").
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fd", days);
    return buf;
  }
  return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
}

}  // namespace vandu::output
