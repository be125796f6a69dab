// Small readers of HTML pages, shared by the site inventory and the answer-engine enrichment:
// the title and meta description, white-space collapsing and the basic entities.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vandu::docs {

// The first <title>'s text and the description of the first <meta> tag named "description"
// (its double-quoted content, else its single-quoted one; empty when that tag has neither),
// both unescaped and with white space collapsed.
std::pair<std::string, std::string> extractMeta(std::string_view html);

// Every run of ASCII white space becomes one blank; Unicode white space is trimmed at both ends.
std::string collapseWS(std::string_view s);

// One left-to-right pass over &amp; &lt; &gt; &quot; &#39; &apos;; other entities stay, and
// replaced text is not read again ("&amp;lt;" gives "&lt;").
std::string htmlUnescapeBasic(std::string_view s);

}  // namespace vandu::docs
