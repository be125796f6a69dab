// `vandu doc extract` of a generated 500-page PDF (about 40 lines of text per page) against
// `pdftotext` of the same file, both as whole runs; the median of five runs each and their ratio.
//
//   cmake --build build --target bench_doc_extract && build/bench/bench_doc_extract [pages]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "docs/docs_fixtures.hpp"
#include "support/bench.hpp"

using namespace vandu;
using Clock = std::chrono::steady_clock;

namespace {

// A PDF with `pages` pages of Helvetica text and a correct cross-reference table.
std::string makePDF(int pages) {
  docs::fixtures::PdfBuilder pdf;
  // 1: catalog, 2: pages, 3: font, then page and content pairs.
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int p = 0; p < pages; ++p) {
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(5 + 2 * p) +
            " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    std::string s = "BT /F1 10 Tf 50 800 Td 12 TL\n";
    for (int line = 0; line < 40; ++line) {
      s += "(Page " + std::to_string(p + 1) + " line " + std::to_string(line + 1) +
           ": quarterly revenue grew in every region while costs held steady) '\n";
    }
    s += "ET";
    pdf.addStream("", s);
  }
  return pdf.finish();
}

double medianSeconds(const std::string& program, const std::vector<std::string>& args, std::size_t* outBytes) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto r = bench::runProgram(program, args, {.timeout = std::chrono::minutes(5)});
    times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    if (r.exitCode != 0) {
      std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.describe().c_str());
      std::exit(1);
    }
    *outBytes = r.out.size();
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 500;
  bench::TempDir dir("bench-doc");
  const std::string pdf = dir.path("big.pdf");
  bench::writeFile(pdf, makePDF(pages));
  std::printf("pdf: %d pages\n", pages);
  std::size_t ours = 0, theirs = 0;
  const double a = medianSeconds(VANDU_BIN, {"doc", "extract", pdf, "--max-chars", "0"}, &ours);
  const double b = medianSeconds("pdftotext", {pdf, "-"}, &theirs);
  std::printf("vandu doc extract: %.3f s (%zu bytes of text)\n", a, ours);
  std::printf("pdftotext:         %.3f s (%zu bytes of text)\n", b, theirs);
  std::printf("ratio (vandu / pdftotext): %.2f\n", a / b);
  return 0;
}
