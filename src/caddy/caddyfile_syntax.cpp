// The Caddyfile reader; see caddyfile_syntax.hpp.
#include "caddy/caddyfile_syntax.hpp"

namespace vandu::caddy {

namespace {

// The length of the white-space character at `i` (Go's unicode.IsSpace over UTF-8), or 0.
std::size_t spaceLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (b == 0xC2 && i + 1 < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + 1]);
    return c == 0x85 || c == 0xA0 ? 2 : 0;
  }
  if (b == 0xE1 && i + 2 < s.size()) {  // U+1680
    return static_cast<unsigned char>(s[i + 1]) == 0x9A && static_cast<unsigned char>(s[i + 2]) == 0x80 ? 3 : 0;
  }
  if (b == 0xE2 && i + 2 < s.size()) {  // U+2000…U+200A, U+2028, U+2029, U+202F, U+205F
    const auto c = static_cast<unsigned char>(s[i + 1]);
    const auto d = static_cast<unsigned char>(s[i + 2]);
    if (c == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (c == 0x81 && d == 0x9F) return 3;
    return 0;
  }
  if (b == 0xE3 && i + 2 < s.size()) {  // U+3000
    return static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) == 0x80 ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::vector<CaddyToken> lexCaddyfile(std::string_view s, std::vector<std::size_t>* continuedBreaks) {
  std::vector<CaddyToken> out;
  CaddyToken tok;
  bool inTok = false, quoted = false, btQuoted = false, escaped = false, comment = false;
  bool lineBreak = true;  // an unescaped line break since the last token (the text's start counts)
  auto finish = [&](std::size_t end) {
    tok.end = end;
    tok.startsLine = lineBreak;
    lineBreak = false;
    out.push_back(std::move(tok));
    tok = CaddyToken{};
    inTok = quoted = btQuoted = false;
  };
  // A byte-order mark that opens the text is no part of it for Caddy.
  std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < s.size()) {
    const char ch = s[i];
    if (comment && ch != '\n') {
      // A comment runs to the line break, a backslash before it included.
      ++i;
      continue;
    }
    if (!escaped && !btQuoted && ch == '\\') {
      escaped = true;
      ++i;
      continue;
    }
    if (quoted || btQuoted) {
      if (quoted && escaped) {
        // Inside double quotes only a quote is escaped; the backslash stays before anything else.
        if (ch != '"') tok.text += '\\';
        escaped = false;
      } else if ((quoted && ch == '"') || (btQuoted && ch == '`')) {
        finish(i + 1);
        ++i;
        continue;
      }
      tok.text += ch;
      ++i;
      continue;
    }
    if (const std::size_t sp = spaceLength(s, i); sp > 0) {
      if (ch == '\r') {
        ++i;  // dropped, even inside a token
        continue;
      }
      if (ch == '\n') {
        if (escaped) {
          escaped = false;  // a continued line: the next one goes on this one
          comment = false;
          if (continuedBreaks) continuedBreaks->push_back(i);
        } else {
          comment = false;
          if (inTok) finish(i);
          lineBreak = true;
          ++i;
          continue;
        }
      } else {
        escaped = false;
      }
      if (inTok) finish(i);
      i += sp;
      continue;
    }
    if (ch == '#' && !inTok) {
      // A backslash before it still joins the next line to this one.
      comment = true;
      ++i;
      continue;
    }
    if (!inTok) {
      inTok = true;
      tok.begin = escaped ? i - 1 : i;
      if (ch == '"' || ch == '`') {
        // Even after a backslash: inside double quotes that backslash then stays before the
        // next character.
        (ch == '"' ? quoted : btQuoted) = true;
        tok.quote = ch;
        ++i;
        continue;
      }
    }
    if (escaped) {
      tok.text += '\\';
      escaped = false;
    }
    tok.text += ch;
    ++i;
  }
  if (inTok) finish(s.size());
  return out;
}

std::vector<int> matchingCloseBraces(const std::vector<CaddyToken>& tokens) {
  std::vector<int> close(tokens.size(), -1);
  std::vector<int> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (isOpenBrace(tokens[i])) {
      open.push_back(static_cast<int>(i));
    } else if (isCloseBrace(tokens[i]) && !open.empty()) {
      close[open.back()] = static_cast<int>(i);
      open.pop_back();
    }
  }
  return close;
}

int lastTokenOfLine(const std::vector<CaddyToken>& tokens, int first) {
  std::size_t i = static_cast<std::size_t>(first);
  while (i + 1 < tokens.size() && !tokens[i + 1].startsLine) ++i;
  return static_cast<int>(i);
}

