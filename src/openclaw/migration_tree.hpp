// Edits of openclaw.json trees as the dated migrations make them. Every migration walks a key
// path in one of three ways:
//   set      missing objects on the way are made; a non-object on the way stops the edit
//            (setNestedString/Bool/Number)
//   ensure   a step that is missing or holds a non-object is replaced by an empty object; the
//            walk never stops (ensureObjectPath)
//   require  every step must already be an object, else the edit does nothing
//            (requireObjectPath)
// and the service's virtual models are entries of models.providers.vandu.models built by
// virtualModelEntry.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json_tree.hpp"

namespace vandu::openclaw {

// Sets the leaf at `path` (one key or more) of the object `cfg`. Missing objects on the way are
// made; a step that holds anything but an object ends the call with false and the tree as it was.
// The leaf is replaced (whatever it held) unless it already holds the same kind with an equal
// value (texts byte for byte, numbers by value). True when the tree changed.
bool setNestedString(nlohmann::json& cfg, const base::JsonPath& path, std::string_view value);
bool setNestedBool(nlohmann::json& cfg, const base::JsonPath& path, bool value);
bool setNestedNumber(nlohmann::json& cfg, const base::JsonPath& path, double value);

// The object at `path`, made on the way: every step that is missing or not an object becomes an
// empty object (what stood there is lost). `changed` is set to true when anything was replaced or
// made. The empty path gives `cfg` itself, which must be an object.
nlohmann::json& ensureObjectPath(nlohmann::json& cfg, const base::JsonPath& path, bool& changed);

// The object at `path` when every step of it is an object; null otherwise.
nlohmann::json* requireObjectPath(nlohmann::json& cfg, const base::JsonPath& path);

// True when `v` is a number whose integer part (fraction dropped) is `whole`.
bool integerPartIs(const nlohmann::json* v, long long whole);

// One of the service's virtual models as models.providers.vandu.models lists it: id, name,
// reasoning, input ("text", and "image" when `readsImages`), zero costs, contextWindow 200000 and
// maxTokens.
nlohmann::json virtualModelEntry(std::string_view id, std::string_view name, bool reasoning, bool readsImages,
                                 int maxTokens);

// The four cost members, all 0.
nlohmann::json zeroCost();

// Appends `entry` to models.providers.vandu.models unless an object there already has the
// entry's id. models, models.providers and models.providers.vandu must already be objects
// (require); a `models` member that is not a list counts as an empty list and is replaced. True
// when the entry was added.
bool ensureVanduModelEntry(nlohmann::json& cfg, const nlohmann::json& entry);

}  // namespace vandu::openclaw
