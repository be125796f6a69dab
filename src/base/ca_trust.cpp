/*
 * Picks the certificate file and folder for TLS and words the error when there are none. The file
 * and the folder are searched for independently, so a result may hold both, one or neither. An
 * environment variable wins over the listed places, and explainTlsFailure adds its hint only if
 * both fields are empty.
 */
#include "base/ca_trust.hpp"

#include <cstdlib>
#include <filesystem>

namespace vandu::base {

namespace {

const char* envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The error_code overload makes a missing or unreachable path count as false instead of throwing;
// isDir does the same.
bool isFile(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool isDir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

const CaPlaces& systemCaPlaces() {
  static const CaPlaces k{
      {
          "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch
          "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, CentOS
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
          "/etc/ssl/ca-bundle.pem",                             // SUSE
          "/etc/ssl/cert.pem",                                  // Alpine and others
      },
      {"/etc/ssl/certs", "/etc/pki/tls/certs"},
  };
  return k;
}

CaTrust findCaTrust(const CaPlaces& places) {
  CaTrust t;
  // A path from the environment is taken without checking that it exists, unlike the listed
  // places.
  if (const char* f = envNonEmpty("SSL_CERT_FILE")) t.file = f;
  else if (const char* f2 = envNonEmpty("CURL_CA_BUNDLE")) t.file = f2;
  else {
    for (const auto& c : places.files) {
      if (isFile(c)) {
        t.file = c;
        break;
      }
    }
  }
  if (const char* d = envNonEmpty("SSL_CERT_DIR")) t.dir = d;
  else {
    for (const auto& c : places.dirs) {
      if (isDir(c)) {
        t.dir = c;
        break;
      }
    }
  }
  return t;
}

std::string explainTlsFailure(bool unverifiedPeer, const std::string& reason, const CaTrust& trust) {
  if (!unverifiedPeer) return reason;
  // With any store found, the reason stands alone, since installing certificates is then not the
  // evident cure.
  if (!trust.file.empty() || !trust.dir.empty()) return reason;
  return reason +
         " (no trusted CA certificates on this machine: install the ca-certificates package, or set SSL_CERT_FILE "
         "to a PEM bundle)";
}

std::string explainTlsFailure(bool unverifiedPeer, const std::string& reason) {
  return explainTlsFailure(unverifiedPeer, reason, findCaTrust());
}

}  // namespace vandu::base
