// The HTML page that `pdf` prints: an HTML input as it is, a Markdown or text input converted with
// cmark-gfm (raw HTML left out) and wrapped in the A4 page design.
#pragma once

#include <string>
#include <string_view>

namespace vandu::docs {

// The HTML to print for the input file `in` (read here; "read <in>: …" on failure). Markdown
// pages carry a <base href> of the input's folder so that images beside the input resolve.
std::string loadAsHTML(const std::string& in);

// Markdown to HTML. With `gfm` the tables, strikethrough, automatic links and task lists of
// GitHub-flavoured Markdown are on. Raw HTML is replaced by a comment. Throws "out of memory".
std::string markdownToHTML(std::string_view markdown, bool gfm);

// One HTML5 page: doctype, lang "en", utf-8, the escaped title, the stylesheet, `body` inside.
// `baseHref`, when not empty, becomes a <base href> (already an absolute URL).
std::string wrapPage(std::string_view title, std::string_view body, std::string_view baseHref);

// "&", "<" and ">" as entities, in one pass; quotes stay.
std::string htmlEscape(std::string_view s);

// The input path with its extension (from the last "." after the last "/") replaced by ".pdf".
std::string defaultOutPath(std::string_view in);

// "file://" URL of an absolute path, with the characters a URL path cannot hold percent-encoded.
std::string fileURL(std::string_view absPath);

}  // namespace vandu::docs
