// The Caddyfile editor; see caddyfile_editor.hpp.
#include "caddy/caddyfile_editor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "caddy/caddy_reach.hpp"
#include "caddy/custom_domain_caddy.hpp"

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

// A site as its owner wrote it: its addresses (joined) and the line of the first.
std::string siteAsWritten(const std::vector<std::string>& addresses, int line) {
  std::string names;
  for (const std::string& a : addresses) names += (names.empty() ? "" : ", ") + a;
  return fmt::format("the site \"{}\" (line {})", names, line);
}

// The line of the text on which token `token` stands (from 1).
int lineOf(const CaddyfileDoc& doc, int token) { return doc.lineOfByte(doc.tokens()[token].begin); }

bool servesFront(const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) { return servesFrontPort(a); });
}

// An upstream of the dashboard server on this machine.
bool dashboardUpstream(std::string_view u) {
  if (u.starts_with("http://")) u.remove_prefix(7);
  return u == "127.0.0.1:3081" || u == "localhost:3081" || u == "[::1]:3081";
}

// Whether Caddy sends a site with this address requests for `path`: one without a path takes
// every path; one with a path only the paths its pattern matches ("/x" exactly, "/x*" and below).
bool addressTakesPath(std::string_view a, std::string_view path) {
  const std::size_t at = addressPathStart(a);
  if (at == std::string_view::npos) return true;
  const std::string pattern = base::toLower(a.substr(at));
  const std::string p = base::toLower(path);
  if (pattern.ends_with("*")) return p.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == p;
}

// The paths of the gateway route the base layout writes ("handle_path /gateway {").
bool gatewayPath(std::string_view p) { return p == "/gateway" || p == "/gateway*" || p == "/gateway/*"; }

}  // namespace

std::size_t addressPathStart(std::string_view a) {
  const std::size_t scheme = a.find("://");
  return a.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
}

bool servesFrontPort(std::string_view a) {
  if (const std::size_t scheme = a.find("://"); scheme != std::string_view::npos) a.remove_prefix(scheme + 3);
  a = a.substr(0, a.find('/'));
  std::size_t colon = std::string_view::npos;
  if (a.starts_with("[")) {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = a.rfind(':');
  }
  return colon != std::string_view::npos && a.substr(colon) == kFrontAddress;
}

CaddyfileDoc::CaddyfileDoc(std::string text, const CaddyFront* front) : text_(std::move(text)), front_(front) {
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

int CaddyfileDoc::lineOfByte(std::size_t at) const {
  return static_cast<int>(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), at) - lineStarts_.begin());
}

std::vector<CaddyDirective> CaddyfileDoc::globalOptions() const {
  if (global_ < 0) return {};
  const CaddyTopBlock& block = layout_.blocks[global_];
  if (block.close < 0) return {};
  return directivesBetween(block.open, block.close);
}

int firstKeyToken(const CaddyfileDoc& doc, const CaddySite& site) {
  const CaddyTopBlock& b = doc.layout().blocks[site.block];
  return b.open - static_cast<int>(b.keys.size());
}

std::string writtenSite(const CaddyfileDoc& doc, const CaddySite& site) {
  return siteAsWritten(site.addresses, lineOf(doc, std::max(firstKeyToken(doc, site), 0)));
}

std::string writtenDirective(const CaddyfileDoc& doc, const CaddyDirective& d) {
  const auto& t = doc.tokens();
  std::string words;
  for (int k = d.first; k <= d.last && (k == d.first || !t[k].startsLine); ++k) {
    words += (words.empty() ? "" : " ") + t[k].text;
    if (isOpenBrace(t[k])) break;
  }
  return fmt::format("\"{}\" (line {})", words, lineOf(doc, d.first));
}

