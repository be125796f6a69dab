#include "docs/html_meta.hpp"

#include <array>

#include "base/text.hpp"
#include "docs/patterns.hpp"

namespace vandu::docs {

std::pair<std::string, std::string> extractMeta(std::string_view html) {
  std::string title;
  if (auto m = titleRe().findSubmatch(html); !m.empty()) title = collapseWS(htmlUnescapeBasic(m[1]));
  std::string desc;
  for (const std::string& tag : metaTagRe().findAll(html)) {
    if (!attrNameDescRe().matches(tag)) continue;
    auto m = attrContentDQRe().findSubmatch(tag);
    if (m.empty()) m = attrContentSQRe().findSubmatch(tag);
    if (!m.empty()) desc = collapseWS(htmlUnescapeBasic(m[1]));
    break;  // the first description tag decides, content or not
  }
  return {title, desc};
}

std::string collapseWS(std::string_view s) {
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
