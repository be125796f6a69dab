#include "api/feedback.hpp"

#include <map>

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in feedback.hpp.
VANDU_JSON_CODEC(CreateIdeaRequest)
VANDU_JSON_CODEC(UpdateIdeaRequest)
VANDU_JSON_CODEC(UpdateIdeaStatusRequest)
VANDU_JSON_CODEC(CreateIdeaCommentRequest)

namespace {

std::string withStatus(std::string path, std::string_view status) {
  return withQuery(std::move(path), Query().addIf(!status.empty(), "status", status).form());
}

}  // namespace

std::string ListIdeas(Client& c) { return c.Get("/api/v1/ideas"); }

std::string ListIdeasFiltered(Client& c, std::string_view status) {
  return c.Get(withStatus("/api/v1/ideas", status));
}

std::string GetIdea(Client& c, std::string_view id) {
  return c.Get(apiPath("/api/v1/ideas/{}", id));
}

std::string CreateIdea(Client& c, const CreateIdeaRequest& req) {
  if (req.Attachments.empty()) return c.Post("/api/v1/ideas", req);
  std::map<std::string, std::string> fields{{"title", req.Title}, {"body", req.Body}};
  if (!req.FeedbackType.empty()) fields["feedback_type"] = req.FeedbackType;
  if (!req.Priority.empty()) fields["priority"] = req.Priority;
  return c.PostMultipart("/api/v1/ideas", fields, req.Attachments);
}

std::string UpdateIdea(Client& c, std::string_view id, const UpdateIdeaRequest& req) {
  const std::string path = apiPath("/api/v1/ideas/{}", id);
  if (req.Attachments.empty()) return c.Patch(path, req);
  std::map<std::string, std::string> fields;
  if (!req.Title.empty()) fields["title"] = req.Title;
  if (!req.Body.empty()) fields["body"] = req.Body;
  return c.PatchMultipart(path, fields, req.Attachments);
}

std::string DeleteIdea(Client& c, std::string_view id) {
  return c.Delete(apiPath("/api/v1/ideas/{}", id));
}

std::string ListIdeaComments(Client& c, std::string_view ideaID) {
  return c.Get(apiPath("/api/v1/ideas/{}/comments", ideaID));
}

std::string ListAdminIdeas(Client& c, std::string_view status) {
  return c.Get(withStatus("/api/v1/admin/ideas", status));
}

std::string GetAdminIdea(Client& c, std::string_view id) {
  return c.Get(apiPath("/api/v1/admin/ideas/{}", id));
}

std::string UpdateAdminIdea(Client& c, std::string_view id, const UpdateIdeaStatusRequest& req) {
  return c.Patch(apiPath("/api/v1/admin/ideas/{}", id), req);
}

std::string CompleteIdea(Client& c, std::string_view id) {
  return c.Post(apiPath("/api/v1/admin/ideas/{}/complete", id));
}

std::string CreateAdminIdeaComment(Client& c, std::string_view ideaID,
                                   const CreateIdeaCommentRequest& req) {
  return c.Post(apiPath("/api/v1/admin/ideas/{}/comments", ideaID), req);
}

}  // namespace vandu::api