const CaddySite* CaddyfileDoc::frontSite(std::string* why, std::string* remedy, std::string_view path) const {
  const auto& t = layout_.tokens;
  const auto noPlace = [&](std::string reason, std::string change) -> const CaddySite* {
    if (why) *why = std::move(reason);
    if (remedy) *remedy = std::move(change);
    return nullptr;
  };
  if (layout_.braceless) {
    // Caddy reads the first line after the global options, the snippets and the imports as the
    // one site's addresses: the site is named by them, never by a snippet or an import.
    int first = global_ < 0 ? 0 : layout_.blocks[global_].close < 0 ? -1 : layout_.blocks[global_].close + 1;
    const std::vector<int> closes = matchingCloseBraces(t);
    while (first >= 0 && first < static_cast<int>(t.size())) {
      const std::string& w = t[first].text;
      if (!t[first].quote && w.size() > 2 && w.front() == '(' && w.back() == ')' && first + 1 < static_cast<int>(t.size()) &&
          isOpenBrace(t[first + 1])) {
        first = closes[first + 1] < 0 ? -1 : closes[first + 1] + 1;  // a snippet
      } else if (!t[first].quote && w == "import" && t[first].startsLine) {
        first = lastTokenOfLine(t, first) + 1;  // an import of the top level
      } else {
        break;
      }
    }
    std::vector<std::string> keys;
    for (int k = first; k >= 0 && k < static_cast<int>(t.size()); ++k) {
      // The addresses go on over the next line only after a comma.
      if (isOpenBrace(t[k]) || isCloseBrace(t[k])) break;
      if (k > first && t[k].startsLine && !t[k - 1].text.ends_with(",")) break;
      keys.push_back(t[k].text);
    }
    const std::string label =
        keys.empty() ? std::string("the Caddyfile's site") : siteAsWritten(siteAddresses(keys), lineOf(*this, first));
    return noPlace(label + " is written without braces",
                   fmt::format("write {} with braces: its address, then \"{{\", its directives and \"}}\" on a line of "
                               "its own",
                               label));
  }
  // A custom domain's site (after its marker comment line) is the domain's, never the front.
  const auto customDomainSite = [&](const CaddySite& s) {
    const CaddyTopBlock& b = layout_.blocks[s.block];
    const int firstKey = b.open - static_cast<int>(b.keys.size());
    const std::size_t from = firstKey > 0 ? t[firstKey - 1].end : 0;
    const std::string_view before = std::string_view(text_).substr(from, t[firstKey].begin - from);
    return base::contains(before, fmt::format("\n{}", kCustomDomainMarker)) || before.starts_with(kCustomDomainMarker);
  };
  const auto relaysToInstance = [&](const CaddySite& s) {
    const CaddyTopBlock& b = layout_.blocks[s.block];
    const int end = b.close < 0 ? static_cast<int>(t.size()) : b.close;
    for (int k = b.open + 1; k < end; ++k) {
      if (t[k].quote || !t[k].startsLine) continue;
      if (t[k].text == "reverse_proxy") {
        for (int j = k + 1; j <= lastTokenOfLine(t, k) && j < end; ++j) {
          if (dashboardUpstream(t[j].text)) return true;
        }
      }
      if ((t[k].text == "handle_path" || t[k].text == "handle") && k + 1 < end && !t[k + 1].startsLine &&
          gatewayPath(t[k + 1].text)) {
        return true;
      }
    }
    return false;
  };
  const CaddySite* chosen = nullptr;
  // Caddy's own reading, where it is known, decides.
  const CaddyFront::Pick* pick = front_ ? front_->pick(path) : nullptr;
  if (pick) {
    if (pick->site < 0 || pick->site >= static_cast<int>(sites_.size())) return noPlace(pick->why, pick->remedy);
    chosen = &sites_[pick->site];
  }
  for (const CaddySite& s : sites_) {
    if (chosen) break;
    if (servesFront(s.addresses)) {
      chosen = &s;
      break;
    }
  }
  for (const CaddySite& s : sites_) {
    if (chosen) break;
    if (!customDomainSite(s) && relaysToInstance(s)) chosen = &s;
  }
  for (auto it = sites_.rbegin(); !chosen && it != sites_.rend(); ++it) {
    if (!customDomainSite(*it)) chosen = &*it;
  }
  if (!chosen) {
    return noPlace(fmt::format("no site of the Caddyfile serves {}", kFrontAddress),
                   fmt::format("add a site for the front: \"{} {{\", its directives and \"}}\"", kFrontAddress));
  }
  if (layout_.blocks[chosen->block].close < 0) {
    const std::string label = writtenSite(*this, *chosen);
    return noPlace(label + " is never closed", fmt::format("close {} with \"}}\" on a line of its own", label));
  }
  // Caddy sends a site whose addresses all have a path only the requests for those paths: a route
  // under another path there is never reached.
  if (!pick && std::none_of(chosen->addresses.begin(), chosen->addresses.end(),
                            [&](const std::string& a) { return addressTakesPath(a, path); })) {
    const std::string& a = chosen->addresses.front();
    const std::size_t at = addressPathStart(a);
    const std::string site = siteAsWritten({a}, lineOf(*this, std::max(firstKeyToken(*this, *chosen), 0)));
    return noPlace(fmt::format("{} has the path \"{}\" in its address, so Caddy sends it only the requests for that "
                               "path, and a route for {} there would not be reached",
                               site, a.substr(at), path),
                   fmt::format("write the address \"{}\" of {} without its path, as \"{}\", or add a site for the "
                               "front: \"{} {{\", its directives and \"}}\"",
                               a, site, a.substr(0, at), kFrontAddress));
  }
  return chosen;
}

