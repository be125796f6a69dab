/*
 * Keeps the registry of the customer's own domains as a JSON file under the home folder and does
 * the work around it: cleaning and checking a typed name, comparing its DNS with this machine's
 * public address, opening the web ports and probing the finished site. Loading and saving take no
 * lock themselves, so a change has to hold lockCustomDomains from the load, through the pure list
 * edits, to the save; otherwise two writers can lose each other's entries. The DNS check and the
 * probe report trouble as notices, while the registry and the sudo steps throw.
 */
#include "base/json.hpp"
#include "caddy/custom_domains.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "host/patterns.hpp"
#include "identity/home.hpp"

namespace vandu::caddy {

using host::domainRe;

// Codecs of the records declared in custom_domains.hpp.
VANDU_JSON_CODEC(CustomDomainEntry)

std::vector<std::string> CustomDomainEntry::hostnames() const {
  std::vector<std::string> names{Domain};
  if (IncludeWWW) names.push_back("www." + Domain);
  return names;
}

// A missing or blank file is an empty registry, but unreadable or malformed content throws. A
// caller that took damage for an empty list would save over the remaining entries.
std::vector<CustomDomainEntry> loadCustomDomains(const std::string& home) {
  const std::string path = customDomainsRegistryPath(home);
  std::optional<std::string> content;
  try {
    content = base::readFileIfExists(path);
  } catch (...) {
    wrapError("read custom-domains registry", std::current_exception());
  }
  if (!content || base::trimSpace(*content).empty()) return {};
  try {
    return base::decodeJSON<std::vector<CustomDomainEntry>>(*content);
  } catch (...) {
    // Nothing is returned after this call, so the function relies on wrapError throwing.
    wrapError("parse custom-domains registry", std::current_exception());
  }
}

std::string customDomainsRegistryPath(const std::string& home) {
  return identity::vanduPath(home, "custom-domains.json");
}

// The folder is made before the lock is requested, so the first use in a fresh home works too. The
// lock lasts as long as the returned object, which the caller must keep until its save is done.
base::FileLock lockCustomDomains(const std::string& home) {
  const std::string path = customDomainsRegistryPath(home);
  try {
    identity::ensureFolderOf(path, 0755);
  } catch (...) {
    wrapError("mkdir for custom-domains registry", std::current_exception());
  }
  return base::FileLock::forFile(path);
}

void saveCustomDomains(const std::string& home, std::vector<CustomDomainEntry> entries) {
  // Sorting by Domain makes the file independent of the order in which domains were added.
  // Whatever walks the loaded registry therefore sees this order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CustomDomainEntry& a, const CustomDomainEntry& b) { return a.Domain < b.Domain; });
  const std::string path = customDomainsRegistryPath(home);
  try {
    identity::ensureFolderOf(path, 0755);
  } catch (...) {
    wrapError("mkdir for custom-domains registry", std::current_exception());
  }
  std::string text;
  try {
    text = base::toJSONText(entries, {.indent = true});
  } catch (...) {
    wrapError("marshal custom-domains registry", std::current_exception());
  }
  base::atomicWrite(path, text + "\n", 0644, {.keepExistingMode = false});
}

// Works on its own copy and writes nothing to disk. An entry with the same Domain is replaced
// whole and in place, so no field of the old one survives; otherwise the new one goes to the end.
std::vector<CustomDomainEntry> upsertCustomDomainEntry(std::vector<CustomDomainEntry> entries,
                                                       const CustomDomainEntry& entry) {
  for (CustomDomainEntry& e : entries) {
    if (e.Domain == entry.Domain) {
      e = entry;
      return entries;
    }
  }
  entries.push_back(entry);
  return entries;
}

std::pair<std::vector<CustomDomainEntry>, bool> removeCustomDomainEntry(std::vector<CustomDomainEntry> entries,
                                                                        const std::string& domain) {
  auto gone = std::remove_if(entries.begin(), entries.end(), [&](const CustomDomainEntry& e) { return e.Domain == domain; });
  // Must be read before the erase, which invalidates `gone`.
  bool removed = gone != entries.end();
  entries.erase(gone, entries.end());
  return {std::move(entries), removed};
}

std::string normalizeDomain(std::string_view raw) {
  std::string d = base::toLower(base::trimSpace(raw));
  for (std::string_view scheme : {"https://", "http://"}) {
    if (std::string_view(d).starts_with(scheme)) d.erase(0, scheme.size());
  }
  if (auto slash = d.find('/'); slash != std::string::npos) d.resize(slash);
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

// Compares case-sensitively, so it expects a name that has been through normalizeDomain.
void checkCustomDomainName(const std::string& domain) {
  if (!domainRe().matches(domain)) throw Error(fmt::format("{} is not a valid domain name", base::quote(domain)));
  const std::string webDomain = buildinfo::WebDomain;
  const std::string zone = buildinfo::InstanceZone;  // begins with a dot
  // The empty test is needed because every string ends with an empty one, which would refuse every
  // domain. As the zone starts with a dot, only names below it match, not one that merely ends in
  // the same letters.
  bool inZone = !zone.empty() && domain.size() > zone.size() && domain.ends_with(zone);
  if (domain == webDomain || inZone) {
    throw Error(fmt::format(
        "{} is a vandu instance domain (served via the central proxy) — use your own domain or a {} vanity subdomain",
        base::quote(domain), webDomain));
  }
}

namespace {

bool isIPAddress(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Every address of `name` (IPv4 and IPv6) as text, in the resolver's order without repeats;
// nothing when the lookup fails.
std::optional<std::vector<std::string>> lookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

// Returns an empty string on any failure, including a reply that is not an IP address.
std::string publicIP(const std::string& echoURL) {
  std::string body;
  try {
    base::HttpGetOptions o;
    o.timeout = std::chrono::seconds(5);
    o.sink = [&](std::string_view chunk) {
      // The sink stops the download by throwing at 64 bytes, more than the longest textual address
      // needs, so a large page is never collected. body.size() stays below 64 on entry, which
      // keeps the subtraction from wrapping.
      body.append(chunk.substr(0, 64 - body.size()));
      if (body.size() >= 64) throw Error("enough");
    };
    base::httpGet(echoURL, o);
  } catch (const std::exception&) {
    // A body cut at 64 bytes still counts; anything else failed.
    if (body.size() < 64) return {};
  }
  std::string ip(base::trimSpace(body));
  return isIPAddress(ip) ? ip : std::string();
}

// One notice per name, or a single one when the public address is unknown. A name passes as soon
// as one of its addresses equals this machine's, even if it has others.
std::vector<DomainNotice> checkDomainDNS(const std::string& domain, bool www, const std::string& echoURL) {
  const std::string ip = publicIP(echoURL);
  if (ip.empty()) return {{false, "Could not determine this VM's public IP — skipping DNS check"}};
  std::vector<std::string> names{domain};
  if (www) names.push_back("www." + domain);
  std::vector<DomainNotice> notices;
  for (const std::string& name : names) {
    auto addrs = lookupHost(name);
    if (!addrs) {
      notices.push_back({false, fmt::format("DNS: {} does not resolve yet. Add an A record:  {}  →  {}", name, name, ip)});
    } else if (std::find(addrs->begin(), addrs->end(), ip) != addrs->end()) {
      notices.push_back({true, fmt::format("DNS: {} → {} ✓", name, ip)});
    } else {
      std::string joined;
      for (const std::string& a : *addrs) joined += (joined.empty() ? "" : ", ") + a;
      notices.push_back({false, fmt::format("DNS: {} points to {}, not this VM ({}). Update the A record or the "
                                            "certificate won't issue.",
                                            name, joined, ip)});
    }
  }
  return notices;
}

// With -n sudo fails instead of waiting for a password nobody can type. An empty Failure means
// success.
SudoResult runSudo(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sudo", "-n", name};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunOutcome r = base::runOutcome(argv, base::combinedOutput());
  return {r.output, r.failure};
}

void openPublicWebPorts() {
  try {
    base::lookPath("ufw");
  } catch (const std::exception&) {
    return;  // no host firewall to open
  }
  SudoResult allow = runSudo("ufw", {"allow", "80,443/tcp"});
  if (!allow.Failure.empty()) throw Error(fmt::format("ufw allow failed: {}", base::trimSpace(allow.Output)));
  // The result is ignored: only a failed allow rule counts as an error.
  runSudo("ufw", {"reload"});
}

void grantCaddyLowPortBind() {
  std::string caddy;
  try {
    caddy = base::lookPath("caddy");
  } catch (...) {
    wrapError("caddy not found", std::current_exception());
  }
  // setcap works on a regular file, not a symbolic link, so the link is resolved first; if that
  // fails, the path found is used as it is. The capability belongs to the binary file itself, so
  // replacing the binary loses it.
  if (char* real = ::realpath(caddy.c_str(), nullptr)) {
    caddy = real;
    std::free(real);
  }
  SudoResult r = runSudo("setcap", {"cap_net_bind_service=+ep", caddy});
  if (!r.Failure.empty()) throw Error(std::string(base::trimSpace(r.Output)));
}

// Any HTTP status that httpGet returns counts as reached, since the answer alone shows that DNS,
// certificate and proxy work.
std::vector<DomainNotice> probeCustomDomain(const std::string& domain, std::chrono::milliseconds timeout) {
  try {
    base::HttpGetOptions o;
    o.timeout = timeout;
    o.sink = [](std::string_view) {};  // the body is not read into memory
    base::HttpResponse r = base::httpGet("https://" + domain + "/", o);
    return {{true, fmt::format("https://{} responded with HTTP {}", domain, r.status)}};
  } catch (const std::exception& e) {
    return {{false, fmt::format("Could not reach https://{} yet: {}", domain, e.what())},
            {false, "  This is normal right after adding a domain — give DNS + the certificate a minute, then retry in a browser."}};
  }
}

}  // namespace vandu::caddy
