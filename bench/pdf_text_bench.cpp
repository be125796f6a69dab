// PDF text extraction against `pdftotext`, on documents made here:
//   scan   processor time (user + system of the whole run and its children) of the stream
//          pre-scan alone (in this process) and of whole runs, on a file of one page of text behind
//          1 to 5,000 stream headers that name ASCII85 and never end (5 KB of white space each),
//          the shape that once made the scan's work grow with the square of the file
//   decks  whole runs on decks of 1 to 5,000 pages: text only (Flate content), one JPEG image per
//          page, one Flate image per page, and twelve pages of 4K Flate screenshots; wall time,
//          processor time and peak memory (of the largest single process, as GNU time reports
//          it), the median of runs taken in turn with pdftotext's
//   write  writes one deck of the table to a file, to measure it with other tools
//
//   cmake --build build --target bench_pdf_text
//   build/bench/bench_pdf_text [scan|decks] [max pages] [vandu executable (the release one, say)]
//   build/bench/bench_pdf_text write text|jpeg|flate <pages> <path>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include "docs/extract_internal.hpp"
#include "support/bench.hpp"

using namespace vandu;

namespace {

// One page of a deck: its content stream and, when it draws one, its image XObject.
struct BenchPage {
  std::string content;
  std::string imageDict, imageData;
};

std::string benchZlib(const std::string& data, int level) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), level);
  out.resize(n);
  return out;
}

std::string benchStream(const std::string& entries, const std::string& data) {
  return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A PDF of the pages (Helvetica text, each image drawn over the page), with `prefix` objects
// written first, and a correct cross-reference table.
std::string benchPDF(const std::vector<BenchPage>& pages, const std::vector<std::string>& prefix = {}) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1 catalog, 2 page tree, 3 font, the prefix objects, then per page: page, content, image.
  const std::size_t first = 4 + prefix.size();
  std::string kids;
  for (std::size_t p = 0; p < pages.size(); ++p) kids += std::to_string(first + 3 * p) + " 0 R ";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (const std::string& o : prefix) object(o);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::size_t n = first + 3 * p;
    const bool image = !pages[p].imageDict.empty();
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents " + std::to_string(n + 1) +
           " 0 R /Resources << /Font << /F1 3 0 R >>" +
           (image ? " /XObject << /Im1 " + std::to_string(n + 2) + " 0 R >>" : std::string()) + " >> >>");
    object(benchStream("/Filter /FlateDecode", benchZlib(pages[p].content, 6)));
    object(image ? benchStream(pages[p].imageDict, pages[p].imageData) : "null");
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A screenshot-like picture: flat panels, with rows of noisy "text" across the top eighth, RGB.
std::string benchPixels(int w, int h, unsigned seed) {
  std::string px(static_cast<std::size_t>(w) * h * 3, '\0');
  unsigned v = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    const bool textRow = (y / 6) % 4 == 1 && y < h / 8;
    for (int x = 0; x < w; ++x) {
      const int panel = (x / (w / 4 + 1)) + 4 * (y / (h / 3 + 1));
      unsigned char r = static_cast<unsigned char>(40 + 50 * (panel % 4)), g = static_cast<unsigned char>(200 - 30 * (panel % 5)),
                    b = static_cast<unsigned char>(230 - 20 * (panel % 3));
      if (textRow && (x % 97) > 8) {
        v = v * 1103515245u + 12345u;
        if ((v >> 16) % 3 == 0) r = g = b = 20;
      }
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      px[i] = static_cast<char>(r);
      px[i + 1] = static_cast<char>(g);
      px[i + 2] = static_cast<char>(b);
    }
  }
  return px;
}

std::string benchJPEG(const std::string& rgb, int w, int h) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, reinterpret_cast<const unsigned char*>(rgb.data()), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 82,
              0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string benchPageText(std::size_t p, int lines) {
  std::string s = "BT /F1 10 Tf 50 560 Td 12 TL\n";
  for (int line = 0; line < lines; ++line) {
    s += "(Slide " + std::to_string(p + 1) + " line " + std::to_string(line + 1) +
         ": quarterly revenue grew in every region while costs held steady) '\n";
  }
  return s + "ET\n";
}

enum class Deck { Text, Jpeg, Flate };

std::string benchDeck(Deck kind, std::size_t pages, int w, int h) {
  std::string imageDict, imageData;
  if (kind != Deck::Text) {
    const std::string px = benchPixels(w, h, 7);
    const std::string common = "/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                               std::to_string(h) + " /ColorSpace /DeviceRGB /BitsPerComponent 8";
    if (kind == Deck::Jpeg) {
      imageDict = common + " /Filter /DCTDecode";
      imageData = benchJPEG(px, w, h);
    } else {
      imageDict = common + " /Filter /FlateDecode";
      imageData = benchZlib(px, 6);
    }
  }
  std::vector<BenchPage> deck;
  for (std::size_t p = 0; p < pages; ++p) {
    std::string content = kind == Deck::Text ? benchPageText(p, 40) : benchPageText(p, 3);
    if (kind != Deck::Text) content = "q 842 0 0 474 0 0 cm /Im1 Do Q\n" + content;
    deck.push_back({content, imageDict, imageData});
  }
  return benchPDF(deck);
}

