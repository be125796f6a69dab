// The feedback board (the service calls its items ideas): the caller's own items, with optional
// file attachments, and the staff moderation under /api/v1/admin/ideas. Answers are handed back
// as they come.
#pragma once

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
