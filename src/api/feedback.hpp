// The feedback board (the service calls its items ideas): the caller's own items, with optional
// file attachments, and the staff moderation under /api/v1/admin/ideas. Answers are handed back
// as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// A new feedback item. Attachments are local file paths: never written into JSON; when there is
// at least one, the item goes out as a multipart form with one "attachments[]" part per file.
struct CreateIdeaRequest {
  std::string Title{};
  std::string Body{};
  std::string FeedbackType{};  // "feature_request" or "bug_report"; left out when empty
  std::string Priority{};      // low, medium or high; left out when empty
  std::vector<std::string> Attachments{};
};
VANDU_JSON_RECORD(CreateIdeaRequest, field(&CreateIdeaRequest::Title, "title"),
                  field(&CreateIdeaRequest::Body, "body"),
                  field(&CreateIdeaRequest::FeedbackType, "feedback_type", omitEmpty),
                  field(&CreateIdeaRequest::Priority, "priority", omitEmpty))

struct UpdateIdeaRequest {
  std::string Title{};
  std::string Body{};
  std::vector<std::string> Attachments{};  // local file paths, as in CreateIdeaRequest
};
VANDU_JSON_RECORD(UpdateIdeaRequest, field(&UpdateIdeaRequest::Title, "title", omitEmpty),
                  field(&UpdateIdeaRequest::Body, "body", omitEmpty))

// Staff: the new status (pending, accepted, rejected/noted, implemented) and a comment.
struct UpdateIdeaStatusRequest {
  std::string Status{};
  std::string AdminComment{};
};
VANDU_JSON_RECORD(UpdateIdeaStatusRequest, field(&UpdateIdeaStatusRequest::Status, "status"),
                  field(&UpdateIdeaStatusRequest::AdminComment, "admin_comment", omitEmpty))

// Staff: a comment on an item.
struct CreateIdeaCommentRequest {
  std::string Body{};
  std::string AuthorName{};
};
VANDU_JSON_RECORD(CreateIdeaCommentRequest, field(&CreateIdeaCommentRequest::Body, "body"),
                  field(&CreateIdeaCommentRequest::AuthorName, "author_name", omitEmpty))

// A comment on an item, as the board answers it.
struct IdeaComment {
  std::string Username, AuthorName, CreatedAt, Body;
};

// A feedback item, as the board answers it.
struct Idea {
  std::string ID;
  std::int64_t Number = 0;
  std::string Title, Body, FeedbackType, Priority, Status, DisplayStatus, Source, AdminComment, Username,
      CreatedAt, ReviewedAt;
  std::vector<IdeaComment> Comments;

  // The status as the board words it, else the raw status.
  std::string statusLabel() const { return DisplayStatus.empty() ? Status : DisplayStatus; }
};

// The answers decoded strictly: a member that is absent or null is empty, a member of another
// type than the record's (a number for a text, a fraction for "number", a comments value that is
// not a list) makes the whole answer undecodable, and so does a body that is not JSON. nullopt
// then, so the caller can show the answer as it came.
// GetIdea / GetAdminIdea: one item (null reads as an empty item).
std::optional<Idea> decodeIdea(std::string_view body);
// ListIdeas / ListIdeasFiltered: a list of items (null reads as none).
std::optional<std::vector<Idea>> decodeIdeaList(std::string_view body);
// ListAdminIdeas: an object whose "ideas" member is the list (absent or null: none); a null
// answer reads as none.
std::optional<std::vector<Idea>> decodeAdminIdeaList(std::string_view body);

std::string ListIdeas(Client& c);
// The query status=… only when status is not empty.
std::string ListIdeasFiltered(Client& c, std::string_view status);
std::string GetIdea(Client& c, std::string_view id);
// POST /api/v1/ideas: JSON without attachments, a multipart form with them.
std::string CreateIdea(Client& c, const CreateIdeaRequest& req);
// PATCH /api/v1/ideas/{id}: JSON without attachments, a multipart form with them.
std::string UpdateIdea(Client& c, std::string_view id, const UpdateIdeaRequest& req);
std::string DeleteIdea(Client& c, std::string_view id);
std::string ListIdeaComments(Client& c, std::string_view ideaID);

std::string ListAdminIdeas(Client& c, std::string_view status);
std::string GetAdminIdea(Client& c, std::string_view id);
std::string UpdateAdminIdea(Client& c, std::string_view id, const UpdateIdeaStatusRequest& req);
// POST without a body.
std::string CompleteIdea(Client& c, std::string_view id);
std::string CreateAdminIdeaComment(Client& c, std::string_view ideaID,
                                   const CreateIdeaCommentRequest& req);

}  // namespace vandu::api
