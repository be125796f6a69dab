// The Caddyfile editor; see caddyfile_editor.hpp.
#include "caddy/caddyfile_editor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace vandu::caddy {

namespace {

// Where the line holding byte `at` begins, when only blanks or tabs stand before `at` on it.
std::size_t editorLineStart(std::string_view text, std::size_t at, std::size_t floor) {
  std::size_t b = at;
  while (b > floor && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  return b == floor || text[b - 1] == '\n' ? b : std::string::npos;
}

// One past the line break after byte `end`, when only blanks, tabs or a comment stand between;
// the text's end when it ends there. npos when anything else follows on the line.
std::size_t editorLineEnd(std::string_view text, std::size_t end) {
  std::size_t i = end;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  if (i == text.size()) return i;
  if (text[i] == '#') i = text.find('\n', i);
  if (i == std::string_view::npos) return text.size();
  return text[i] == '\n' ? i + 1 : std::string::npos;
}

// The addresses in a site's keys: each key may hold several, separated by commas.
std::vector<std::string> siteAddresses(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    std::size_t start = 0;
    while (start <= key.size()) {
      std::size_t comma = key.find(',', start);
      if (comma == std::string::npos) comma = key.size();
      std::string one(base::trimSpace(std::string_view(key).substr(start, comma - start)));
      if (!one.empty()) out.push_back(std::move(one));
      start = comma + 1;
    }
  }
  return out;
}

bool servesFront(const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) {
    return a == kFrontAddress || a == fmt::format("http://{}", kFrontAddress);
  });
}

}  // namespace

CaddyfileDoc::CaddyfileDoc(std::string text) : text_(std::move(text)) {
  bom_ = text_.starts_with("\xEF\xBB\xBF");
  layout_ = readCaddyLayout(text_);
  lineStarts_.push_back(0);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') lineStarts_.push_back(i + 1);
  }
  for (std::size_t b = 0; b < layout_.blocks.size(); ++b) {
    const CaddyTopBlock& block = layout_.blocks[b];
    if (block.kind == CaddyBlockKind::Global) global_ = static_cast<int>(b);
    if (block.kind != CaddyBlockKind::Site || layout_.braceless) continue;
    CaddySite site;
    site.block = static_cast<int>(b);
    site.addresses = siteAddresses(block.keys);
    if (block.close >= 0) site.directives = directivesBetween(block.open, block.close);
    sites_.push_back(std::move(site));
  }
}

std::vector<CaddyDirective> CaddyfileDoc::directivesBetween(int open, int close) const {
  const auto& t = layout_.tokens;
  const std::vector<int> closes = matchingCloseBraces(t);
  std::vector<CaddyDirective> out;
  int i = open + 1;
  while (i < close) {
    CaddyDirective d;
    d.first = i;
    int last = i;
    // A directive runs to the end of its logical line; a block it opens runs on to its "}", and
    // what follows that "}" on its line is still the directive's.
    while (true) {
      while (last + 1 < close && !t[last + 1].startsLine && !isOpenBrace(t[last])) ++last;
      if (!isOpenBrace(t[last])) break;
      const int c = closes[last];
      if (c < 0 || c >= close) {  // never closed inside this block: the rest is this directive's
        last = close - 1;
        break;
      }
      last = c;
      if (last + 1 < close && !t[last + 1].startsLine) {
        ++last;
        continue;
      }
      break;
    }
    if (last == i && isCloseBrace(t[i])) {  // a stray "}": nothing a writer edits
      ++i;
      continue;
    }
    d.last = last;
    d.begin = editorLineStart(text_, t[d.first].begin, bom_ ? 3 : 0);
    // Only a directive that starts a logical line of its own, after an unescaped line break, can
    // be cut or preceded by new lines.
    if (!t[d.first].startsLine) d.begin = std::string::npos;
    if (d.begin != std::string::npos && d.begin > 0) {
      std::size_t k = d.begin - 1;  // the line break before it
      if (k > 0 && text_[k - 1] == '\r') --k;
      if (k > 0 && text_[k - 1] == '\\') {
        // An escaped line break (unless the backslash ends a comment): the line goes on above.
        const std::size_t line = static_cast<std::size_t>(
            std::upper_bound(lineStarts_.begin(), lineStarts_.end(), d.begin) - lineStarts_.begin() - 1);
        if (line < layout_.lines.size() && layout_.lines[line].continued) d.begin = std::string::npos;
      }
    }
    d.end = last + 1 < static_cast<int>(t.size()) && !t[last + 1].startsLine ? std::string::npos
                                                                              : editorLineEnd(text_, t[last].end);
    out.push_back(d);
    i = last + 1;
  }
  return out;
}

std::vector<CaddyDirective> CaddyfileDoc::globalOptions() const {
  if (global_ < 0) return {};
  const CaddyTopBlock& block = layout_.blocks[global_];
  if (block.close < 0) return {};
  return directivesBetween(block.open, block.close);
}

const CaddySite* CaddyfileDoc::frontSite(std::string* why) const {
  for (const CaddySite& s : sites_) {
    if (!servesFront(s.addresses)) continue;
    if (layout_.blocks[s.block].close < 0) {
      if (why) *why = fmt::format("the site serving {} is never closed", kFrontAddress);
      return nullptr;
    }
    return &s;
  }
  if (why) {
    bool mentioned = false;
    for (const CaddyToken& t : layout_.tokens) mentioned |= t.text == kFrontAddress;
    *why = layout_.braceless && mentioned
               ? fmt::format("the site serving {} is written without braces", kFrontAddress)
               : fmt::format("no site of the Caddyfile serves {}", kFrontAddress);
  }
  return nullptr;
}

