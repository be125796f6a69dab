// The merge of a claim into ~/.openclaw/openclaw.json: the manifest's gateway token, API key and
// base URL are put where the file holds copies of them, everything else is kept, and the dotted
// paths that changed are reported so that the claim can tell whether a running gateway takes the
// change by a plain reload or must be left to OpenClaw's file watcher.
#pragma once

#include <string>
#include <vector>

#include "lifecycle/claim_manifest.hpp"

namespace vandu::lifecycle {

struct ChangeProfile {
  bool Changed = false;                    // the file was rewritten
  std::vector<std::string> ChangedFields;  // dotted paths, in the order they were set
};

// True when the merge changed something and every changed path is one that a running gateway
// takes through `systemctl --user reload` (openclaw::hotReloadableFields). The OpenAI provider's
// base URL is not among those: such a change is left to the file watcher, which restarts the
// gateway and so always takes it.
bool onlyHotReloadable(const ChangeProfile& profile);

// Walks, in this order: "gateway" and "gateway.auth" (made empty objects when missing or not
// objects), "gateway.auth.token" (set when it differs from gateway_token, an empty one included),
// "channels.vanduchat.webhookToken" (only when channels.vanduchat is an object), "models" and
// "models.providers" (made like gateway), "models.providers.vandu.apiKey" and ".baseUrl" (only when
// that provider is an object), "models.providers.openai.baseUrl" (only when that provider holds a
// non-empty base URL). Every container made and every value set is a change. A changed tree is
// written through the one writer of openclaw.json (two-space indentation, sorted keys, final
// newline, mode 0600); an unchanged file is not touched. Errors: "read openclaw.json: <cause>"
// (missing or unreadable file), "parse openclaw.json: <cause>" (not a JSON object), and the
// writer's own.
ChangeProfile mergeOpenclawJSON(const std::string& path, const ClaimManifest& manifest);

}  // namespace vandu::lifecycle
