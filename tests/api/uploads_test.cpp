// Speech, transcription and the three uploads: the requests they build themselves (multipart as
// the fake server parses it, their header sets, no approval header, no trace), their content
// types, and their failures.
#include "api/uploads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "api/audio.hpp"
#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using bench::Reply;
using sent::errorOf;
using ::testing::StartsWith;

// Checks the operations that carry files or audio against a FakeAPI, and the tables that turn a
// file name into a content type. Upload tests write a small file into a TempDir, call the
// operation and inspect the form as the server took it apart; the speech test sends JSON and gets
// raw bytes back. Debug is on for the whole fixture and writes to trace, so an empty trace means
// something. A confirmation id is set for the same reason: these requests must leave it off, and
// after the uploads client.Get has to pick it up.
class UploadsTest : public ::testing::Test {
 protected:
  // Runs once all members exist, so the address of trace is valid although trace is declared after
  // client.
  void SetUp() override {
    client.Debug = true;
    client.DebugOut = &trace;
  }
  // A file in the temporary folder with some bytes, binary included.
  std::string file(const std::string& name, const std::string& content = std::string("ab\0\xff\r\n", 6)) {
    // The default content is given an explicit length of 6 because a plain literal would end at
    // the \0 and leave just "ab".
    std::string path = dir.path(name);
    bench::writeFile(path, content);
    return path;
  }

  bench::UserEnv u;
  bench::TempDir dir;
  FakeAPI api;
  Client client{api.url(), "k-up"};
  std::ostringstream trace;
};

TEST_F(UploadsTest, MultipartOperationsAsTheServerParsesThem) {
  // The loop writes the file and passes its path to call, so a row needs nothing but a name.
  // partName is the form name of the file part; fields lists the text parts expected beside it.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> call;
    std::string fileName;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;  // plain fields
    std::string partName;
    std::string contentType;
    std::string sentFileName = "";  // the filename parameter as sent, when it differs
  };
  // An empty domain, language or prompt must produce no form field at all, not an empty one. The
  // file names probe the type lookup: an upper-case extension, a name without one that falls back
  // to audio/mpeg, and a bmp, which the image upload sends as application/octet-stream.
  const std::vector<Case> cases = {
      {"voice", [&](const std::string& p) { PostVoiceUpload(client, p, "box.example"); }, "voice.OGG",
       "/api/v1/my/voice_upload", {{"instance_domain", "box.example"}}, "audio", "audio/ogg"},
      {"voice no domain", [&](const std::string& p) { PostVoiceUpload(client, p, ""); }, "memo",
       "/api/v1/my/voice_upload", {}, "audio", "audio/mpeg"},
      {"image", [&](const std::string& p) { PostImageUpload(client, p, "box.example"); }, "photo.JPEG",
       "/api/v1/my/image_upload", {{"instance_domain", "box.example"}}, "image", "image/jpeg"},
      {"image bmp", [&](const std::string& p) { PostImageUpload(client, p, ""); }, "photo.bmp",
       "/api/v1/my/image_upload", {}, "image", "application/octet-stream"},
      {"file", [&](const std::string& p) { PostFileUpload(client, p, "d"); }, "report.pdf",
       "/api/v1/my/file_upload", {{"instance_domain", "d"}}, "file", "application/pdf"},
      {"file tar.gz", [&](const std::string& p) { PostFileUpload(client, p, ""); }, "archive.tar.gz",
       "/api/v1/my/file_upload", {}, "file", "application/gzip"},
      {"file quote in name", [&](const std::string& p) { PostFileUpload(client, p, ""); }, "say \"hi\".txt",
       "/api/v1/my/file_upload", {}, "file", "text/plain; charset=utf-8",
       R"(say \"hi\".txt)"},  // quoted, so the name cannot end its header parameter
      {"transcription bare", [&](const std::string& p) { PostTranscription(client, p, "", ""); }, "a.webm",
       "/api/v1/ai/audio/transcriptions", {{"model", "whisper-1"}}, "file", "audio/webm"},
      {"transcription hints", [&](const std::string& p) { PostTranscription(client, p, "de", "Namen: Jörg"); },
       "a.m4a", "/api/v1/ai/audio/transcriptions",
       {{"model", "whisper-1"}, {"language", "de"}, {"prompt", "Namen: Jörg"}}, "file", "audio/mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.clearRoutes();
    api.clear();
    // Upload and transcription keys are mixed in one answer, so each call has to put up with keys
    // that are not its own.
    api.on("POST", c.path, 200, R"({"url":"https://cdn/x","signed_id":"s1","filename":"f","text":"t"})");
    // Set in each round so that an id is pending when the request goes out; otherwise the missing
    // X-Confirmation-Id below could simply mean there was none.
    client.SetConfirmation("appr-1");
    // Holds a NUL, a byte that is not valid UTF-8 and a CRLF at the very end, where it meets the
    // line break before a boundary. Trimming it or handling it as text would show in the last
    // comparison.
    const std::string content = std::string("ab\0\xff\r\n", 6);
    c.call(file(c.fileName, content));
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("Authorization"), "Bearer k-up");
    EXPECT_THAT(r.header("Content-Type"), StartsWith("multipart/form-data; boundary="));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "vandu-cli");
    EXPECT_FALSE(r.hasHeader("X-Confirmation-Id"));
    // The fake server lists parts by name, so they are looked up by name here.
    ASSERT_EQ(r.parts.size(), c.fields.size() + 1);
    for (const auto& [name, value] : c.fields) {
      const bench::FormPart* field = r.part(name);
      ASSERT_NE(field, nullptr) << name;
      EXPECT_EQ(field->content, value);
      // A text part carries neither file name nor content type, which sets it apart from the file
      // part.
      EXPECT_EQ(field->filename, "");
      EXPECT_EQ(field->contentType, "");
    }
    const bench::FormPart* found = r.part(c.partName);
    ASSERT_NE(found, nullptr);
    const auto& filePart = *found;
    // The server reports the name as it stood in the header, backslashes included, so the row with
    // quotes expects the escaped form.
    EXPECT_EQ(filePart.filename, c.sentFileName.empty() ? c.fileName : c.sentFileName);
    EXPECT_EQ(filePart.contentType, c.contentType);
    EXPECT_EQ(filePart.content, content);
  }
  EXPECT_EQ(trace.str(), "");  // none of them prints a trace
  // The approval id waits for the next request of the generic path.
  api.on("GET", "/api/v1/me", 200, "{}");
  // The uploads neither sent the id nor used it up, so it must go out with the first request made
  // through Get.
  client.Get("/api/v1/me");
  EXPECT_EQ(api.last("GET", "/api/v1/me").header("X-Confirmation-Id"), "appr-1");
}

