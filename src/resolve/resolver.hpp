// The instance name resolver: turns a name, part of a name or an id into an instance id. The
// instance list is kept for five minutes in $XDG_CACHE_HOME/vandu/instances.json (else
// ~/.cache/vandu/instances.json), shared by every process of the user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"

namespace vandu::resolve {

struct instanceEntry {
  std::string ID;    // id
  std::string Name;  // name
};

class Resolver {
 public:
  explicit Resolver(std::shared_ptr<api::Client> client) : client(std::move(client)) {}

  // An argument that counts as an id (36 characters, five parts between dashes) comes back
  // unchanged without any request. Anything else is matched against the instance names, case
  // blind: an exact match wins, else the one name that contains it. Errors: "no instance found
  // matching %q", "ambiguous name %q matches %d instances:\n…", "fetch instances for name
  // resolution: …" (an APIError stays inside), "parse instances: …".
  std::string Resolve(const std::string& nameOrID);

  // Deletes the cache file, ignoring errors.
  void InvalidateCache();

  std::shared_ptr<api::Client> client;

 private:
  std::vector<instanceEntry> instances();
  std::vector<instanceEntry> fetchInstances();
};

// True when the argument counts as an instance id.
bool looksLikeID(const std::string& s);

// The cache file's path; empty when neither XDG_CACHE_HOME nor HOME is known (the cache is then
// neither read nor written).
std::string cachePath();

}  // namespace vandu::resolve
