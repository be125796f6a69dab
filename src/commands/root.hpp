// The root command `vandu` and the process entry.
#pragma once

namespace vandu::commands {
int Execute(int argc, char** argv);
}
