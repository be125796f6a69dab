// Where the built `vandu`, the source tree and the build tree are, for the tests and benchmarks:
//   VANDU_BIN          the built executable
//   VANDU_SOURCE_DIR   the source tree (fixtures, package lockfiles, scripts)
//   VANDU_BUILD_DIR    the build tree
// They are read at run time from support/paths.cpp, the one file compiled with this clone's
// absolute paths; every other test file then compiles to the same object in any clone, so ccache
// shares it between clones at other paths. tests/CMakeLists.txt makes every test file include
// this header.
#pragma once

namespace vandu::bench {

const char* vanduBinaryPath();
const char* sourceTreePath();
const char* buildTreePath();

}  // namespace vandu::bench

#ifndef VANDU_BIN
#define VANDU_BIN (::vandu::bench::vanduBinaryPath())
#endif
#ifndef VANDU_SOURCE_DIR
#define VANDU_SOURCE_DIR (::vandu::bench::sourceTreePath())
#endif
#ifndef VANDU_BUILD_DIR
#define VANDU_BUILD_DIR (::vandu::bench::buildTreePath())
#endif
