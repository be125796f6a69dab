#include "commands/brand_client.hpp"

#include "api/client.hpp"
#include "auth/credentials.hpp"
#include "commands/globals.hpp"

namespace vandu::commands {

void initBrandClient() {
  if (apiClient) return;
  std::string baseURL = flagAPIURL.empty() ? auth::LoadAPIURL() : flagAPIURL;
  std::string key = flagAPIKey;
  if (key.empty()) {
    try {
      key = auth::LoadAPIKey();
    } catch (const std::exception&) {
      // The brand commands report the service's refusal themselves.
    }
  }
  apiClient = api::NewClient(baseURL, key);
  apiClient->Debug = flagDebug;
  apiClient->DebugOut = flagOutput == "json" ? processIO.err : processIO.out;
}

}  // namespace vandu::commands
