// Reading a Caddyfile the way Caddy reads it: its tokens (blanks, line breaks, double-quoted and
// backquoted text, backslash escapes, comments, continued lines) and, from them, its blocks (the
// global options block, snippets, sites, a site written without braces). The Caddyfile edits use
// it to find what a text means rather than counting characters: a "{" inside quotes or a comment
// opens nothing, and a line inside a quoted text is no line to insert before.
//
// Written here because no Debian package reads Caddyfiles; it follows the lexer of the Caddy that
// the instances run (Debian's 2.6), where a token whose text is exactly "{" or "}" is a brace even
// when quoted. Linear in the text's size, no recursion, whatever the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vandu::caddy {

struct CaddyToken {
  std::size_t begin = 0;    // the token's first byte in the text (its opening quote, if any)
  std::size_t end = 0;      // one past its last byte (its closing quote, if any)
  std::string text;         // its value as Caddy reads it
  char quote = 0;           // '"' or '`' for a quoted token
  bool startsLine = false;  // the first token of a logical line (a continued line is no new line)
};

// The tokens of the text, in order; `continuedBreaks`, when given, receives the offsets of the
// escaped line breaks (a backslash before them), which join two lines into one.
std::vector<CaddyToken> lexCaddyfile(std::string_view text, std::vector<std::size_t>* continuedBreaks = nullptr);

// A token Caddy takes as a block's opening or closing brace.
inline bool isOpenBrace(const CaddyToken& t) { return t.text == "{"; }
inline bool isCloseBrace(const CaddyToken& t) { return t.text == "}"; }

enum class CaddyBlockKind {
  None,     // outside every top-level block
  Global,   // the global options block ("{" first in the file)
  Snippet,  // "(name) {"
  Site,     // "<addresses> {" (the "{" may also open the next line)
  Other,    // anything else: a keyless block after the first, a named route, a block of a site
            // written without braces, an unbalanced "}"
};

struct CaddyTopBlock {
  CaddyBlockKind kind = CaddyBlockKind::None;
  std::vector<std::string> keys;  // the addresses of a site, the name of a snippet
  int open = -1;                  // token index of its "{"
  int close = -1;                 // token index of its "}" (-1: never closed)
};

// What holds the start of one line (lines as base::splitLines cuts them, at line feeds).
struct CaddyLineInfo {
  int depth = 0;                               // blocks open at the line's start
  int block = -1;                              // the top-level block around it (index into blocks)
  CaddyBlockKind kind = CaddyBlockKind::None;  // that block's kind
  bool inToken = false;    // the line starts inside a quoted text
  bool continued = false;  // the line break before it was escaped: it goes on the line above
  int firstToken = -1;     // the first token that begins on the line, when it starts a logical line
};

struct CaddyLayout {
  std::vector<CaddyToken> tokens;
  std::vector<CaddyTopBlock> blocks;
  std::vector<CaddyLineInfo> lines;
  bool braceless = false;  // a site written without braces (its directives at the top level)
};

CaddyLayout readCaddyLayout(std::string_view text);

// Whether a new line put before line `i` lands directly in a site's block (at any depth inside
// it), starting a line of its own.
bool insideSiteAt(const CaddyLayout& layout, std::size_t line);

// For each token that opens a block, the index of the token that closes it (-1: never closed);
// -1 for every other token.
std::vector<int> matchingCloseBraces(const std::vector<CaddyToken>& tokens);

// The tokens of the logical line that starts with token `first` (indices first … last).
int lastTokenOfLine(const std::vector<CaddyToken>& tokens, int first);

}  // namespace vandu::caddy
