/*
 * Defines the command globals and restores their start values by hand, so a new global or a
 * changed default, such as "table", has to be edited both in its definition and in resetGlobals.
 */
#include "commands/globals.hpp"

namespace vandu::commands {

std::string flagAPIURL;
std::string flagAPIKey;
std::string flagOutput = "table";
bool flagNoColor = false;
bool flagDebug = false;
std::string flagProfile;

std::shared_ptr<api::Client> apiClient;
std::shared_ptr<resolve::Resolver> nameResolver;

std::shared_ptr<OneSlot<std::string>> updateCh;
std::shared_ptr<OneSlot<int>> workspaceCh;

void resetGlobals() {
  flagAPIURL.clear();
  flagAPIKey.clear();
  flagOutput = "table";
  flagNoColor = false;
  flagDebug = false;
  flagProfile.clear();
  apiClient.reset();
  nameResolver.reset();
  updateCh.reset();
  workspaceCh.reset();
}

}  // namespace vandu::commands
