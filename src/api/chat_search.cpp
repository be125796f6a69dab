// Chat search and chat tail.
#include "api/chat_search.hpp"

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in chat_search.hpp.
VANDU_JSON_CODEC(ChatSearchResult)
VANDU_JSON_CODEC(ChatSearchResponse)
VANDU_JSON_CODEC(ChatTailResult)
VANDU_JSON_CODEC(ChatTailResponse)

ChatSearchResponse SearchChatMessages(Client& c, const ChatSearchParams& p, std::string* raw) {
  if (p.Query.empty()) throw Error("query is required");
  Query q;
  // Numbers of 0 or below are not sent, which leaves the choice to the service: Days = 7 and Query
  // = "tea" alone give days=7 and q=tea.
  q.addIf(p.Days > 0, "days", p.Days)
      .addIf(!p.InstanceID.empty(), "instance_id", p.InstanceID)
      .addIf(p.Limit > 0, "limit", p.Limit)
      .add("q", p.Query)
      .addIf(!p.Role.empty(), "role", p.Role);
  std::string body = c.Get(withQuery("/api/v1/my/chat_messages/search", q.form()));
  // Copied before decoding, so the caller holds the body even when parseAnswer throws.
  if (raw) *raw = body;
  return parseAnswer<ChatSearchResponse>(body, "decode response");
}

ChatTailResponse FetchRecentChatMessages(Client& c, const ChatTailParams& p, std::string* raw) {
  // Nothing is required here: with default params no filter is added, and the request goes out
  // without a check.
  Query q;
  q.addIf(!p.InstanceID.empty(), "instance_id", p.InstanceID)
      .addIf(p.Limit > 0, "limit", p.Limit)
      .addIf(!p.Role.empty(), "role", p.Role);
  std::string body = c.Get(withQuery("/api/v1/my/chat_messages/recent", q.form()));
  // As in the search, filled ahead of the decoding, which may fail.
  if (raw) *raw = body;
  return parseAnswer<ChatTailResponse>(body, "decode response");
}

}  // namespace vandu::api
