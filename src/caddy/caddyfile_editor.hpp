// The one editor of Caddyfiles: every writer of the instance's Caddyfile (the repairs, the update
// heal, app routes and their gates, the web-chat route, the dashboard route's trusted proxies, the
// custom-domain sites) reads the file through it and changes it only at places Caddy reads as
// that writer means: a new route goes at the top level of the site that serves the instance's
// front (frontSite: the site on port 3080, else the one that relays to the dashboard or the
// gateway, else the file's last site), before that site's own catch-all "handle {"; an option
// goes into the global options block; a block is found and replaced only when its tokens are a
// form vandu itself writes. Where no such place exists, the edit throws CaddyfileNoPlace saying
// why and what the owner can change, and the writer changes nothing.
//
// The reading is that of caddyfile_syntax (tokens, quotes, escapes, comments, continued lines, a
// leading byte-order mark), grouped into the global options block, snippets and sites, each site
// with its top-level directives. Edits are made by whole lines, so every byte of the owner's
// text outside the edit stays as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "caddy/caddyfile_syntax.hpp"

namespace vandu::caddy {

struct CaddyFront;

// The instance's front: the site Caddy serves on this port ("port 3080" in any address form).
inline constexpr std::string_view kFrontAddress = ":3080";

// An edit that has no safe place in the file; what() says why, remedy() what the owner can change
// in the file so that there is one. The text was not changed.
class CaddyfileNoPlace : public Error {
 public:
  explicit CaddyfileNoPlace(const std::string& why, std::string remedy = "")
      : Error(why), remedy_(std::move(remedy)) {}
  const std::string& remedy() const { return remedy_; }

 private:
  std::string remedy_;
};

// Whether Caddy serves a site address on the front's port: ":3080", "localhost:3080",
// "127.0.0.1:3080", "[::1]:3080", "http://host:3080", with or without a path.
bool servesFrontPort(std::string_view address);

// Where a site address's path begins ("http://localhost/" → 16), or npos for one without a path.
std::size_t addressPathStart(std::string_view address);

// One directive directly inside a block (a site's, or the global options'): its tokens and, when
// it stands on lines of its own, the bytes of those lines.
struct CaddyDirective {
  int first = -1;  // its first token
  int last = -1;   // its last token: the "}" that closes its block, when it opens one
  // From the start of its first line through the line break after its last token; npos when
  // other text shares its first line or its last line (it cannot be cut as lines then).
  std::size_t begin = std::string::npos;
  std::size_t end = std::string::npos;
  bool wholeLines() const { return begin != std::string::npos && end != std::string::npos; }
};

struct CaddySite {
  int block = -1;                        // index into the layout's blocks
  std::vector<std::string> addresses;    // its addresses, commas taken away
  std::vector<CaddyDirective> directives;  // its top-level directives, in file order
};

// A Caddyfile read as Caddy reads it.
class CaddyfileDoc {
 public:
  // With `front` (readCaddyFront of this text), the front is the site Caddy sends the front's
  // requests to; it must outlive the doc.
  explicit CaddyfileDoc(std::string text, const CaddyFront* front = nullptr);

  const std::string& text() const { return text_; }
  const CaddyLayout& layout() const { return layout_; }
  const std::vector<CaddyToken>& tokens() const { return layout_.tokens; }
  // The text begins with a byte-order mark (which Caddy ignores there, and which stays first).
  bool bom() const { return bom_; }
  // The global options block (index into the layout's blocks), or -1.
  int globalBlock() const { return global_; }
  const std::vector<CaddySite>& sites() const { return sites_; }
  // The directives directly inside the global options block, in file order (none without a
  // closed global block).
  std::vector<CaddyDirective> globalOptions() const;

