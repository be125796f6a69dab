#include "commands/brand_client.hpp"

#include "api/client.hpp"
#include "auth/credentials.hpp"
#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "output/io.hpp"

namespace vandu::commands {

void initBrandClient() {
  if (apiClient) return;
  std::string baseURL = flagAPIURL.empty() ? auth::LoadAPIURL() : flagAPIURL;
  std::string key = flagAPIKey;
  std::string keySource = "--api-key";
  if (key.empty()) {
    try {
      key = auth::LoadAPIKey(&keySource);
    } catch (const std::exception&) {
      // The brand commands report the service's refusal themselves.
      keySource.clear();
    }
  }
  apiClient = api::NewClient(baseURL, key);
  apiClient->KeySource = keySource;
  apiClient->Debug = flagDebug;
  apiClient->DebugOut = outputFormat() == "json" ? &output::io().err() : &output::io().out();
}

}  // namespace vandu::commands
