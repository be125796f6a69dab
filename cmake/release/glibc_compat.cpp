// Links the release executable against glibc 2.31 although the host toolchain's static runtime
// (libstdc++, libgcc's unwinder) and Debian 12's static archives were compiled against glibc
// 2.36 headers. These are the symbols they take from glibc 2.32 or later, defined here so that
// the executable needs nothing newer than 2.31 from the system's glibc.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstdint>

extern "C" {

// glibc 2.32 sets this while the process has a single thread, letting libstdc++ skip atomic
// reference counts. Always 0 here: the atomic path is right in every case.
char __libc_single_threaded = 0;

// glibc 2.36: std::random_device's "arc4random" source and libarchive's random bytes (zip
// encryption salts, temporary names). Kernel randomness, as glibc's; like glibc's they cannot
// fail, so a kernel without getrandom (older than 3.17) ends the process rather than hand out
// predictable bytes.
void arc4random_buf(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(p + got, len - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) abort();
  }
}

uint32_t arc4random(void) {
  uint32_t v = 0;
  arc4random_buf(&v, sizeof v);
  return v;
}

// glibc 2.35: the unwinder (exceptions) asks which loaded object holds a code address and where
// its exception-handling frame table is. The same answer from the program headers of the loaded
// objects, as the unwinder found it before this call existed.
namespace {
struct FindObject {
  uintptr_t pc;
  dl_find_object* out;
  bool found;
};

int findObjectIn(dl_phdr_info* info, std::size_t, void* data) {
  auto* want = static_cast<FindObject*>(data);
  uintptr_t lo = UINTPTR_MAX, hi = 0, ehFrame = 0;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      uintptr_t end = start + ph.p_memsz;
      if (start < lo) lo = start;
      if (end > hi) hi = end;
      if (want->pc >= start && want->pc < end) holds = true;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      ehFrame = info->dlpi_addr + ph.p_vaddr;
    }
  }
  if (!holds) return 0;
  want->out->dlfo_flags = 0;
  want->out->dlfo_map_start = reinterpret_cast<void*>(lo);
  want->out->dlfo_map_end = reinterpret_cast<void*>(hi);
  want->out->dlfo_link_map = nullptr;
  want->out->dlfo_eh_frame = reinterpret_cast<void*>(ehFrame);
  want->found = true;
  return 1;
}
}  // namespace

int _dl_find_object(void* pc, dl_find_object* result) {
  FindObject want{reinterpret_cast<uintptr_t>(pc), result, false};
  dl_iterate_phdr(findObjectIn, &want);
  return want.found ? 0 : -1;
}

}  // extern "C"
