// Entry point: runs one command and exits with its code.
#include "commands/root.hpp"

int main(int argc, char** argv) { return vandu::commands::Execute(argc, argv); }
