// Which certificates HTTPS requests trust. The release executable carries its own TLS library,
// which knows no distribution's certificate store, so the store is found here: the variables
// SSL_CERT_FILE (else CURL_CA_BUNDLE) and SSL_CERT_DIR when set, otherwise the first bundle and
// certificate folder found at the places Debian/Ubuntu, RHEL/Fedora, SUSE and Alpine use.
#pragma once

#include <string>
#include <vector>

namespace vandu::base {

struct CaTrust {
  std::string file;  // a PEM bundle ("" when none)
  std::string dir;   // a hashed certificate folder ("" when none)
};

// Where bundles and certificate folders are looked for, in order.
struct CaPlaces {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};
const CaPlaces& systemCaPlaces();

// The store from the environment, else from the first of `places` that exists.
CaTrust findCaTrust(const CaPlaces& places = systemCaPlaces());

// A failed request's reason, with what to install added when the failure is a certificate that
// could not be verified (`unverifiedPeer`) and `trust` (the machine's store) is empty.
std::string explainTlsFailure(bool unverifiedPeer, const std::string& reason, const CaTrust& trust);
std::string explainTlsFailure(bool unverifiedPeer, const std::string& reason);

}  // namespace vandu::base
