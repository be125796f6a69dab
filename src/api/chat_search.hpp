// Search and tail of chat messages across the caller's instances. Both hand back the raw body
// beside the record: the JSON output of their commands prints the service's answer as it came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

struct ChatSearchResult {
  std::string ID{};
  std::string InstanceName{};
  std::string Role{};
  std::string CreatedAt{};
  std::string Snippet{};  // the matching passage
  std::string Content{};  // the whole message
};
VANDU_JSON_RECORD(ChatSearchResult, field(&ChatSearchResult::ID, "id"),
                  field(&ChatSearchResult::InstanceName, "instance_name"),
                  field(&ChatSearchResult::Role, "role"),
                  field(&ChatSearchResult::CreatedAt, "created_at"),
                  field(&ChatSearchResult::Snippet, "snippet"),
                  field(&ChatSearchResult::Content, "content"))

struct ChatSearchResponse {
  std::string Query{};
  std::int64_t Days = 0;
  std::int64_t Count = 0;
  bool Truncated = false;  // more matches exist than were returned
  std::optional<std::vector<ChatSearchResult>> Results{};
};
VANDU_JSON_RECORD(ChatSearchResponse, field(&ChatSearchResponse::Query, "query"),
                  field(&ChatSearchResponse::Days, "days"),
                  field(&ChatSearchResponse::Count, "count"),
                  field(&ChatSearchResponse::Truncated, "truncated"),
                  field(&ChatSearchResponse::Results, "results"))

struct ChatTailResult {
  std::string ID{};
  std::string InstanceName{};
  std::string Role{};
  std::string CreatedAt{};
  std::string Content{};
};
VANDU_JSON_RECORD(ChatTailResult, field(&ChatTailResult::ID, "id"),
                  field(&ChatTailResult::InstanceName, "instance_name"),
                  field(&ChatTailResult::Role, "role"),
                  field(&ChatTailResult::CreatedAt, "created_at"),
                  field(&ChatTailResult::Content, "content"))

struct ChatTailResponse {
  std::int64_t Count = 0;
  std::optional<std::vector<ChatTailResult>> Results{};
};
VANDU_JSON_RECORD(ChatTailResponse, field(&ChatTailResponse::Count, "count"),
                  field(&ChatTailResponse::Results, "results"))

// Arguments only; never sent as JSON.
struct ChatSearchParams {
  std::string Query{};
  std::int64_t Days = 0;
  std::int64_t Limit = 0;
  std::string InstanceID{};
  std::string Role{};
};

struct ChatTailParams {
  std::int64_t Limit = 0;
  std::string InstanceID{};
  std::string Role{};
};

// An empty Query fails with "query is required" before any request. `raw`, when given, receives
// the body as soon as the request succeeded. A body that does not decode: "decode response: …".
ChatSearchResponse SearchChatMessages(Client& c, const ChatSearchParams& p,
                                      std::string* raw = nullptr);
ChatTailResponse FetchRecentChatMessages(Client& c, const ChatTailParams& p,
                                         std::string* raw = nullptr);

}  // namespace vandu::api
