/*
 * Reads the custom-domain registry from the home folder in two stages, file read and JSON decode,
 * each rethrowing its failure under a prefix of its own.
 */
#include "base/json.hpp"
#include "host/custom_domains.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"
#include "host/patterns.hpp"

namespace vandu::host {

// Codecs of the records declared in custom_domains.hpp.
VANDU_JSON_CODEC(CustomDomainEntry)

std::vector<std::string> CustomDomainEntry::hostnames() const {
  std::vector<std::string> names{Domain};
  if (IncludeWWW) names.push_back("www." + Domain);
  return names;
}

std::vector<CustomDomainEntry> loadCustomDomains(const std::string& home) {
  const std::string path = home + "/" + std::string(customDomainsRegistryRel);
  std::optional<std::string> content;
  try {
    content = base::readFileIfExists(path);
  } catch (...) {
    wrapError("read custom-domains registry", std::current_exception());
  }
  // Empty text is not valid JSON, so it has to be caught before the decoder, which would report a
  // parse error.
  if (!content || base::trimSpace(*content).empty()) return {};
  try {
    return base::decodeJSON<std::vector<CustomDomainEntry>>(*content);
  } catch (...) {
    wrapError("parse custom-domains registry", std::current_exception());
  }
}

}  // namespace vandu::host
