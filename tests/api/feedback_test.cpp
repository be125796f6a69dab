// The feedback board: its answers decoded strictly, JSON requests, the multipart form chosen by
// the attachment list (as the fake server parses it), a missing attachment failing before
// anything is sent, and the staff moderation requests.
#include "api/feedback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using bench::FormPart;
using sent::Case;
using sent::errorOf;
using ::testing::StartsWith;

class FeedbackTest : public ::testing::Test {
 protected:
  // Members are built from top to bottom, so api exists before client asks for its URL. gtest
  // makes a new fixture for each test, so the list of recorded requests starts empty.
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
  bench::TempDir dir{"feedback"};
};

TEST_F(FeedbackTest, JsonOperationsSendTheirRequests) {
  // Rows give a label, the call, the method and the path, then the query and the body where they
  // are not empty. Ids and filter values are escaped: 4/2 becomes 4%2F2 in the path,
  // rejected/noted becomes rejected%2Fnoted in the query. An empty status filter adds no query.
  // Creating sends title and body even when body is empty, whereas an update sends just what is
  // set, down to {}. The staff update keeps an empty status but drops an unset admin_comment.
  const std::vector<Case> cases = {
      {"list", [](Client& c) { ListIdeas(c); }, "GET", "/api/v1/ideas"},
      {"list no status", [](Client& c) { ListIdeasFiltered(c, ""); }, "GET", "/api/v1/ideas"},
      {"list by status", [](Client& c) { ListIdeasFiltered(c, "rejected/noted"); }, "GET",
       "/api/v1/ideas", "status=rejected%2Fnoted"},
      {"get", [](Client& c) { GetIdea(c, "42"); }, "GET", "/api/v1/ideas/42"},
      {"create with empty body", [](Client& c) { CreateIdea(c, {.Title = "Dark mode"}); }, "POST",
       "/api/v1/ideas", "", R"({"title":"Dark mode","body":""})"},
      {"create every field",
       [](Client& c) {
         CreateIdea(c, {.Title = "Crash", .Body = "on <start>", .FeedbackType = "bug_report",
                        .Priority = "high"});
       },
       "POST", "/api/v1/ideas", "",
       R"({"title":"Crash","body":"on \u003cstart\u003e","feedback_type":"bug_report","priority":"high"})"},
      {"update title only", [](Client& c) { UpdateIdea(c, "42", {.Title = "New"}); }, "PATCH",
       "/api/v1/ideas/42", "", R"({"title":"New"})"},
      {"update nothing", [](Client& c) { UpdateIdea(c, "42", {}); }, "PATCH", "/api/v1/ideas/42",
       "", "{}"},
      {"delete", [](Client& c) { DeleteIdea(c, "4/2"); }, "DELETE", "/api/v1/ideas/4%2F2"},
      {"comments", [](Client& c) { ListIdeaComments(c, "42"); }, "GET", "/api/v1/ideas/42/comments"},
      {"admin list", [](Client& c) { ListAdminIdeas(c, ""); }, "GET", "/api/v1/admin/ideas"},
      {"admin list pending", [](Client& c) { ListAdminIdeas(c, "pending"); }, "GET",
       "/api/v1/admin/ideas", "status=pending"},
      {"admin get", [](Client& c) { GetAdminIdea(c, "42"); }, "GET", "/api/v1/admin/ideas/42"},
      {"admin status", [](Client& c) { UpdateAdminIdea(c, "42", {.Status = "accepted"}); }, "PATCH",
       "/api/v1/admin/ideas/42", "", R"({"status":"accepted"})"},
      {"admin status with comment",
       [](Client& c) { UpdateAdminIdea(c, "42", {.Status = "", .AdminComment = "later"}); }, "PATCH",
       "/api/v1/admin/ideas/42", "", R"({"status":"","admin_comment":"later"})"},
      {"complete", [](Client& c) { CompleteIdea(c, "42"); }, "POST",
       "/api/v1/admin/ideas/42/complete"},
      {"admin comment", [](Client& c) { CreateAdminIdeaComment(c, "42", {.Body = ""}); }, "POST",
       "/api/v1/admin/ideas/42/comments", "", R"({"body":""})"},
      {"admin comment with author",
       [](Client& c) { CreateAdminIdeaComment(c, "42", {.Body = "Done", .AuthorName = "Ops"}); },
       "POST", "/api/v1/admin/ideas/42/comments", "", R"({"body":"Done","author_name":"Ops"})"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(FeedbackTest, AttachmentsTurnTheRequestIntoAMultipartForm) {
  // The length is given because the data holds a zero byte: built from the literal alone, the
  // string would stop after 6 bytes and lose the last two. The comparison below then shows that
  // file contents pass through the form unchanged, even past a zero.
  bench::writeFile(dir.path("screen shot.png"), std::string("\x89PNG\r\n\0x", 8));
  bench::writeFile(dir.path("log.txt"), "line 1\n");
  api.on("POST", "/api/v1/ideas", 201, R"({"id":7})");

  EXPECT_EQ(CreateIdea(client, {.Title = "Crash", .Body = "",
                                .Attachments = {dir.path("screen shot.png"), dir.path("log.txt")}}),
            R"({"id":7})");
  auto r = api.last("POST", "/api/v1/ideas");
  EXPECT_THAT(r.header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer k-1");
  // The fake lists parts grouped by name; files of one name keep their order on the wire.
  ASSERT_EQ(r.parts.size(), 4u);
  ASSERT_NE(r.part("title"), nullptr);
  ASSERT_NE(r.part("body"), nullptr);
  EXPECT_EQ(r.part("title")->content, "Crash");
  EXPECT_EQ(r.part("body")->content, "");  // sent also when empty
  std::vector<FormPart> files;
  // part() yields a single part for a name, and both files are named attachments[], so they are
  // gathered by hand. Their order must match the order in Attachments.
  for (const auto& p : r.parts) {
    if (p.name == "attachments[]") files.push_back(p);
  }
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename, "screen shot.png");  // the base name only
  EXPECT_EQ(files[0].contentType, "application/octet-stream");
  EXPECT_EQ(files[0].content, std::string("\x89PNG\r\n\0x", 8));
  EXPECT_EQ(files[1].filename, "log.txt");
  EXPECT_EQ(files[1].content, "line 1\n");

  // The optional fields join only when set.
  CreateIdea(client, {.Title = "T", .Body = "B", .FeedbackType = "bug_report", .Priority = "",
                      .Attachments = {dir.path("log.txt")}});
  r = api.last("POST", "/api/v1/ideas");
  // title, body, feedback_type and one file make 4. The empty priority counts as unset and gets no
  // part.
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_NE(r.part("feedback_type"), nullptr);
  EXPECT_EQ(r.part("feedback_type")->content, "bug_report");
  EXPECT_EQ(r.part("priority"), nullptr);

  // An update sends only the text fields it sets.
  api.on("PATCH", "/api/v1/ideas/42", 200, "{}");
  // The empty title counts as unset, so body and the file make 2 parts. Creating differs, as it
  // sends an empty body too. An update with attachments therefore cannot blank out a title.
  UpdateIdea(client, "42", {.Title = "", .Body = "more", .Attachments = {dir.path("log.txt")}});
  r = api.last("PATCH", "/api/v1/ideas/42");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.part("title"), nullptr);
  ASSERT_NE(r.part("body"), nullptr);
  EXPECT_EQ(r.part("body")->content, "more");
  ASSERT_NE(r.part("attachments[]"), nullptr);
  EXPECT_EQ(r.part("attachments[]")->filename, "log.txt");
}

TEST_F(FeedbackTest, AMissingAttachmentFailsBeforeAnythingIsSent) {
  api.on("POST", "/api/v1/ideas", 201, "{}");
  const std::string missing = dir.path("nope.png");
  // The route would answer 201, so the error can only come from the client. The comparison stops
  // after the path, leaving the reason that follows it open.
  EXPECT_THAT(errorOf([&] {
                CreateIdea(client, {.Title = "T", .Attachments = {dir.path("nope.png")}});
              }),
              StartsWith("open file " + missing + ": "));
  EXPECT_TRUE(api.requests().empty());
}

// The board's answers decode strictly: one member of the wrong type makes the whole answer
// undecodable (the command then shows it raw), while absent and null members are empty.
TEST(FeedbackDecode, ItemsDecodeStrictly) {
  // One answer and what it should decode to. title, number and comments are compared only for rows
  // that decode, so the failing rows leave them at their defaults.
  struct DecodeCase {
    const char* name;
    const char* body;
    bool decodes;
    const char* title = "";
    std::int64_t number = 0;
    std::size_t comments = 0;
  };
  // In the first row the null inside comments still counts as an entry, so the size is 2. Numbers
  // are not converted: "7" and 7.5 are refused instead of becoming 7. A wrong type further down,
  // such as a comment whose body is 1, spoils the whole item.
  const DecodeCase cases[] = {
      {"full item", R"({"id":"i1","number":7,"title":"Dark mode","status":"pending",
                       "comments":[{"username":"ann","body":"yes"},null]})",
       true, "Dark mode", 7, 2},
      {"members absent", R"({"title":"T"})", true, "T", 0, 0},
      {"members null", R"({"title":null,"number":null,"comments":null})", true, "", 0, 0},
      {"null answer", "null", true, "", 0, 0},
      {"unknown members ignored", R"({"title":"T","votes":3})", true, "T", 0, 0},
      {"number as text", R"({"title":"T","number":"7"})", false},
      {"number with a fraction", R"({"title":"T","number":7.5})", false},
      {"title as number", R"({"title":5})", false},
      {"comments not a list", R"({"comments":{}})", false},
      {"comment of the wrong type", R"({"comments":[{"body":1}]})", false},
      {"comment not an object", R"({"comments":["hi"]})", false},
      {"a list instead of an item", "[]", false},
      {"not JSON", "<html>", false},
  };
  for (const auto& c : cases) {
    const std::optional<Idea> idea = decodeIdea(c.body);
    // ASSERT_EQ ends the test on a mismatch, so past this line idea holds a value exactly when the
    // row expects one.
    ASSERT_EQ(idea.has_value(), c.decodes) << c.name;
    if (!idea) continue;
    EXPECT_EQ(idea->Title, c.title) << c.name;
    EXPECT_EQ(idea->Number, c.number) << c.name;
    EXPECT_EQ(idea->Comments.size(), c.comments) << c.name;
  }
  const auto full = decodeIdea(R"({"status":"rejected","display_status":"noted","comments":[{"author_name":"Staff"}]})");
  ASSERT_TRUE(full);
  // The two status members differ, which shows that the label takes display_status ahead of
  // status.
  EXPECT_EQ(full->statusLabel(), "noted");
  EXPECT_EQ(full->Comments.at(0).AuthorName, "Staff");
}

