// What reading a PDF may cost: the bytes its streams decode to (checked before the reader
// starts) and the processor time of the reader's own process. The documents are made here: a
// few hundred kilobytes of Flate that inflate past the budget, behind each filter chain a reader
// decodes, and pages whose drawing alone takes seconds.
#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "docs/extract.hpp"
#include "docs/extract_internal.hpp"
#include "support/bench.hpp"

namespace vandu::docs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stream object: its dictionary entries besides /Length, and its data.
std::string pdfLimStream(const std::string& entries, const std::string& data) {
  return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// How the pages of a test document are laid out: their size, how many pages draw each content
// stream, the font /F1 (object 3), more objects (numbered from 4) and more entries of each
// page's resources.
struct PdfLimLayout {
  std::string mediaBox = "0 0 300 300";
  int pagesPerStream = 1;
  std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  std::vector<std::string> objects;
  std::string resources;
};

// A PDF of the given content streams (each written with `dict` as the stream's dictionary entries
// besides /Length), with a cross-reference table.
std::string pdfLimBuild(const std::vector<std::string>& contents, const std::string& dict = "",
                        const PdfLimLayout& layout = {}) {
  // 1 catalog, 2 page tree, 3 font, the layout's objects, then each content stream followed by
  // its pages.
  const std::size_t first = 4 + layout.objects.size();
  const std::size_t per = 1 + static_cast<std::size_t>(layout.pagesPerStream);
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    for (int p = 1; p <= layout.pagesPerStream; ++p) kids += std::to_string(first + i * per + p) + " 0 R ";
  }
  std::vector<std::string> objs;
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                 std::to_string(contents.size() * static_cast<std::size_t>(layout.pagesPerStream)) + " >>");
  objs.push_back(layout.font);
  objs.insert(objs.end(), layout.objects.begin(), layout.objects.end());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    objs.push_back(pdfLimStream(dict, contents[i]));
    for (int p = 0; p < layout.pagesPerStream; ++p) {
      objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + layout.mediaBox + "] /Contents " +
                     std::to_string(first + i * per) + " 0 R /Resources << /Font << /F1 3 0 R >> " + layout.resources +
                     " >> >>");
    }
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t o : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer << /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

// `text` repeated until `bytes` bytes, compressed as a zlib stream.
std::string pdfLimDeflate(const std::string& text, std::size_t bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += text;
  chunk.resize(1u << 20);
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  std::size_t left = bytes;
  do {
    const std::size_t take = std::min(left, chunk.size());
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  return out;
}

// `data` as one zlib stream.
std::string pdfLimZlib(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), Z_BEST_COMPRESSION),
            Z_OK);
  out.resize(n);
  return out;
}

// `text` repeated until `bytes` bytes, compressed with LZW as PDF writes it (codes growing one
// early, a clear code before the table fills, the end code last).
std::string pdfLimLZW(const std::string& text, std::size_t bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int have = 0, width = 9, next = 258;
  auto put = [&](int code) {
    acc = acc << width | static_cast<std::uint32_t>(code);
    have += width;
    while (have >= 8) {
      out += static_cast<char>(acc >> (have - 8));
      have -= 8;
    }
  };
  // The table as a child array: the code of (prefix code, next byte), or 0 when absent.
  std::vector<int> table(4097 * 256, 0);
  put(256);
  int w = -1;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto c = static_cast<unsigned char>(text[i % text.size()]);
    if (w < 0) {
      w = c;
      continue;
    }
    int& child = table[static_cast<std::size_t>(w) * 256 + c];
    if (child != 0) {
      w = child;
      continue;
    }
    put(w);
    child = next++;
    // The reader adds each entry one code later than the writer: its width follows `next`.
    width = next < 512 ? 9 : next < 1024 ? 10 : next < 2048 ? 11 : 12;
    if (next >= 4094) {
      put(256);
      std::fill(table.begin(), table.end(), 0);
      next = 258;
      width = 9;
    }
    w = c;
  }
  if (w >= 0) put(w);
  put(257);
  if (have > 0) out += static_cast<char>(acc << (8 - have));
  return out;
}

std::string pdfLimHex(const std::string& in) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + ">";
}

