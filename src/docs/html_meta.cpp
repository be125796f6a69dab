#include "docs/html_meta.hpp"

#include <array>

#include "base/text.hpp"
#include "docs/patterns.hpp"

namespace vandu::docs {

std::pair<std::string, std::string> extractMeta(std::string_view html) {
  std::string title;
  if (auto m = titleRe().findSubmatch(html); !m.empty()) title = collapseWS(htmlUnescapeBasic(m[1]));
  std::string desc;
  // The meta tags one after another (each search starts where the last tag ended, as a
  // find-all would), so the scan stops at the first description tag instead of going through
  // the rest of the page.
  for (std::string_view rest = html;;) {
    auto at = metaTagRe().findIndex(rest);
    if (!at) break;
    std::string_view tag = rest.substr(at->first, at->second - at->first);
    rest.remove_prefix(at->second);
    if (!attrNameDescRe().matches(tag)) continue;
    auto m = attrContentDQRe().findSubmatch(tag);
    if (m.empty()) m = attrContentSQRe().findSubmatch(tag);
    if (!m.empty()) desc = collapseWS(htmlUnescapeBasic(m[1]));
    break;  // the first description tag decides, content or not
  }
  return {title, desc};
}

std::string collapseWS(std::string_view s) {
  // Replacing a lone blank by a blank changes nothing: the pattern only runs when the text has
  // another white-space character or two blanks in a row (most titles have neither).
  constexpr std::string_view kOtherWS = "\t\n\f\r";
  if (s.find_first_of(kOtherWS) == std::string_view::npos && s.find("  ") == std::string_view::npos) {
    return std::string(base::trimSpace(s));
  }
  return std::string(base::trimSpace(wsRe().replaceAllLiteral(s, " ")));
}

std::string htmlUnescapeBasic(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{{
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, text] : kEntities) {
        if (s.substr(i, entity.size()) == entity) {
          out += text;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

}  // namespace vandu::docs
