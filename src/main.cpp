// Entry point: runs one command and exits with its code.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/proc.hpp"
#include "commands/root.hpp"

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and nothing changes
#endif

// Every run builds the whole command tree on the heap (some 450 KB) before it runs one command.
// Growing the heap a page fault at a time costs more than the rest of a small command's start,
// most of all in virtual machines, so glibc's heap is grown once by a megabyte and mapped in one
// call before the tree is built.
void growHeapInOneStep() {
  constexpr std::size_t kPad = std::size_t{1} << 20;
  if (mallopt(M_TOP_PAD, static_cast<int>(kPad)) == 0) return;
  // Below the threshold at which malloc maps a block of its own: served by the heap, which grows
  // by the block and the pad when what is left does not hold it.
  void* block = std::malloc(120 * 1024);
  if (block == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(block) & ~(page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  std::free(block);
  if (to > from && to - from <= 4 * kPad) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

}  // namespace

int main(int argc, char** argv) {
  growHeapInOneStep();
  vandu::base::reserveStandardDescriptors();
  return vandu::commands::Execute(argc, argv);
}