int CaddyfileDoc::frontBlock(std::string_view path) const {
  const CaddyFront::Pick* pick = front_ ? front_->pick(path) : nullptr;
  return pick && pick->site >= 0 && pick->site < static_cast<int>(sites_.size()) ? pick->block : -1;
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

CaddyRoutePlace frontRoutePlace(const CaddyfileDoc& doc, std::string_view path) {
  std::string why, remedy;
  const CaddySite* site = doc.frontSite(&why, &remedy, path);
  if (!site) throw CaddyfileNoPlace(why, remedy);
  const auto& t = doc.tokens();
  const std::string unit = doc.indentUnit();
  const std::string label = writtenSite(doc, *site);
  // "handle {": a handle without a matcher takes every request the routes before it left.
  auto catchAll = [&](const CaddyDirective& d) {
    return t[d.first].text == "handle" && !t[d.first].quote && d.last > d.first && isOpenBrace(t[d.first + 1]);
  };
  auto place = [&](const CaddyDirective& d, const char* what) {
    if (d.begin == std::string::npos) {
      throw CaddyfileNoPlace(fmt::format("the {} of {} shares its line with other text", what, label),
                             fmt::format("put the {} of {} on a line of its own", what, label));
    }
    return CaddyRoutePlace{d.begin, doc.indentOf(d), unit};
  };
  // An owner's block that Caddy sends the route's request into, ahead of the usual place, takes it
  // first: the route goes right before it.
  const int taken = doc.frontBlock(path);
  const CaddyDirective* taking =
      taken >= 0 && taken < static_cast<int>(site->directives.size()) && !catchAll(site->directives[taken])
          ? &site->directives[taken]
          : nullptr;
  const auto ahead = [&](const CaddyRoutePlace& usual) {
    if (!taking || t[taking->first].begin >= usual.at) return usual;
    return place(*taking, (t[taking->first].text + " block").c_str());
  };
  for (const CaddyDirective& d : site->directives) {
    if (catchAll(d)) return ahead(place(d, "catch-all handle"));
  }
  for (auto it = site->directives.rbegin(); it != site->directives.rend(); ++it) {
    if (t[it->first].text == "reverse_proxy" && !t[it->first].quote && it->begin != std::string::npos) {
      return ahead(place(*it, "reverse_proxy"));
    }
  }
  // Before the site's closing brace, on a line of its own.
  const CaddyTopBlock& block = doc.layout().blocks[site->block];
  const std::size_t closeAt = t[block.close].begin;
  std::size_t b = closeAt;
  const std::string& text = doc.text();
  while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  if (b == 0 || text[b - 1] != '\n' || !t[block.close].startsLine) {
    throw CaddyfileNoPlace(fmt::format("the closing brace of {} shares its line with other text", label),
                           fmt::format("put the closing brace of {} on a line of its own", label));
  }
  std::string indent = text.substr(b, closeAt - b) + unit;
  if (!site->directives.empty()) indent = doc.indentOf(site->directives.back());
  return ahead({b, indent, unit});
}

std::string_view lineBreakOf(std::string_view text) {
  const std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string inLineBreaksOf(std::string_view text, std::string_view lines) {
  if (lineBreakOf(text) == "\n") return std::string(lines);
  std::string out;
  out.reserve(lines.size() + lines.size() / 16);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\n' && (i == 0 || lines[i - 1] != '\r')) out += '\r';
    out += lines[i];
  }
  return out;
}

std::string insertAt(const std::string& text, const CaddyRoutePlace& place, std::string_view block) {
  const std::string lines = inLineBreaksOf(text, block);
  std::string out;
  out.reserve(text.size() + lines.size());
  out.append(text, 0, place.at);
  out += lines;
  out.append(text, place.at, std::string::npos);
  return out;
}

std::optional<std::string> addGlobalOption(const CaddyfileDoc& doc, std::string_view option) {
  const std::string& text = doc.text();
  const std::size_t start = doc.bom() ? 3 : 0;
  if (doc.globalBlock() < 0) {
    return text.substr(0, start) + inLineBreaksOf(text, fmt::format("{{\n    {}\n}}\n", option)) + text.substr(start);
  }
  const auto& t = doc.tokens();
  const int open = doc.layout().blocks[doc.globalBlock()].open;
  if (static_cast<std::size_t>(open) + 1 < t.size() && !t[open + 1].startsLine) return std::nullopt;
  const std::size_t nl = editorLineEnd(text, t[open].end);
  if (nl == std::string::npos || nl == 0 || text[nl - 1] != '\n') return std::nullopt;
  return replaceBytes(text, nl, nl, doc.indentUnit() + std::string(option) + "\n");
}

std::string replaceBytes(const std::string& text, std::size_t begin, std::size_t end, std::string_view with) {
  const std::string lines = inLineBreaksOf(text, with);
  std::string out;
  out.reserve(text.size() - (end - begin) + lines.size());
  out.append(text, 0, begin);
  out += lines;
  out.append(text, end, std::string::npos);
  return out;
}

}  // namespace vandu::caddy