TEST(FeedbackDecode, OwnAndStaffListsHaveTheirShapes) {
  struct ListCase {
    const char* name;
    const char* body;
    std::optional<std::size_t> own;    // items read as the caller's own list, nullopt: undecodable
    std::optional<std::size_t> staff;  // items read as the staff answer
  };
  // Each body goes through both decoders. A bare list suits only the first and an object only the
  // second, while null is an empty list to both. An object whose ideas member is absent or null
  // gives 0, which is a decoded empty list and not the same as nullopt.
  const ListCase cases[] = {
      {"a list", R"([{"title":"a"},{"title":"b"}])", 2, std::nullopt},
      {"staff object", R"({"ideas":[{"title":"a"}],"total":1})", std::nullopt, 1},
      {"staff object without ideas", R"({"total":0})", std::nullopt, 0},
      {"staff ideas null", R"({"ideas":null})", std::nullopt, 0},
      {"null", "null", 0, 0},
      {"one bad item spoils the list", R"([{"title":"a"},{"title":1}])", std::nullopt, std::nullopt},
      {"one bad staff item", R"({"ideas":[{"number":"x"}]})", std::nullopt, std::nullopt},
      {"staff ideas not a list", R"({"ideas":"none"})", std::nullopt, std::nullopt},
      {"text", R"("nothing")", std::nullopt, std::nullopt},
      {"not JSON", "{", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto own = decodeIdeaList(c.body);
    // Presence is compared first, so that own and c.own agree from here on and *c.own is read only
    // when it holds a value.
    ASSERT_EQ(own.has_value(), c.own.has_value()) << c.name;
    if (own) {
      EXPECT_EQ(own->size(), *c.own) << c.name;
    }
    const auto staff = decodeAdminIdeaList(c.body);
    ASSERT_EQ(staff.has_value(), c.staff.has_value()) << c.name;
    if (staff) {
      EXPECT_EQ(staff->size(), *c.staff) << c.name;
    }
  }
}

}  // namespace
}  // namespace vandu::api
