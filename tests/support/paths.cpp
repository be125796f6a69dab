// The paths of support/paths.hpp, compiled in from this build's configuration (the only test
// file whose object depends on where the clone lies).
#include "support/paths.hpp"

namespace vandu::bench {

const char* vanduBinaryPath() { return VANDU_BENCH_VANDU_BIN; }
const char* sourceTreePath() { return VANDU_BENCH_SOURCE_DIR; }
const char* buildTreePath() { return VANDU_BENCH_BUILD_DIR; }

}  // namespace vandu::bench
