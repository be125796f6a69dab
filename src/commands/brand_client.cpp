#include "commands/brand_client.hpp"

#include "api/client.hpp"
#include "auth/credentials.hpp"
#include "commands/globals.hpp"
#include "commands/context.hpp"
#include "commands/root.hpp"
#include "output/style.hpp"

namespace vandu::commands {

void initBrandClient() {
  // This pre-run takes the place of the root's, so it also does the root's share that concerns
  // brand: --no-color, and the warning about a base URL that would carry the key in plain text.
  output::setNoColor(flagNoColor);
  if (apiClient) return;
  const base::IO& io = runContext().io;
  std::string baseURL = flagAPIURL.empty() ? auth::LoadAPIURL() : flagAPIURL;
  if (baseURL.rfind("https://", 0) != 0) {
    io.err() << "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  }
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
  apiClient->DebugOut = outputFormat() == "json" ? &io.err() : &io.out();
}

}  // namespace vandu::commands
