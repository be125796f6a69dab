// `find` (alias `search`): one lookup over users and instances by id, name or e-mail, ranked by
// how each hit matched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

// One hit of the search.
struct findResult {
  std::string Type{};  // "user" or "instance"
  std::string ID{};
  std::string Name{};
  std::string Detail{};  // e-mail of a user, domain of an instance
  std::string Status{};  // instance status; empty for a user
  std::string MatchedOn{};
};
VANDU_JSON_RECORD(findResult, field(&findResult::Type, "type"), field(&findResult::ID, "id"),
                  field(&findResult::Name, "name"), field(&findResult::Detail, "detail"),
                  field(&findResult::Status, "status"), field(&findResult::MatchedOn, "matched_on"))

// 0 for a label naming an id, 1 for an exact match, 2 for the rest.
int matchPriority(std::string_view matchedOn);

// Ranks in place by an exchange sort (equal ranks need not keep their order).
void sortFindResults(std::vector<findResult>& results);

// Both searches, labelled and ranked; fails only when both fail.
std::vector<findResult> searchAll(const RunContext& ctx, const std::string& query);

void showFindResult(const RunContext& ctx, const findResult& r);

void runFind(const RunContext& ctx, const std::string& query, bool first);

}  // namespace vandu::commands
