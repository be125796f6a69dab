// The customer's own domains served by this instance: the registry ~/.vandu/custom-domains.json (a
// JSON array of entries, one per domain), the rules a name must pass, and the host-side steps of
// adding one: the DNS pre-check, the firewall, Caddy's right to bind ports 80 and 443, the HTTPS
// probe, and the re-apply of every registered block for the repairs. Nothing here prints: lines
// for people come back as notices. The site blocks themselves are in custom_domain_caddy.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json_record.hpp"

namespace vandu::caddy {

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

// <home>/.vandu/custom-domains.json.
std::string customDomainsRegistryPath(const std::string& home);

// The registry's lock, held by a command for its whole read-change-write cycle (the folder is
// made 0755 first when missing).
base::FileLock lockCustomDomains(const std::string& home);

// Writes the registry: rows sorted by domain (byte order), two-space indentation, a final line
// feed, "[]" for none; mode 0644 in a folder made 0755. Throws "mkdir for custom-domains
// registry: …", "marshal custom-domains registry: …" or the write's own error.
void saveCustomDomains(const std::string& home, std::vector<CustomDomainEntry> entries);

// The row with the entry's domain replaced in place, else the entry appended.
std::vector<CustomDomainEntry> upsertCustomDomainEntry(std::vector<CustomDomainEntry> entries,
                                                       const CustomDomainEntry& entry);
// The rows whose domain differs, and whether one was dropped.
std::pair<std::vector<CustomDomainEntry>, bool> removeCustomDomainEntry(std::vector<CustomDomainEntry> entries,
                                                                        const std::string& domain);

// Lower case, surrounding white space trimmed, a leading "https://" then "http://" removed, cut at
// the first "/", one trailing "." removed: "HTTPS://Shop.Example.com/path/" gives
// "shop.example.com".
std::string normalizeDomain(std::string_view raw);

// Refuses a name that is not a domain (domainRe): "%q is not a valid domain name"; and the
// service's own names (its web domain and everything under the instance zone): "%q is a vandu
// instance domain (served via the central proxy) — use your own domain or a <web domain> vanity
// subdomain". Throws vandu::Error.
void checkCustomDomainName(const std::string& domain);

// One line for people: shown as a success ("✓ ") or as a warning ("! ").
struct DomainNotice {
  bool Ok = false;
  std::string Text;
};

// This machine's public address as the echo service at `echoURL` tells it (one HTTPS GET, 5 s,
// at most 64 bytes read, trimmed); empty on any failure or when the answer is no IP address.
std::string publicIP(const std::string& echoURL);

// The DNS pre-check: each name (the domain, "www." + domain with `www`) looked up with the system
// resolver and compared with the public address. Only notices; it never fails.
std::vector<DomainNotice> checkDomainDNS(const std::string& domain, bool www, const std::string& echoURL);

// `sudo -n <name> <args…>` (never prompts); its standard output and error together, and the
// run's failure text ("exit status 1", or why it could not start; empty on success).
struct SudoResult {
  std::string Output;
  std::string Failure;
};
SudoResult runSudo(const std::string& name, const std::vector<std::string>& args);

// Opens ports 80 and 443 in ufw (`sudo -n ufw allow 80,443/tcp`, then `sudo -n ufw reload`);
// nothing to do without ufw on the search path. Throws "ufw allow failed: <output>".
void openPublicWebPorts();

// Lets the caddy found on the search path (links resolved) bind ports below 1024:
// `sudo -n setcap cap_net_bind_service=+ep <path>`. Throws "caddy not found: …" or the
// command's trimmed output.
void grantCaddyLowPortBind();

// One GET of https://<domain>/ (12 s, certificate verified): a success notice with the status, or
// two warnings saying the domain is not reachable yet.
std::vector<DomainNotice> probeCustomDomain(const std::string& domain,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(12));

}  // namespace vandu::caddy