std::string pdfLimA85(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = 0;
    const std::size_t n = std::min<std::size_t>(4, in.size() - i);
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    char g[5];
    for (int k = 4; k >= 0; --k) {
      g[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    out.append(g, n + 1);
  }
  return out + "~>";
}

std::string pdfLimError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kPdfLimBudgetError = "exceeds " + std::to_string(kMaxPartBytes) + " bytes uncompressed";

// A page of a few hundred kilobytes whose content inflates past the budget is refused before the
// reader parses any of it, whichever chain of filters carries it and whatever /Length says.
TEST(PdfLimits, StreamsThatInflatePastTheBudgetAreRefused) {
  // White space: what a reader would parse of it costs time, not memory.
  const std::string text(64, ' ');
  const std::string bomb = pdfLimDeflate(text, static_cast<std::size_t>(kMaxPartBytes) + (1u << 20));
  ASSERT_LT(bomb.size(), 2u << 20);
  struct Case {
    std::string name, dict, data;
  };
  const std::vector<Case> cases = {
      {"flate", "/Filter /FlateDecode", bomb},
      {"abbreviated, in an array", "/Filter [/Fl]", bomb},
      {"ascii85 then flate", "/Filter [/ASCII85Decode /FlateDecode]", pdfLimA85(bomb)},
      {"hex then flate", "/Filter [/AHx /Fl] /DecodeParms [null null]", pdfLimHex(bomb)},
      {"lzw", "/Filter /LZWDecode", pdfLimLZW(text, static_cast<std::size_t>(kMaxPartBytes) + (1u << 20))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = pdfLimBuild({c.data}, c.dict);
    const auto start = std::chrono::steady_clock::now();
    const std::string err = pdfLimError([&] { Extract(pdf, "", "bomb.pdf", 0); });
    EXPECT_THAT(err, StartsWith("pdf stream at byte "));
    EXPECT_THAT(err, HasSubstr(kPdfLimBudgetError));
    // Refused by the scan, long before a reader would have parsed a quarter of a gigabyte.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }

  // A /Length that claims a few bytes does not hide the rest of the stream.
  std::string shortLength = pdfLimBuild({bomb}, "/Filter /FlateDecode");
  const std::string declared = "/Length " + std::to_string(bomb.size());
  shortLength.replace(shortLength.find(declared), declared.size(), "/Length 10" + std::string(declared.size() - 10, ' '));
  EXPECT_THAT(pdfLimError([&] { Extract(shortLength, "", "bomb.pdf", 0); }), HasSubstr(kPdfLimBudgetError));
}

// The budget holds for all streams together; a document within it reads as before.
TEST(PdfLimits, TheBudgetCountsEveryStreamTogether) {
  const std::string page = pdfLimDeflate("BT /F1 12 Tf 20 20 Td (page) Tj ET\n", 600 << 10);
  const std::string one = pdfLimBuild({page}, "/Filter /FlateDecode");
  const std::string two = pdfLimBuild({page, page}, "/Filter /FlateDecode");
  EXPECT_NO_THROW(detail::checkPDFStreams(one, 1 << 20));
  EXPECT_THAT(pdfLimError([&] { detail::checkPDFStreams(two, 1 << 20); }),
              ::testing::MatchesRegex("pdf stream at byte [0-9]+ exceeds 1048576 bytes uncompressed"));
  // Written again by another PDF writer, with its objects packed into compressed object streams,
  // an indirect /Length and a cross-reference stream: the same streams, counted the same way.
  bench::TempDir dir{"pdfqpdf"};
  bench::writeFile(dir.path("two.pdf"), two);
  auto packed = bench::runProgram("qpdf", {"--object-streams=generate", "--compress-streams=y",
                                           dir.path("two.pdf"), dir.path("packed.pdf")});
  ASSERT_TRUE(packed.exitCode == 0 || packed.exitCode == 3) << packed;
  const std::string rewritten = bench::readFile(dir.path("packed.pdf"));
  ASSERT_NE(rewritten.find("/ObjStm"), std::string::npos);
  EXPECT_NO_THROW(detail::checkPDFStreams(rewritten, 2 << 20));
  EXPECT_THAT(pdfLimError([&] { detail::checkPDFStreams(rewritten, 1 << 20); }), HasSubstr("exceeds 1048576 bytes"));

  // LZW counts what it decodes to: just within the budget, and one byte past it.
  EXPECT_NO_THROW(detail::checkPDFStreams(pdfLimBuild({pdfLimLZW("abcab", 1 << 20)}, "/Filter /LZW"), 1 << 20));
  EXPECT_THROW(detail::checkPDFStreams(pdfLimBuild({pdfLimLZW("abcab", (1 << 20) + 1)}, "/Filter /LZW"), 1 << 20), Error);

  // Filters the scan does not decode end the chain there: an image codec's data is not counted.
  EXPECT_NO_THROW(detail::checkPDFStreams(pdfLimBuild({page, page}, "/Filter /DCTDecode"), 1 << 20));

  const std::string small = pdfLimBuild({pdfLimDeflate("BT /F1 12 Tf 20 200 Td (Hello budget) Tj ET\n", 40)},
                                        "/Filter /FlateDecode");
  Result r = Extract(small, "", "", 0);
  EXPECT_THAT(r.Text, HasSubstr("Hello budget"));
  // The reader reads the LZW written here as the scan does: the text comes after a comment long
  // and varied enough for the codes to grow to twelve bits and the table to be cleared.
  std::string lzwPage = "% ";
  for (unsigned v = 1; lzwPage.size() < 40000; v = v * 1103515245u + 12345u) lzwPage += static_cast<char>('a' + (v >> 16) % 26);
  lzwPage += "\nBT /F1 12 Tf 20 200 Td (Hello lzw) Tj ET\n";
  const std::string lzwDoc = pdfLimBuild({pdfLimLZW(lzwPage, lzwPage.size())}, "/Filter /LZWDecode");
  r = Extract(lzwDoc, "", "", 0);
  EXPECT_THAT(r.Text, HasSubstr("Hello lzw"));
  const auto lzwBytes = static_cast<std::int64_t>(lzwPage.size());
  EXPECT_NO_THROW(detail::checkPDFStreams(lzwDoc, lzwBytes));
  EXPECT_THROW(detail::checkPDFStreams(lzwDoc, lzwBytes - 1), Error);
}

// Each stream is decoded to its end as the reader finds it, and no further: an ASCII85 stream of
// a thousand "z" (4,000 zero bytes) without its end marker is followed by objects whose text is
// all ASCII85, among them a stream of a million "!" (800 KiB to a decoder that runs on). The end
// is the /Length when "endstream" follows there, else the next "endstream" (the reader's own
// search, which a /Length too long sends into the next object); with a /Length by reference the
// filter runs until its data ends.
TEST(PdfLimits, EachStreamIsDecodedToItsEndOnly) {
  const std::string own(1000, 'z');
  const std::string filler = pdfLimStream("", std::string(1u << 20, '!'));
  struct Case {
    std::string name, length;
    bool runsOn;
  };
  const std::vector<Case> cases = {
      {"its length", " /Length " + std::to_string(own.size()), false},
      {"a length too short", " /Length 10", false},
      {"no length", "", false},
      {"a length too long", " /Length " + std::to_string(own.size() + 5000), true},
      {"a length by reference", " /Length 9 0 R", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfLimLayout layout;
    layout.objects = {"<< /Filter /ASCII85Decode" + c.length + " >>\nstream\n" + own + "\nendstream", filler};
    const std::string pdf = pdfLimBuild({"BT /F1 12 Tf 20 200 Td (Hello) Tj ET\n"}, "", layout);
    if (c.runsOn) {
      EXPECT_THAT(pdfLimError([&] { detail::checkPDFStreams(pdf, 64 << 10); }), HasSubstr("exceeds 65536 bytes"));
      continue;
    }
    detail::StreamScan scan;
    ASSERT_NO_THROW(scan = detail::checkPDFStreams(pdf, 64 << 10));
    EXPECT_EQ(scan.decodedBytes, 4000);
    EXPECT_LE(scan.inputBytes, static_cast<std::int64_t>(own.size()) + 1);
  }
}

// The scan's work follows the size of the file: two thousand stream headers that name ASCII85 and
// never end (white space, then the next header, all of it ASCII85 to a decoder) would each be
// decoded to the end of the file by a scan that did not stop; here all of them together read at
// most twice the file's bytes, and the page's text reads as before. A stream past all that was
// read is still decoded: a Flate stream beyond the budget there is refused.
TEST(PdfLimits, TheScanOfOverlappingStreamsIsBoundedByTheFileSize) {
  PdfLimLayout layout;
  for (int i = 0; i < 2000; ++i) {
    layout.objects.push_back("<< /Filter /ASCII85Decode >>\nstream\n" + std::string(2000, ' '));
  }
  layout.objects.push_back(pdfLimStream("", "x"));
  const std::string pdf = pdfLimBuild({"BT /F1 12 Tf 20 200 Td (Hello overlap) Tj ET\n"}, "", layout);
  ASSERT_GT(pdf.size(), 4000000u);
  detail::CappedText out(0);
  detail::PdfReadStats stats;
  detail::extractPDF(pdf, out, detail::PdfLimits{}, &stats);
  EXPECT_GT(stats.scan.inputBytes, static_cast<std::int64_t>(pdf.size()) / 2);
  EXPECT_LE(stats.scan.inputBytes, 2 * static_cast<std::int64_t>(pdf.size()));
  EXPECT_THAT(out.finish().first, HasSubstr("Hello overlap"));

  layout.objects.push_back(pdfLimStream("/Filter /FlateDecode", pdfLimDeflate(std::string(64, ' '), 2u << 20)));
  const std::string bombAfter = pdfLimBuild({"BT /F1 12 Tf 20 200 Td (Hello overlap) Tj ET\n"}, "", layout);
  EXPECT_THAT(pdfLimError([&] { detail::checkPDFStreams(bombAfter, 1 << 20); }), HasSubstr("exceeds 1048576 bytes"));
}

// Images are left out of the scan: the text reader never decodes them. A page that draws a Flate
// image of 2 MiB reads within a budget of 1 MiB; the same data in a stream that is not an image
// (or whose image subtype is not the dictionary's one /Subtype) is refused.
TEST(PdfLimits, ImagesAreLeftOutOfTheBudget) {
  const std::string pixels = pdfLimDeflate(std::string("\x10\x80\xf0", 3), 2u << 20);
  const std::string draw = "q 100 0 0 50 10 10 cm /Im1 Do Q BT /F1 12 Tf 20 200 Td (Hello image) Tj ET\n";
  const std::string image = "/Type /XObject /Subtype /Image /Width 1024 /Height 682 /ColorSpace /DeviceRGB "
                            "/BitsPerComponent 8 /Filter /FlateDecode";
  struct Case {
    std::string name, dict;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"an image", image, false},
      {"a form", "/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Filter /FlateDecode", true},
      {"two subtypes", "/Subtype /Image /Subtype /Form /Filter /FlateDecode", true},
      {"two subtypes, the image last", "/Subtype /Form /Subtype /Image /Filter /FlateDecode", true},
      {"an image subtype in a nested dictionary", "/DecodeParms << /Subtype /Image >> /Filter /FlateDecode", true},
      {"an image subtype in an array", "/Names [/Subtype /Image] /Filter /FlateDecode", true},
  };
  detail::PdfLimits limits;
  limits.maxStreamBytes = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfLimLayout layout;
    layout.objects = {pdfLimStream(c.dict, pixels)};
    layout.resources = "/XObject << /Im1 4 0 R >>";
    const std::string pdf = pdfLimBuild({draw}, "", layout);
    detail::CappedText out(0);
    const std::string err = pdfLimError([&] { detail::extractPDF(pdf, out, limits); });
    if (c.counted) {
      EXPECT_THAT(err, HasSubstr("exceeds 1048576 bytes uncompressed"));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_THAT(out.finish().first, HasSubstr("Hello image"));
    }
  }
}

// A file is scanned through small windows of its own, not through a mapping: whatever the size
// of the windows (down to a few bytes, so that every keyword, dictionary and filter input is cut
// somewhere), the scan of a file counts and refuses exactly as the scan of the same bytes in
// memory. A file shorter than the size it was opened with reads as zeros past its end.
TEST(PdfLimits, AFileIsScannedAsItsBytesAre) {
  const std::string page = "BT /F1 12 Tf 20 200 Td (Hello windows) Tj ET\n";
  const std::string bomb = pdfLimDeflate(std::string(64, ' '), 3u << 20);
  PdfLimLayout overlapping;
  for (int i = 0; i < 300; ++i) {
    overlapping.objects.push_back("<< /Filter /ASCII85Decode >>\nstream\n" + std::string(500, ' '));
  }
  PdfLimLayout lengths;
  lengths.objects = {"<< /Filter /ASCII85Decode /Length 9 0 R >>\nstream\n" + std::string(300, 'z') + "\nendstream",
                     "<< /Filter /ASCIIHexDecode /Length 5000 >>\nstream\n41 42 43>\nendstream",
                     "<< /Filter /RunLengthDecode >>\r\nstream\r\n\x02" "abc\xfd" "x\x80\nendstream",
                     "<< /Filter /LZWDecode /EarlyChange 0 >>\nstream\n" + pdfLimLZW("abcab", 5000) + "\nendstream",
                     "<< /Type /XObject /Subtype /Image /Filter /FlateDecode >>\nstream\n" + bomb + "\nendstream",
                     "% a comment with stream and obj in it\n<< /Length 3 >> stream"};
  // A stream's dictionary is found after the last "obj" before it: each of these reads only when
  // the inner "obj" is found, wherever a window happens to cut it.
  for (int pad = 0; pad < 24; ++pad) {
    lengths.objects.push_back("<< 7 0 obj" + std::string(pad, ' ') + "<< /Filter /AHx >>\nstream\n41>\nendstream");
  }
  // An ASCIIHex stream of 300 digits, then one that the file's end cuts after a digit: a window
  // that read the first holds digits where the file has no bytes.
  const std::string hex = pdfLimHex(std::string(150, 'h'));
  const std::string cutShort = "%PDF-1.4\n1 0 obj\n<< /Filter /AHx >>\nstream\n" + hex +
                               "\nendstream\nendobj\n2 0 obj\n<< /Filter /AHx >>\nstream\n" + hex.substr(0, 151);
  struct Case {
    std::string name, pdf;
    std::int64_t budget;
  };
  const std::vector<Case> cases = {
      {"a bomb", pdfLimBuild({bomb}, "/Filter /FlateDecode"), 1 << 20},
      {"a bomb behind ASCII85", pdfLimBuild({pdfLimA85(bomb)}, "/Filter [/A85 /Fl]"), 1 << 20},
      {"within the budget", pdfLimBuild({bomb}, "/Filter /FlateDecode"), 4 << 20},
      {"overlapping streams", pdfLimBuild({page}, "", overlapping), 1 << 20},
      {"lengths and filters", pdfLimBuild({page, pdfLimHex(page)}, "/Filter /AHx", lengths), 1 << 20},
      {"not a pdf", std::string(70000, 's') + "stream\nendstream obj", 1 << 20},
      {"a stream cut short", cutShort, 1 << 20},
  };
  auto outcome = [](auto scan) {
    try {
      const detail::StreamScan r = scan();
      return std::to_string(r.inputBytes) + " read, " + std::to_string(r.decodedBytes) + " decoded";
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::UniqueFd fd(::memfd_create("scan", MFD_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(base::writeAll(fd.get(), c.pdf), 0);
    const std::string inMemory = outcome([&] { return detail::checkPDFStreams(c.pdf, c.budget); });
    for (std::size_t window : {std::size_t{16}, std::size_t{1000}, detail::kPdfScanWindowBytes}) {
      SCOPED_TRACE(window);
      EXPECT_EQ(outcome([&] { return detail::checkPDFStreams(fd.get(), c.pdf.size(), c.budget, window); }), inMemory);
    }
    // Read as if it had been 5,000 bytes longer when it was opened.
    const std::string padded = c.pdf + std::string(5000, '\0');
    EXPECT_EQ(outcome([&] { return detail::checkPDFStreams(fd.get(), padded.size(), c.budget, 100); }),
              outcome([&] { return detail::checkPDFStreams(padded, c.budget); }));
  }
}

// The reader hands its text over in pieces of many pages, not page by page: 2,000 pages of about
// a hundred bytes each come in a few pieces, whole, with or without a character limit that the
// text does not reach.
TEST(PdfLimits, TheReaderHandsTextOverInPiecesOfManyPages) {
  std::vector<std::string> pages;
  for (int i = 1; i <= 2000; ++i) {
    pages.push_back("BT /F1 8 Tf 10 200 Td (Page " + std::to_string(i) +
                    " holds one line of text that the reader hands over) Tj ET\n");
  }
  const std::string pdf = pdfLimBuild(pages);
  for (const int maxChars : {0, 10000000}) {
    SCOPED_TRACE(maxChars);
    detail::CappedText out(maxChars);
    detail::PdfReadStats stats;
    detail::extractPDF(pdf, out, detail::PdfLimits{}, &stats);
    const std::string text = out.finish().first;
    EXPECT_THAT(text, HasSubstr("Page 1 holds"));
    EXPECT_THAT(text, ::testing::EndsWith("Page 2000 holds one line of text that the reader hands over"));
    EXPECT_GE(stats.pieces, 1u);
    EXPECT_LE(stats.pieces, 10u);
  }
}

// Pages whose drawing no machine finishes: a thousand pages that each draw one shared content
// stream of twenty inline images of 40000 x 40000 samples, which the reader skips sample by
// sample (seconds per image here), stand for days of processor time in a file of a few hundred
// kilobytes. The extraction ends at the processor-time limit of the reader's process with an
// error, long before the wall-clock limit (which gives the same words); text that fills the
// character limit first ends the reader early instead.
TEST(PdfLimits, TheReaderStopsAtItsProcessorTimeLimit) {
  const std::string hello = "BT /F1 12 Tf 20 200 Td (Hello) Tj ET\n";
  std::string images = hello;
  for (int i = 0; i < 20; ++i) images += "BI /W 40000 /H 40000 /CS /G /BPC 8 ID x EI\n";
  PdfLimLayout shared;
  shared.pagesPerStream = 1000;
  const std::string endless = pdfLimBuild({images}, "", shared);
  ASSERT_LT(endless.size(), 512u << 10);
  detail::PdfLimits limits;
  limits.cpu = std::chrono::seconds(1);
  limits.wall = std::chrono::ceil<std::chrono::seconds>(bench::scaled(std::chrono::seconds(60)));
  detail::CappedText out(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pdfLimError([&] { detail::extractPDF(endless, out, limits); }),
            "pdf text extraction exceeds 1 seconds of processing time");
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.wall);

  // The first page's text fills a limit of three characters: the slow pages are never drawn.
  detail::CappedText cut(3);
  detail::extractPDF(pdfLimBuild({hello, images}), cut, limits);
  auto [text, truncated] = cut.finish();
  EXPECT_EQ(text, "Hel");
  EXPECT_TRUE(truncated);
}

// A reader that reaches its memory limit ends with that limit's error, whether the allocation that
// failed throws (a string of the page longer than the limit) or makes poppler abort (a CID font
// whose map of glyphs, 64 MiB of zeros, poppler reads whole into memory). Without the limit both
// documents read, in about a second and a few hundred megabytes.
TEST(PdfLimits, TheReaderStopsAtItsMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer the reader runs without a memory limit (its shadow memory needs terabytes "
                  "of address space)";
#endif
  const std::string longString = "BT /F1 12 Tf 20 200 Td (" + std::string(64u << 20, 'a') + ") Tj ET\n";
  PdfLimLayout cidFont;
  cidFont.font = "<< /Type /Font /Subtype /Type0 /BaseFont /Big /Encoding /Identity-H /DescendantFonts [4 0 R] >>";
  cidFont.objects = {"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Big /CIDSystemInfo << /Registry (Adobe) "
                     "/Ordering (Identity) /Supplement 0 >> /CIDToGIDMap 5 0 R >>",
                     pdfLimStream("/Filter /FlateDecode", pdfLimZlib(std::string(64u << 20, '\0')))};
  struct Case {
    std::string name, pdf;
  };
  const std::vector<Case> cases = {
      {"a long string", pdfLimBuild({pdfLimZlib(longString)}, "/Filter /FlateDecode")},
      {"a large glyph map", pdfLimBuild({"BT /F1 12 Tf 20 200 Td <00410042> Tj ET\n"}, "", cidFont)},
  };
  detail::PdfLimits limits;
  limits.memoryBytes = 32u << 20;
  limits.wall = std::chrono::ceil<std::chrono::seconds>(bench::scaled(std::chrono::seconds(120)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::CappedText out(0);
    EXPECT_EQ(pdfLimError([&] { detail::extractPDF(c.pdf, out, limits); }),
              "pdf text extraction exceeds 33554432 bytes of memory");
  }
}

// A document the reader cannot open, or one it opens only with a password, fails as before,
// now from the reader's own process.
TEST(PdfLimits, ReaderFailuresKeepTheirErrors) {
  EXPECT_THAT(pdfLimError([] { Extract("%PDF-1.4 and nothing else", "", "", 0); }), StartsWith("not a valid pdf: "));
}

}  // namespace
}  // namespace vandu::docs