TEST_F(UploadsTest, AnswersDecode) {
  api.on("POST", "/api/v1/my/file_upload", 200,
         R"({"url":"https://cdn/r.pdf","signed_id":"sig","filename":"r.pdf"})");
  auto f = PostFileUpload(client, file("r.pdf"), "");
  EXPECT_EQ(f.URL, "https://cdn/r.pdf");
  EXPECT_EQ(f.Filename, "r.pdf");
  // Keys left out of an answer are no error: the voice reply has no filename, and the image reply
  // lacks signed_id as well.
  api.on("POST", "/api/v1/my/voice_upload", 200, R"({"url":"https://cdn/v.ogg","signed_id":"sv"})");
  EXPECT_EQ(PostVoiceUpload(client, file("v.ogg"), "").SignedID, "sv");
  api.on("POST", "/api/v1/my/image_upload", 200, R"({"url":"https://cdn/i.png"})");
  EXPECT_EQ(PostImageUpload(client, file("i.png"), "").URL, "https://cdn/i.png");
  api.on("POST", "/api/v1/ai/audio/transcriptions", 200, R"({"text":"hallo welt","duration":2.5})");
  auto t = PostTranscription(client, file("a.ogg"), "", "");
  EXPECT_EQ(t.Text, "hallo welt");
  EXPECT_DOUBLE_EQ(t.Duration, 2.5);
}

TEST_F(UploadsTest, Failures) {
  const std::string missing = dir.path("nope.ogg");
  EXPECT_EQ(errorOf([&] { PostVoiceUpload(client, missing, "d"); }),
            "open file: open " + missing + ": no such file or directory");
  EXPECT_EQ(errorOf([&] { PostTranscription(client, missing, "", ""); }),
            "open file: open " + missing + ": no such file or directory");
  // Both calls failed on opening the file, and they must do so before anything reaches the server.
  EXPECT_TRUE(api.requests().empty());

  api.on("POST", "/api/v1/my/image_upload", Reply::json(413, {{"error", "too large"}}));
  // Caught by type rather than through errorOf, because status and message are checked separately;
  // FAIL covers a call that does not throw.
  try {
    PostImageUpload(client, file("big.png"), "");
    FAIL() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.StatusCode, 413);
    EXPECT_EQ(e.Message, "too large");
  }
  // Status 200 alone is not enough: a body that is not JSON fails in the parser at its first
  // character.
  api.on("POST", "/api/v1/my/file_upload", 200, "<html>");
  EXPECT_EQ(errorOf([&] { PostFileUpload(client, file("a.txt"), ""); }),
            "parse response: invalid character '<' looking for beginning of value");
  // Valid JSON of the wrong type is refused too: the number 1 is not turned into the text "1", and
  // the message names the record, the key and the expected type.
  api.on("POST", "/api/v1/ai/audio/transcriptions", 200, R"({"text":1})");
  EXPECT_EQ(errorOf([&] { PostTranscription(client, file("a.mp3"), "", ""); }),
            "parse response: json: cannot unmarshal number into field TranscriptionResponse.text of type string");
}

TEST_F(UploadsTest, SpeechSendsJSONAndReturnsTheAudio) {
  // The explicit length keeps the zero bytes; built from the bare literal, the string would stop
  // after four bytes.
  const std::string audio("ID3\x04\0\0audio", 12);
  api.on("POST", "/api/v1/ai/audio/speech", Reply{200, audio, "audio/mpeg"});
  client.SetConfirmation("appr-2");
  EXPECT_EQ(PostTTSSpeech(client, {.Input = "Hallo <Welt>", .Voice = "nova", .Speed = 1.25}), audio);
  auto r = api.last("POST", "/api/v1/ai/audio/speech");
  EXPECT_EQ(r.body, R"({"input":"Hallo \u003cWelt\u003e","voice":"nova","speed":1.25})");
  EXPECT_EQ(r.header("Authorization"), "Bearer k-up");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "vandu-cli");
  EXPECT_FALSE(r.hasHeader("Accept"));
  EXPECT_FALSE(r.hasHeader("X-Confirmation-Id"));
  EXPECT_EQ(trace.str(), "");

  // The route is registered again for each further answer, and the newest has to win. An empty 200
  // comes back as an empty string, not as an error.
  api.on("POST", "/api/v1/ai/audio/speech", Reply{200, ""});
  EXPECT_EQ(PostTTSSpeech(client, {.Input = "x"}), "");

  api.on("POST", "/api/v1/ai/audio/speech", Reply::json(400, {{"error", "voice unknown"}}));
  try {
    PostTTSSpeech(client, {.Input = "x", .Voice = "bob"});
    FAIL() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_EQ(e.Message, "voice unknown");
  }
  // The page has 6 + 300 + 7 = 313 bytes, long enough to be cut: the message keeps the first 200,
  // the opening tag and 194 x, and then adds three dots.
  const std::string page = "<html>" + std::string(300, 'x') + "</html>";
  api.on("POST", "/api/v1/ai/audio/speech", Reply::text(502, page, "text/html"));
  EXPECT_EQ(errorOf([&] { PostTTSSpeech(client, {.Input = "x"}); }),
            "HTTP 502: " + page.substr(0, 200) + "...");
}

TEST(ContentTypeTest, Tables) {
  // One name goes through all three resolvers because the answer depends on the use: clip.mp4 is
  // audio/mp4 as audio, video/mp4 as a file and application/octet-stream as an image.
  struct Row {
    std::string path, audio, image, file;
  };
  // What counts is the text after the last dot of the last path component: archive.tar.gz is
  // looked up as gz, and the dot in dir.v2/noext belongs to the folder. Without a match, audio
  // falls back to audio/mpeg and the other two to application/octet-stream.
  const std::vector<Row> rows = {
      {"voice.OGG", "audio/ogg", "application/octet-stream", "audio/ogg"},
      {"a.opus", "audio/ogg", "application/octet-stream", "audio/ogg"},
      {"a.wav", "audio/wav", "application/octet-stream", "audio/wav"},
      {"a.flac", "audio/flac", "application/octet-stream", "audio/flac"},
      {"clip.mp4", "audio/mp4", "application/octet-stream", "video/mp4"},
      {"noext", "audio/mpeg", "application/octet-stream", "application/octet-stream"},
      {"dir.v2/noext", "audio/mpeg", "application/octet-stream", "application/octet-stream"},
      {"photo.JPEG", "audio/mpeg", "image/jpeg", "image/jpeg"},
      {"p.webp", "audio/mpeg", "image/webp", "image/webp"},
      {"p.avif", "audio/mpeg", "image/avif", "image/avif"},
      {"photo.bmp", "audio/mpeg", "application/octet-stream", "image/bmp"},
      {"archive.tar.gz", "audio/mpeg", "application/octet-stream", "application/gzip"},
      {"notes.txt", "audio/mpeg", "application/octet-stream", "text/plain; charset=utf-8"},
      {"data.csv", "audio/mpeg", "application/octet-stream", "text/csv; charset=utf-8"},
      {"f.ico", "audio/mpeg", "application/octet-stream", "image/vnd.microsoft.icon"},
      {"s.xsl", "audio/mpeg", "application/octet-stream", "text/xml; charset=utf-8"},
      {"app.mjs", "audio/mpeg", "application/octet-stream", "text/javascript; charset=utf-8"},
      {"tool.exe", "audio/mpeg", "application/octet-stream", "application/octet-stream"},
      {"x.unknownext", "audio/mpeg", "application/octet-stream", "application/octet-stream"},
      {"trailingdot.", "audio/mpeg", "application/octet-stream", "application/octet-stream"},
  };
  // None of these files is created, so the type has to come from the name alone, not from the
  // content.
  for (const auto& r : rows) {
    EXPECT_EQ(resolveAudioContentType(r.path), r.audio) << r.path;
    EXPECT_EQ(resolveImageContentType(r.path), r.image) << r.path;
    EXPECT_EQ(resolveFileContentType(r.path), r.file) << r.path;
  }
}

}  // namespace
}  // namespace vandu::api