  // The site that serves the instance's front, where new routes go. Where Caddy's reading is
  // known (the doc's CaddyFront), the site that requests for http://127.0.0.1:3080<path> and
  // http://localhost:3080<path> both reach, or none with Caddy's reason. Otherwise by the text:
  // the first site Caddy serves on port 3080 (any address form); without one, the first site
  // that relays to the dashboard (a reverse_proxy to 127.0.0.1:3081 or localhost:3081, at any
  // depth) or routes "/gateway"; else the file's last site. A custom-domain site (after its
  // marker comment) is never chosen in its stead. Null,
  // with the reason in `why` and what to change in `remedy`, when that site is written without
  // braces or never closed, when the file has no site, or (by the text) when every address of
  // that site has a path that does not take `path` (Caddy sends it only the requests for its path).
  const CaddySite* frontSite(std::string* why = nullptr, std::string* remedy = nullptr,
                             std::string_view path = "/") const;
  // Where Caddy's reading is known: the first top-level handle or handle_path block of the front
  // site that either of those requests goes into (index into its directives), or -1.
  int frontBlock(std::string_view path = "/") const;
  // The line (from 1) that holds byte `at` of the text.
  int lineOfByte(std::size_t at) const;
  // The site whose top-level directives hold token `token`, or null.
  const CaddySite* siteHolding(int token) const;

  // Whether the directive's tokens are exactly those of `form` (a text as vandu writes it): the
  // same words, quoted alike, on the same lines; indentation and comments aside.
  bool sameTokens(const CaddyDirective& d, std::string_view form) const;
  // The directive's text from its first token through its last.
  std::string_view source(const CaddyDirective& d) const;
  // The blanks before the directive's first token on its line.
  std::string indentOf(const CaddyDirective& d) const;
  // The file's indentation unit: a tab or four blanks, whichever starts a line first (a tab).
  std::string indentUnit() const;
  // The directives directly inside the block that directive `d` opens (none when it opens none).
  std::vector<CaddyDirective> inner(const CaddyDirective& d) const;

 private:
  std::vector<CaddyDirective> directivesBetween(int open, int close) const;

  std::string text_;
  const CaddyFront* front_ = nullptr;
  bool bom_ = false;
  CaddyLayout layout_;
  int global_ = -1;
  std::vector<CaddySite> sites_;
  std::vector<std::size_t> lineStarts_;
};

// Where a new top-level route of the front site goes: the start of a line, and the indentation
// of the site's directives.
struct CaddyRoutePlace {
  std::size_t at = 0;
  std::string indent;
  std::string unit;
};

// The token of a site's first address.
int firstKeyToken(const CaddyfileDoc& doc, const CaddySite& site);

// How the reasons name what the owner wrote: as written, with its line (from 1). A site:
// "the site \"localhost:3080\" (line 4)" (its addresses joined); a directive: "\"bind ::1\" (line 5)"
// (a block's words up to its "{").
std::string writtenSite(const CaddyfileDoc& doc, const CaddySite& site);
std::string writtenDirective(const CaddyfileDoc& doc, const CaddyDirective& d);

// The place for a new route in the front site (CaddyfileDoc::frontSite for the route's request
// `path`): before its own top-level catch-all "handle {"; without one, before its last top-level
// "reverse_proxy"; else before its closing "}". Where Caddy's reading has the route's request go
// into an owner's handle or handle_path block ahead of that place (CaddyfileDoc::frontBlock),
// which would take it first, the route goes right before that block instead. Throws CaddyfileNoPlace when the file has no
// site, when the front is written without braces or never closed, when Caddy sends the request
// to no site of the file, or when that place shares its line with other text.
CaddyRoutePlace frontRoutePlace(const CaddyfileDoc& doc, std::string_view path = "/");

// The line break of the text's lines: "\r\n" where its first line ends so, else "\n".
std::string_view lineBreakOf(std::string_view text);

// `lines` (each ending with a line feed) with each line ending as the text's lines do
// (lineBreakOf): in a file of CRLF lines, the lines vandu writes end in CRLF too.
std::string inLineBreaksOf(std::string_view text, std::string_view lines);

// The text with `block` (whole lines, each ending with a line feed) put in at `place`, its lines
// ending as the text's do (inLineBreaksOf).
std::string insertAt(const std::string& text, const CaddyRoutePlace& place, std::string_view block);

// The text with `option` (one line's words, "admin off") as the first option of the global
// options block, or with a block of its own holding it ahead of the first site (after a leading
// byte-order mark). Nothing when the global block's "{" shares its line with an option.
std::optional<std::string> addGlobalOption(const CaddyfileDoc& doc, std::string_view option);

// The text with the bytes [begin, end) replaced by `with`, whose line feeds end its lines as the
// text's do (inLineBreaksOf).
std::string replaceBytes(const std::string& text, std::size_t begin, std::size_t end, std::string_view with);

}  // namespace vandu::caddy
