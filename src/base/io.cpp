/*
 * Wraps the process-wide standard streams in an IO.
 */
#include "base/io.hpp"

#include <iostream>

namespace vandu::base {

// Stores only their addresses, so copies share the same streams.
IO IO::standard() { return IO(std::cout, std::cerr, std::cin); }

}  // namespace vandu::base
