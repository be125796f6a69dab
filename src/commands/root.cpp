#include "commands/root.hpp"

namespace vandu::commands {
int Execute(int, char**) { return 0; }
}
