#include "commands/root.hpp"  // a domain module reaching up into the commands