const CaddySite* CaddyfileDoc::siteHolding(int token) const {
  for (const CaddySite& s : sites_) {
    const CaddyTopBlock& b = layout_.blocks[s.block];
    if (token > b.open && (b.close < 0 || token < b.close)) return &s;
  }
  return nullptr;
}

bool CaddyfileDoc::sameTokens(const CaddyDirective& d, std::string_view form) const {
  const std::vector<CaddyToken> want = lexCaddyfile(form);
  const auto& t = layout_.tokens;
  if (static_cast<std::size_t>(d.last - d.first + 1) != want.size()) return false;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const CaddyToken& have = t[static_cast<std::size_t>(d.first) + k];
    if (have.text != want[k].text || (have.quote != 0) != (want[k].quote != 0) || have.startsLine != want[k].startsLine) {
      return false;
    }
  }
  return true;
}

std::string_view CaddyfileDoc::source(const CaddyDirective& d) const {
  const auto& t = layout_.tokens;
  return std::string_view(text_).substr(t[d.first].begin, t[d.last].end - t[d.first].begin);
}

std::string CaddyfileDoc::indentOf(const CaddyDirective& d) const {
  const std::size_t at = layout_.tokens[d.first].begin;
  std::size_t b = at;
  while (b > 0 && (text_[b - 1] == ' ' || text_[b - 1] == '\t')) --b;
  return text_.substr(b, at - b);
}

std::string CaddyfileDoc::indentUnit() const {
  for (std::size_t start : lineStarts_) {
    if (text_.compare(start, 1, "\t") == 0) return "\t";
    if (text_.compare(start, 4, "    ") == 0) return "    ";
  }
  return "\t";
}

std::vector<CaddyDirective> CaddyfileDoc::inner(const CaddyDirective& d) const {
  const auto& t = layout_.tokens;
  for (int k = d.first; k <= d.last; ++k) {
    if (isOpenBrace(t[k])) {
      const std::vector<int> closes = matchingCloseBraces(t);
      if (closes[k] < 0 || closes[k] > d.last) return {};
      return directivesBetween(k, closes[k]);
    }
  }
  return {};
}

CaddyRoutePlace frontRoutePlace(const CaddyfileDoc& doc) {
  std::string why;
  const CaddySite* site = doc.frontSite(&why);
  if (!site) throw CaddyfileNoPlace(why);
  const auto& t = doc.tokens();
  const std::string unit = doc.indentUnit();
  // "handle {": a handle without a matcher takes every request the routes before it left.
  auto catchAll = [&](const CaddyDirective& d) {
    return t[d.first].text == "handle" && !t[d.first].quote && d.last > d.first && isOpenBrace(t[d.first + 1]);
  };
  auto place = [&](const CaddyDirective& d, const char* what) {
    if (d.begin == std::string::npos) {
      throw CaddyfileNoPlace(fmt::format("the {} of the site serving {} shares its line with other text", what, kFrontAddress));
    }
    return CaddyRoutePlace{d.begin, doc.indentOf(d), unit};
  };
  for (const CaddyDirective& d : site->directives) {
    if (catchAll(d)) return place(d, "catch-all handle");
  }
  for (auto it = site->directives.rbegin(); it != site->directives.rend(); ++it) {
    if (t[it->first].text == "reverse_proxy" && !t[it->first].quote && it->begin != std::string::npos) {
      return place(*it, "reverse_proxy");
    }
  }
  // Before the site's closing brace, on a line of its own.
  const CaddyTopBlock& block = doc.layout().blocks[site->block];
  const std::size_t closeAt = t[block.close].begin;
  std::size_t b = closeAt;
  const std::string& text = doc.text();
  while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  if (b == 0 || text[b - 1] != '\n' || !t[block.close].startsLine) {
    throw CaddyfileNoPlace(
        fmt::format("the closing brace of the site serving {} shares its line with other text", kFrontAddress));
  }
  std::string indent = text.substr(b, closeAt - b) + unit;
  if (!site->directives.empty()) indent = doc.indentOf(site->directives.back());
  return {b, indent, unit};
}

std::string insertAt(const std::string& text, const CaddyRoutePlace& place, std::string_view block) {
  std::string out;
  out.reserve(text.size() + block.size());
  out.append(text, 0, place.at);
  out += block;
  out.append(text, place.at, std::string::npos);
  return out;
}

std::optional<std::string> addGlobalOption(const CaddyfileDoc& doc, std::string_view option) {
  const std::string& text = doc.text();
  const std::size_t start = doc.bom() ? 3 : 0;
  if (doc.globalBlock() < 0) {
    return text.substr(0, start) + fmt::format("{{\n    {}\n}}\n", option) + text.substr(start);
  }
  const auto& t = doc.tokens();
  const int open = doc.layout().blocks[doc.globalBlock()].open;
  if (static_cast<std::size_t>(open) + 1 < t.size() && !t[open + 1].startsLine) return std::nullopt;
  const std::size_t nl = editorLineEnd(text, t[open].end);
  if (nl == std::string::npos || nl == 0 || text[nl - 1] != '\n') return std::nullopt;
  return replaceBytes(text, nl, nl, doc.indentUnit() + std::string(option) + "\n");
}

std::string replaceBytes(const std::string& text, std::size_t begin, std::size_t end, std::string_view with) {
  std::string out;
  out.reserve(text.size() - (end - begin) + with.size());
  out.append(text, 0, begin);
  out += with;
  out.append(text, end, std::string::npos);
  return out;
}

}  // namespace vandu::caddy
