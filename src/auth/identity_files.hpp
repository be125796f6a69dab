// The instance's identity files under ~/.vandu/ that this module reads: the API key file and
// the instance's own domain.
#pragma once

#include <string>

namespace vandu::auth {

// The content of ~/.vandu/api-key with surrounding white space removed; empty when the home
// folder is unknown or the file cannot be read.
std::string readAPIKeyFile();

// The content of ~/.vandu/domain with surrounding white space removed; empty when the home
// folder is unknown or the file cannot be read. An empty result means "not on an instance".
std::string ReadInstanceDomain();

}  // namespace vandu::auth
