// The registry of the customer's own domains served by this instance,
// ~/.vandu/custom-domains.json: a JSON array of entries, one per domain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::host {

// One registered domain.
struct CustomDomainEntry {
  std::string Domain{};     // normalised: lower case, no scheme, no path, no trailing dot
  std::string AppSlug{};    // the app served at the domain's root; empty: the whole instance
  std::int64_t Port = 0;    // local port the site proxies to (3081 for the whole instance)
  bool Public = false;      // served without the login gate
  bool IncludeWWW = false;  // "www." + Domain is served too
  std::string CreatedAt{};  // UTC, RFC 3339 with whole seconds

  // The domain, and "www." + domain as second element when IncludeWWW is set.
  std::vector<std::string> hostnames() const;
};
VANDU_JSON_RECORD(CustomDomainEntry, field(&CustomDomainEntry::Domain, "domain"),
                  field(&CustomDomainEntry::AppSlug, "app_slug"), field(&CustomDomainEntry::Port, "port"),
                  field(&CustomDomainEntry::Public, "public"),
                  field(&CustomDomainEntry::IncludeWWW, "include_www"),
                  field(&CustomDomainEntry::CreatedAt, "created_at", omitEmpty))

// The registry under `home`, in file order. A missing file, or one holding only white space, is
// the empty list. Throws "read custom-domains registry: <cause>" when the file cannot be read
// and "parse custom-domains registry: <cause>" when it is not an array of entries.
std::vector<CustomDomainEntry> loadCustomDomains(const std::string& home);

}  // namespace vandu::host
