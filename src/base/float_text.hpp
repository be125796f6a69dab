// Go's %v of a float64, for texts that must read as Go prints numbers (comparisons by rendered
// text, messages).
#pragma once

#include <string>

namespace vandu::base {

// strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read back to `v`, in exponent
// form when the exponent is below -4 or 6 and above.
//   formatFloatV(1) == "1", formatFloatV(100000) == "100000", formatFloatV(1e6) == "1e+06",
//   formatFloatV(0.0001) == "0.0001", formatFloatV(1e-5) == "1e-05"; "NaN", "+Inf", "-Inf".
std::string formatFloatV(double v);

}  // namespace vandu::base