// Processor time of one whole run of the program and its children, in seconds; exits on failure.
double benchCPU(const std::string& program, const std::vector<std::string>& args, std::size_t* outBytes) {
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  auto r = bench::runProgram(program, args, {.timeout = std::chrono::minutes(20)});
  getrusage(RUSAGE_CHILDREN, &after);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.describe().substr(0, 400).c_str());
    std::exit(1);
  }
  if (outBytes) *outBytes = r.out.size();
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
}

// One whole run as the operating system accounts it: wall seconds, processor seconds (user +
// system of the process and the children it waited for), the peak resident memory of the largest
// single process in KiB, and the bytes written to standard output.
struct RunFigures {
  double wall = 0, cpu = 0;
  long peakKiB = 0;
  std::size_t outBytes = 0;
};

// Runs `argv` with standard output into `outPath` and standard error discarded; exits on failure.
// The peak memory comes from GNU time run in between: a process started straight from this one
// inherits this process's own peak (deck generation holds a deck in memory) as its starting figure.
RunFigures benchRun(const std::vector<std::string>& command, const std::string& outPath) {
  const std::string peakPath = outPath + ".peak";
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", peakPath};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  RunFigures f;
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", command[0].c_str(), status);
    std::exit(1);
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  f.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  if (std::FILE* peak = std::fopen(peakPath.c_str(), "re")) {
    if (std::fscanf(peak, "%ld", &f.peakKiB) != 1) f.peakKiB = 0;
    std::fclose(peak);
  }
  struct stat st {};
  if (::stat(outPath.c_str(), &st) == 0) f.outBytes = static_cast<std::size_t>(st.st_size);
  return f;
}

// The median of each figure over `runs` runs of the two commands in turn (A B A B …, so that a
// drift of the machine's speed falls on both).
std::pair<RunFigures, RunFigures> benchPair(int runs, const std::vector<std::string>& a,
                                            const std::vector<std::string>& b, const std::string& outPath) {
  std::vector<RunFigures> ra, rb;
  benchRun(a, outPath);  // a warm-up of each, uncounted: the file and the programs in the page cache
  benchRun(b, outPath);
  for (int i = 0; i < runs; ++i) {
    ra.push_back(benchRun(a, outPath));
    rb.push_back(benchRun(b, outPath));
  }
  auto median = [](std::vector<RunFigures> v) {
    RunFigures m;
    auto pick = [&](auto field) {
      std::vector<std::remove_cvref_t<decltype(v[0].*field)>> xs;
      for (const RunFigures& f : v) xs.push_back(f.*field);
      std::sort(xs.begin(), xs.end());
      return xs[xs.size() / 2];
    };
    m.wall = pick(&RunFigures::wall);
    m.cpu = pick(&RunFigures::cpu);
    m.peakKiB = pick(&RunFigures::peakKiB);
    m.outBytes = v.back().outBytes;
    return m;
  };
  return {median(ra), median(rb)};
}

// The smallest of `runs` measurements: the least disturbed by the rest of the machine.
template <typename F>
double benchBest(int runs, F&& f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

double threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

void benchScan(bench::TempDir& dir, std::size_t maxCount, const std::string& vandu) {
  std::printf("%8s %10s %12s %12s %12s %7s\n", "streams", "bytes", "scan s", "vandu s", "pdftotext s", "ratio");
  for (std::size_t n : {1u, 10u, 100u, 1000u, 5000u}) {
    if (n > maxCount) break;
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < n; ++i) headers.push_back("<< /Filter /ASCII85Decode >>\nstream\n" + std::string(5000, ' '));
    const std::string pdf = benchPDF({{benchPageText(0, 40), "", ""}}, headers);
    const std::string path = dir.path("scan.pdf");
    bench::writeFile(path, pdf);
    const double scan = benchBest(3, [&] {
      const double t = threadCPU();
      docs::detail::checkPDFStreams(pdf, docs::kMaxPartBytes);
      return threadCPU() - t;
    });
    std::size_t ours = 0, theirs = 0;
    const double a = benchBest(3, [&] { return benchCPU(vandu, {"doc", "extract", path, "--max-chars", "0"}, &ours); });
    const double b = benchBest(3, [&] { return benchCPU("pdftotext", {path, "-"}, &theirs); });
    std::printf("%8zu %10zu %12.4f %12.4f %12.4f %7.2f\n", n, pdf.size(), scan, a, b, a / b);
  }
}

