/*
 * Turns operations on the feedback board into client requests and reads its answers strictly. The
 * request functions build a path, choose JSON or a multipart form by whether there are
 * attachments, and return the answer's bytes undecoded. A caller that wants records hands those
 * bytes to the matching decode function, which parses them and walks the tree down to the single
 * text members. A member of the wrong type at any depth makes the whole result nullopt, so a
 * partly filled record is never returned.
 */
#include "api/feedback.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in feedback.hpp.
VANDU_JSON_CODEC(CreateIdeaRequest)
VANDU_JSON_CODEC(UpdateIdeaRequest)
VANDU_JSON_CODEC(UpdateIdeaStatusRequest)
VANDU_JSON_CODEC(CreateIdeaCommentRequest)

namespace {

// A text member as the strict decoder reads it: absent or null is empty, another type fails.
bool readText(const nlohmann::json& obj, const char* key, std::string& into) {
  auto it = obj.find(key);
  // True means "no type error", not "found": an absent or null member leaves the target alone,
  // which is empty because callers pass fresh records.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

std::optional<IdeaComment> commentOf(const nlohmann::json& j) {
  // A null entry counts as an empty comment, so a list holding one null gives one comment, not
  // none.
  if (j.is_null()) return IdeaComment{};
  if (!j.is_object()) return std::nullopt;
  IdeaComment c;
  if (!readText(j, "username", c.Username) || !readText(j, "author_name", c.AuthorName) ||
      !readText(j, "created_at", c.CreatedAt) || !readText(j, "body", c.Body)) {
    return std::nullopt;
  }
  return c;
}

std::optional<Idea> ideaOf(const nlohmann::json& j) {
  if (j.is_null()) return Idea{};
  if (!j.is_object()) return std::nullopt;
  Idea i;
  // Pairs each JSON key with the member of the local item it fills; a further text member needs
  // one more row here.
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &i.ID},
      {"title", &i.Title},
      {"body", &i.Body},
      {"feedback_type", &i.FeedbackType},
      {"priority", &i.Priority},
      {"status", &i.Status},
      {"display_status", &i.DisplayStatus},
      {"source", &i.Source},
      {"admin_comment", &i.AdminComment},
      {"username", &i.Username},
      {"created_at", &i.CreatedAt},
      {"reviewed_at", &i.ReviewedAt},
  };
  for (const auto& [key, into] : texts) {
    if (!readText(j, key, *into)) return std::nullopt;
  }
  if (auto it = j.find("number"); it != j.end() && !it->is_null()) {
    // 7 is accepted, but 7.0 is refused, because the parser stores it as a floating-point number.
    if (!it->is_number_integer()) return std::nullopt;
    i.Number = it->get<std::int64_t>();
  }
  if (auto it = j.find("comments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& c : *it) {
      auto decoded = commentOf(c);
      // One bad comment fails the whole item; skipping it would hide that the answer was not fully
      // understood.
      if (!decoded) return std::nullopt;
      i.Comments.push_back(*decoded);
    }
  }
  return i;
}

// An empty vector and nullopt differ: null or [] gives no items, while [{"id": 5}] gives nullopt
// because the id is not text.
std::optional<std::vector<Idea>> ideaListOf(const nlohmann::json& j) {
  std::vector<Idea> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return std::nullopt;
  for (const auto& item : j) {
    auto idea = ideaOf(item);
    if (!idea) return std::nullopt;
    out.push_back(*idea);
  }
  return out;
}

std::string withStatus(std::string path, std::string_view status) {
  return withQuery(std::move(path), Query().addIf(!status.empty(), "status", status).form());
}

}  // namespace

std::optional<Idea> decodeIdea(std::string_view body) {
  // The last argument turns parse exceptions off, so a syntax error or an empty body gives a
  // discarded value instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return ideaOf(j);
}

std::optional<std::vector<Idea>> decodeIdeaList(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return ideaListOf(j);
}

std::optional<std::vector<Idea>> decodeAdminIdeaList(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // A bare list is refused here, although decodeIdeaList accepts it; the admin answer has to be an
  // object or null.
  if (j.is_discarded() || !(j.is_null() || j.is_object())) return std::nullopt;
  if (j.is_null()) return std::vector<Idea>{};
  auto it = j.find("ideas");
  if (it == j.end()) return std::vector<Idea>{};
  // A null "ideas" gives an empty list and any other non-list value gives nullopt, both decided in
  // ideaListOf.
  return ideaListOf(*it);
}

std::string ListIdeas(Client& c) { return c.Get("/api/v1/ideas"); }

std::string ListIdeasFiltered(Client& c, std::string_view status) {
  return c.Get(withStatus("/api/v1/ideas", status));
}

std::string GetIdea(Client& c, std::string_view id) {
  return c.Get(apiPath("/api/v1/ideas/{}", id));
}

std::string CreateIdea(Client& c, const CreateIdeaRequest& req) {
  // The JSON codec has no attachments member, so this route would drop files without an error; it
  // is taken only when there are none.
  if (req.Attachments.empty()) return c.Post("/api/v1/ideas", req);
  // Title and body are sent even when empty and the two optional texts are not, matching the JSON
  // form of the record.
  std::map<std::string, std::string> fields{{"title", req.Title}, {"body", req.Body}};
  if (!req.FeedbackType.empty()) fields["feedback_type"] = req.FeedbackType;
  if (!req.Priority.empty()) fields["priority"] = req.Priority;
  return c.PostMultipart("/api/v1/ideas", fields, req.Attachments);
}

std::string UpdateIdea(Client& c, std::string_view id, const UpdateIdeaRequest& req) {
  const std::string path = apiPath("/api/v1/ideas/{}", id);
  if (req.Attachments.empty()) return c.Patch(path, req);
  // Empty texts are left out, as omitEmpty does on the JSON route, so neither route can send an
  // empty title or body.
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

// The status is written even when empty, while an empty comment is left out, so callers must fill
// in the status.
std::string UpdateAdminIdea(Client& c, std::string_view id, const UpdateIdeaStatusRequest& req) {
  return c.Patch(apiPath("/api/v1/admin/ideas/{}", id), req);
}

std::string CompleteIdea(Client& c, std::string_view id) {
  // Uses the Post overload that sends no body at all, not an empty JSON object.
  return c.Post(apiPath("/api/v1/admin/ideas/{}/complete", id));
}

std::string CreateAdminIdeaComment(Client& c, std::string_view ideaID,
                                   const CreateIdeaCommentRequest& req) {
  // An empty author name is left out of the JSON; the body is sent as given, even when empty.
  return c.Post(apiPath("/api/v1/admin/ideas/{}/comments", ideaID), req);
}

}  // namespace vandu::api
