// Entry point: runs one command and exits with its code.
#include "base/proc.hpp"
#include "commands/root.hpp"

int main(int argc, char** argv) {
  vandu::base::reserveStandardDescriptors();
  return vandu::commands::Execute(argc, argv);
}
