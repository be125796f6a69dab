// The text of a PDF held in memory, page by page, through poppler-cpp in reading order (the
// layout pdftotext uses by default).
//
// The document is bounded twice. Before the reader sees it, the streams of the file are decoded
// under a byte budget (pdf_streams.cpp). The reader itself runs in a child process of its own
// (forked, not executed: it reads the parent's copy of the bytes) with a limit of processor time
// and of memory, and hands the text back over a pipe in pieces of many pages (page by page once
// the text could fill the character limit, so that a full text stops it at once); work that no
// scan of the bytes foresees (a page that draws the same large inline image again and again, a
// stream the scan cannot decode) ends at that limit with an error, and a reader that crashes on a
// damaged file takes only its own process down. The reader's standard error goes to a file in
// memory: poppler says "Out of memory" there before it aborts, which tells a reader that reached
// its memory limit from one that failed otherwise.
//
// Each page of a mapped file that a process reads stays in its resident memory until it is let
// go: the scan reads a mapped file through reads of its own instead, and the reader of a large
// file lets go what it read every few pages, so that neither process comes to hold the whole file.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "docs/extract.hpp"
#include "docs/extract_internal.hpp"

// AddressSanitizer reserves terabytes of address space: no limit of it applies there.
#if defined(__SANITIZE_ADDRESS__)
#define VANDU_PDF_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANDU_PDF_UNDER_ASAN 1
#endif
#endif

namespace vandu::docs::detail {

namespace {

// The address space this process already uses, in bytes (0 when unknown).
std::uint64_t addressSpaceInUse() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long pages = 0;
  const int n = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  return n == 1 ? pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// How the reader's process ended when it did not end well.
enum PdfChildExit : int {
  kPdfChildOK = 0,
  kPdfChildCannotOpen = 3,
  kPdfChildLocked = 4,
  kPdfChildOutOfMemory = 5,
};

// Poppler reports syntax problems of damaged files on standard error; the extraction has its own
// errors, so those messages are dropped.
void quietPoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// How much text the reader gathers before it hands it over.
constexpr std::size_t kPdfPieceBytes = 64 << 10;

// Appends the UTF-16 text of a page to `out` as UTF-8, in place (ustring::to_utf8 opens a
// converter and allocates a buffer for every page). The page's text comes from valid UTF-8, so
// it holds no unpaired surrogate; should one appear, the text ends there, as that converter ends it.
void appendUTF8(std::string& out, const poppler::ustring& text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Runs of ASCII, the most of most texts, are copied a run at a time.
  while (i < n) {
    std::size_t ascii = i;
    while (ascii < n && text[ascii] < 0x80) ++ascii;
    if (ascii > i) {
      const std::size_t at = out.size();
      out.resize(at + (ascii - i));
      for (std::size_t k = i; k < ascii; ++k) out[at + (k - i)] = static_cast<char>(text[k]);
      i = ascii;
      if (i == n) break;
    }
    std::uint32_t c = text[i++];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c >= 0xDC00 || i == n || text[i] < 0xDC00 || text[i] > 0xDFFF) return;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00u);
    }
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// From this size on, the reader lets the pages of a mapped file go as it goes on (pages let go
// are faulted in again when read again); below it the pages of the mapping are few next to what
// the reader holds anyway, and reading them in place is faster.
constexpr std::size_t kLetGoFromBytes = 4 << 20;
// The reader lets go of what it read of such a file after this many pages: the objects of
// neighbouring pages mostly lie side by side, so they are read in once.
constexpr int kReaderLetGoPages = 16;

// The reader's side: each page's text followed by "\n", handed over as records of a 4-byte
// length and the bytes, each record about kPdfPieceBytes; once the text sent could fill
// `maxChars` characters (more bytes than that, counted from an empty text as Extract hands over),
// one record per page. With a mapped `file` behind `data`, what was read of it is let go every
// kReaderLetGoPages pages. Never returns.
[[noreturn]] void readPagesInChild(std::string_view data, const base::MappedFile* file, int fd, std::size_t maxChars) {
  int code = kPdfChildOK;
  std::string piece(4, '\0');  // the record: its length first; one buffer for every record
  piece.reserve(2 * kPdfPieceBytes);
  std::uint64_t produced = 0;
  auto send = [&] {
    if (piece.size() == 4) return;
    const std::uint32_t n = static_cast<std::uint32_t>(piece.size() - 4);
    std::memcpy(piece.data(), &n, sizeof n);
    if (base::writeAll(fd, piece) != 0) ::_exit(kPdfChildOK);  // the parent has what it needs
    piece.resize(4);
  };
  try {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
    if (!doc) ::_exit(kPdfChildCannotOpen);
    if (doc->is_locked()) ::_exit(kPdfChildLocked);
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      try {
        const std::size_t before = piece.size();
        appendUTF8(piece, page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
        piece += '\n';
        produced += piece.size() - before;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
        // A page whose text cannot be read is left out; the others still count.
        continue;
      }
      if (piece.size() >= kPdfPieceBytes || (maxChars > 0 && produced > maxChars)) send();
      if (file != nullptr && i % kReaderLetGoPages == kReaderLetGoPages - 1) file->release();
    }
    send();
  } catch (const std::bad_alloc&) {
    code = kPdfChildOutOfMemory;
  } catch (...) {
    code = kPdfChildCannotOpen;
  }
  ::_exit(code);
}

// Whether the reader's standard error (the file `fd`) ends with the words of an allocation that
// failed: poppler's own "Out of memory", or the C++ runtime's std::bad_alloc.
bool readerRanOutOfMemory(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  const off_t from = std::max<off_t>(0, st.st_size - 4096);
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
  if (got <= 0) return false;
  tail.resize(static_cast<std::size_t>(got));
  return tail.find("Out of memory") != std::string::npos || tail.find("bad_alloc") != std::string::npos;
}

// Reads the child's records into `out` until the pipe ends, the text is full or the wall-clock
// limit passes; false when the limit passed. Counts the records in `pieces`.
bool collectPages(int fd, CappedText& out, std::chrono::steady_clock::time_point deadline, std::size_t& pieces) {
  // What came over the pipe and was not yet taken: pending[taken, size()).
  std::string pending;
  std::size_t taken = 0;
  char buf[65536];
  for (;;) {
    while (pending.size() - taken >= 4) {
      std::uint32_t n = 0;
      std::memcpy(&n, pending.data() + taken, 4);
      if (pending.size() - taken < 4 + static_cast<std::size_t>(n)) break;
      out.append(std::string_view(pending).substr(taken + 4, n));
      taken += 4 + static_cast<std::size_t>(n);
      ++pieces;
      if (out.full()) return true;
    }
    pending.erase(0, taken);  // what is left is less than a record
    taken = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error("not a valid pdf: poll: " + base::errnoText(errno));
    }
    if (r == 0) continue;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error("not a valid pdf: read: " + base::errnoText(errno));
    }
    if (got == 0) return true;
    pending.append(buf, static_cast<std::size_t>(got));
  }
}