CaddyLayout readCaddyLayout(std::string_view text) {
  CaddyLayout l;
  std::vector<std::size_t> continuedBreaks;
  l.tokens = lexCaddyfile(text, &continuedBreaks);
  const auto& t = l.tokens;

  // Each token's depth before it and the top-level block around it.
  std::vector<int> depthBefore(t.size(), 0), blockOf(t.size(), -1);
  int depth = 0, current = -1;
  std::size_t segStart = 0;  // the first token after the last top-level block (or import line)
  for (std::size_t i = 0; i < t.size(); ++i) {
    depthBefore[i] = depth;
    blockOf[i] = current;
    if (depth == 0 && !l.braceless && t[i].startsLine && t[i].text == "import" && !t[i].quote && i == segStart) {
      // A top-level import line stands between blocks; the next block's keys begin after it.
      const int last = lastTokenOfLine(t, static_cast<int>(i));
      for (int k = static_cast<int>(i) + 1; k <= last; ++k) {
        depthBefore[k] = 0;
        blockOf[k] = -1;
      }
      i = static_cast<std::size_t>(last);
      segStart = i + 1;
      continue;
    }
    if (isOpenBrace(t[i])) {
      if (depth == 0) {
        CaddyTopBlock b;
        b.open = static_cast<int>(i);
        if (l.braceless) {
          b.kind = CaddyBlockKind::Other;
        } else if (segStart == i) {
          b.kind = i == 0 ? CaddyBlockKind::Global : CaddyBlockKind::Other;
        } else {
          // The keys may go on over several lines only where a line ends with a comma; a line
          // break elsewhere means the first line was a site's address without braces. The "{"
          // itself may stand on the next line: Caddy takes the first token after the keys as
          // the block's brace when it is one.
          for (std::size_t k = segStart + 1; k < i; ++k) {
            if (t[k].startsLine && !t[k - 1].text.ends_with(",")) l.braceless = true;
          }
          for (std::size_t k = segStart; k < i; ++k) b.keys.push_back(t[k].text);
          const std::string& first = t[segStart].text;
          if (l.braceless) b.kind = CaddyBlockKind::Other;
          else if (first.starts_with("(") && first.ends_with(")")) b.kind = CaddyBlockKind::Snippet;
          else if (first.starts_with("&(")) b.kind = CaddyBlockKind::Other;
          else b.kind = CaddyBlockKind::Site;
        }
        l.blocks.push_back(std::move(b));
        current = static_cast<int>(l.blocks.size()) - 1;
        blockOf[i] = current;
      }
      ++depth;
    } else if (isCloseBrace(t[i])) {
      if (depth == 0) {
        // A "}" that closes nothing: Caddy refuses the file; nothing after it is read as a site.
        l.braceless = true;
        continue;
      }
      if (--depth == 0) {
        l.blocks[current].close = static_cast<int>(i);
        current = -1;
        segStart = i + 1;
      }
    }
  }
  if (depth == 0 && segStart < t.size()) l.braceless = true;

  // The state at each line's start.
  std::size_t lineStart = 0, next = 0, nextBreak = 0;
  bool continued = false;
  int lastDepth = 0, lastBlock = -1;
  while (true) {
    CaddyLineInfo info;
    info.continued = continued;
    while (next < t.size() && t[next].begin < lineStart) {
      ++next;
    }
    if (next > 0 && t[next - 1].end > lineStart) info.inToken = true;
    if (next > 0) {
      const std::size_t p = next - 1;
      lastDepth = depthBefore[p] + (isOpenBrace(t[p]) ? 1 : 0) - (isCloseBrace(t[p]) && depthBefore[p] > 0 ? 1 : 0);
      lastBlock = lastDepth == 0 ? -1 : (blockOf[p] >= 0 ? blockOf[p] : -1);
      if (info.inToken) {
        lastDepth = depthBefore[p];
        lastBlock = blockOf[p];
      }
    }
    info.depth = lastDepth;
    info.block = lastDepth > 0 ? lastBlock : -1;
    info.kind = info.block >= 0 ? l.blocks[info.block].kind : CaddyBlockKind::None;
    const std::size_t nl = text.find('\n', lineStart);
    const std::size_t lineEnd = nl == std::string_view::npos ? text.size() : nl;
    if (!info.inToken && next < t.size() && t[next].begin < lineEnd && t[next].startsLine) {
      info.firstToken = static_cast<int>(next);
    }
    l.lines.push_back(info);
    if (nl == std::string_view::npos) break;
    // An escaped line break joins the next line to this one.
    while (nextBreak < continuedBreaks.size() && continuedBreaks[nextBreak] < nl) ++nextBreak;
    continued = nextBreak < continuedBreaks.size() && continuedBreaks[nextBreak] == nl;
    lineStart = nl + 1;
  }
  return l;
}

bool insideSiteAt(const CaddyLayout& layout, std::size_t line) {
  if (line >= layout.lines.size()) return false;
  const CaddyLineInfo& info = layout.lines[line];
  return info.kind == CaddyBlockKind::Site && info.depth >= 1 && !info.inToken && !info.continued;
}

}  // namespace vandu::caddy
