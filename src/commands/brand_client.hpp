// The client set-up of the `brand` group, whose own pre-run replaces the root's.
#pragma once

namespace vandu::commands {

// When apiClient is not built yet: builds it from --api-url (else the stored URL) and --api-key
// (else the stored key; a failed key lookup leaves the key empty), with Debug from --debug.
// Under -o json the debug trace goes to standard error. Like the root's pre-run it applies
// --no-color and warns on standard error when the base URL is not HTTPS.
void initBrandClient();

}  // namespace vandu::commands