// The reader's process, killed and reaped however the extraction ends.
struct PdfChild {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;
  void finish(bool kill) {
    if (pid <= 0 || reaped) return;
    if (kill) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  ~PdfChild() { finish(true); }
};

}  // namespace

void extractPDF(std::string_view data, CappedText& out) { extractPDF(data, out, PdfLimits{}); }

void extractPDF(std::string_view data, CappedText& out, const PdfLimits& limits, PdfReadStats* stats,
                const base::MappedFile* mapped) {
  quietPoppler();
  if (data.size() > static_cast<std::size_t>(INT_MAX)) throw Error("not a valid pdf: document too large");
  // A mapped file is scanned through reads of its own: this process never touches the mapping,
  // which only the reader reads.
  const bool fromFile = mapped != nullptr && mapped->mapped() && mapped->view().data() == data.data();
  const StreamScan scan = fromFile ? checkPDFStreams(mapped->fd(), data.size(), limits.maxStreamBytes)
                                   : checkPDFStreams(data, limits.maxStreamBytes);
  if (stats) stats->scan = scan;
  // Of a smaller file every page read stays: they are few next to what the reader holds anyway.
  const base::MappedFile* file = fromFile && data.size() >= kLetGoFromBytes ? mapped : nullptr;

  // The reader may use this much more address space than the process holds now.
  const std::uint64_t inUse = addressSpaceInUse();
  [[maybe_unused]] const rlim_t memoryLimit = inUse > 0 ? static_cast<rlim_t>(inUse + limits.memoryBytes) : 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("not a valid pdf: pipe: " + base::errnoText(errno));
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // The reader's standard error (without a file for it, the reader writes where this process does).
  base::UniqueFd errFile(::memfd_create("vandu-pdf-reader", MFD_CLOEXEC));
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of this process runs in the child
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kPdfChildCannotOpen);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGXCPU, SIGINT, SIGTERM, SIGSEGV, SIGABRT}) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlim_t cpu = static_cast<rlim_t>(limits.cpu.count());
    const rlimit cpuLimit{cpu, cpu + 1};
    (void)::setrlimit(RLIMIT_CPU, &cpuLimit);
#ifndef VANDU_PDF_UNDER_ASAN
    if (memoryLimit > 0) {
      const rlimit memory{memoryLimit, memoryLimit};
      (void)::setrlimit(RLIMIT_AS, &memory);
    }
#endif
    ::close(fds[0]);
    if (errFile.get() >= 0) (void)::dup2(errFile.get(), STDERR_FILENO);
    readPagesInChild(data, file, fds[1], out.maxChars());
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw Error("not a valid pdf: fork: " + base::errnoText(forkErr));
  writeEnd.reset();
  PdfChild child{pid};

  const auto deadline = std::chrono::steady_clock::now() + limits.wall;
  std::size_t pieces = 0;
  const bool inTime = collectPages(readEnd.get(), out, deadline, pieces);
  if (stats) stats->pieces = pieces;
  const std::string overTime =
      fmt::format("pdf text extraction exceeds {} seconds of processing time", limits.cpu.count());
  if (!inTime) throw Error(overTime);
  // A full text needs nothing more of the reader.
  child.finish(out.full());
  if (out.full()) return;
  const int st = child.status;
  if (WIFEXITED(st)) {
    switch (WEXITSTATUS(st)) {
      case kPdfChildOK: return;
      case kPdfChildLocked: throw Error("not a valid pdf: the document is encrypted");
      case kPdfChildOutOfMemory:
        throw Error(fmt::format("pdf text extraction exceeds {} bytes of memory", limits.memoryBytes));
      default: throw Error("not a valid pdf: cannot open the document");
    }
  }
  if (WIFSIGNALED(st) && (WTERMSIG(st) == SIGXCPU || WTERMSIG(st) == SIGKILL)) throw Error(overTime);
  if (WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT && readerRanOutOfMemory(errFile.get())) {
    throw Error(fmt::format("pdf text extraction exceeds {} bytes of memory", limits.memoryBytes));
  }
  throw Error(fmt::format("not a valid pdf: the reader stopped with signal {}", WIFSIGNALED(st) ? WTERMSIG(st) : 0));
}

}  // namespace vandu::docs::detail