// The decks of the table: `doc extract` reads documents of up to 25 MiB, so the more pages, the
// smaller their images.
struct DeckRow {
  const char* name;
  Deck kind;
  int w, h;
  std::vector<std::size_t> pages;
};
const std::vector<DeckRow>& deckRows() {
  static const std::vector<DeckRow> rows = {
      {"text", Deck::Text, 0, 0, {1, 10, 100, 1000, 5000}},
      {"jpeg 1280x720", Deck::Jpeg, 1280, 720, {1, 10, 100}},
      {"jpeg 320x180", Deck::Jpeg, 320, 180, {1000}},
      {"jpeg 160x90", Deck::Jpeg, 160, 90, {5000}},
      {"flate 1280x720", Deck::Flate, 1280, 720, {1, 10, 100}},
      {"flate 320x240", Deck::Flate, 320, 240, {1000, 5000}},
      {"flate 3840x2160", Deck::Flate, 3840, 2160, {12}},
  };
  return rows;
}

void benchDecks(bench::TempDir& dir, std::size_t maxPages, const std::string& vandu) {
  std::printf("%s against pdftotext; medians, ratio = vandu / pdftotext\n", vandu.c_str());
  std::printf("%-16s %5s %9s | %7s %7s %5s | %7s %7s %5s | %6s %6s %5s | %s\n", "deck", "pages", "bytes", "wall s",
              "pdftt", "ratio", "cpu s", "pdftt", "ratio", "MiB", "pdftt", "ratio", "text bytes (vandu/pdftotext)");
  const std::string out = dir.path("out.txt");
  for (const DeckRow& row : deckRows()) {
    for (std::size_t pages : row.pages) {
      if (pages > maxPages) continue;
      const std::string path = dir.path("deck.pdf");
      const std::string pdf = benchDeck(row.kind, pages, row.w, row.h);
      bench::writeFile(path, pdf);
      const int runs = pages >= 1000 ? 5 : 7;
      const auto [v, p] = benchPair(runs, {vandu, "doc", "extract", path, "--max-chars", "0"}, {"pdftotext", path, "-"}, out);
      std::printf("%-16s %5zu %9zu | %7.3f %7.3f %5.2f | %7.3f %7.3f %5.2f | %6.1f %6.1f %5.2f | %zu/%zu\n", row.name,
                  pages, pdf.size(), v.wall, p.wall, v.wall / p.wall, v.cpu, p.cpu, v.cpu / p.cpu, v.peakKiB / 1024.0,
                  p.peakKiB / 1024.0, static_cast<double>(v.peakKiB) / static_cast<double>(p.peakKiB), v.outBytes,
                  p.outBytes);
      std::fflush(stdout);
    }
  }
}

// Writes the deck of the table's row for `kind` ("text", "jpeg" or "flate") and `pages` to `path`,
// for measuring one deck with other tools.
int writeDeck(const std::string& kind, std::size_t pages, const std::string& path) {
  for (const DeckRow& row : deckRows()) {
    if (std::string(row.name).rfind(kind, 0) != 0) continue;
    if (std::find(row.pages.begin(), row.pages.end(), pages) == row.pages.end()) continue;
    bench::writeFile(path, benchDeck(row.kind, pages, row.w, row.h));
    return 0;
  }
  std::fprintf(stderr, "no deck %s of %zu pages in the table\n", kind.c_str(), pages);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  if (mode == "write") {
    if (argc != 5) {
      std::fprintf(stderr, "usage: bench_pdf_text write text|jpeg|flate <pages> <path>\n");
      return 2;
    }
    return writeDeck(argv[2], static_cast<std::size_t>(std::atol(argv[3])), argv[4]);
  }
  const std::size_t max = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 5000;
  const std::string vandu = argc > 3 ? argv[3] : VANDU_BIN;
  bench::TempDir dir("bench-pdf");
  // What a run costs before any document: `doc extract` of a one-line text file, and
  // `pdftotext -v`.
  bench::writeFile(dir.path("one.txt"), "one line\n");
  const double floorOurs = benchBest(5, [&] { return benchCPU(vandu, {"doc", "extract", dir.path("one.txt")}, nullptr); });
  const double floorTheirs = benchBest(5, [&] { return benchCPU("pdftotext", {"-v"}, nullptr); });
  std::printf("start-up floor: vandu doc extract of a text file %.4f s, pdftotext -v %.4f s\n\n", floorOurs, floorTheirs);
  if (mode == "scan" || mode == "all") benchScan(dir, max, vandu);
  if (mode == "decks" || mode == "all") benchDecks(dir, max, vandu);
  return 0;
}
