// `vandu send-file`, `send-image`, `send-voice`, `stt` and `tts` in a sandbox (private /tmp for the
// event log) against the fake API and a fake Telegram Bot API: what is uploaded and posted, the
// multipart parts Telegram gets, the lines printed, the chat events and the exit codes.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/proc.hpp"
#include "base/time.hpp"
#include "host/event_log.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

const char* kWebhook = "/api/v1/my/chat_webhook";
const char* kMediaBotToken = "123456:bot-token_X";

// The fake API has a plain HTTP address, so runs print this notice. Removing each occurrence lets
// the tests compare stderr with exact strings. The search restarts after each erase and ends
// because the text gets shorter every time.
std::string errText(const RunResult& r) {
  const std::string notice = "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  std::string err = r.err;
  for (auto at = err.find(notice); at != std::string::npos; at = err.find(notice)) err.erase(at, notice.size());
  return err;
}

// A failed lookup arrives as an exception, which becomes false here. Both programs are needed, and
// they are looked up in the environment of the test process, not in that of a CLI run, which can
// be given another systemPath.
bool haveFFmpeg() {
  try {
    base::lookPath("ffmpeg");
    base::lookPath("ffprobe");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A fresh bench per test, with replies that make every web-chat delivery succeed; a test then
// replaces only the reply it wants to fail. The member order matters: api and tg take the address
// of box and cli takes api, so box must be built first and destroyed last.
struct MediaBench {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  FakeTelegram tg{FakeTelegram::Options{.sandbox = &box}};
  CliRunner cli{api};
  TempDir files;
  MediaBench() {
    cli.options().inSandbox = &box;
    // Points the CLI at the fake Bot API, so that Telegram deliveries land in tg, where their
    // calls can be inspected.
    cli.options().env["VANDU_TELEGRAM_API_BASE"] = tg.url();
    cli.options().env["NO_COLOR"] = "1";
    // Blank counts as unset; a run sets its own.
    cli.options().env["VANDU_TELEGRAM_CHAT_ID"] = "";
    cli.options().env["VANDU_SESSION_KEY"] = "";
    // This domain is what the uploads and chat messages must carry as instance_domain.
    cli.home().write(".vandu/domain", "box.example.test\n");
    api.on("POST", kWebhook, 200, json{{"status", "queued"}});
    // Each upload route answers with a different URL, so the link in the chat message also shows
    // which route was used.
    api.on("POST", "/api/v1/my/file_upload", 200, json{{"url", "https://files.example/r.pdf"}, {"signed_id", "s"}});
    api.on("POST", "/api/v1/my/voice_upload", 200, json{{"url", "https://files.example/v.ogg"}, {"signed_id", "s"}});
    api.on("POST", "/api/v1/my/image_upload", 200, json{{"url", "https://files.example/i.png"}, {"signed_id", "s"}});
  }
  // Not part of the constructor, because some tests need the state without a token first. The CLI
  // reads the token from the .env file in its home.
  void botToken() { cli.home().write(".openclaw/.env", std::string("TELEGRAM_BOT_TOKEN=") + kMediaBotToken + "\n"); }
  // The returned path is both the CLI argument and the value that the logged events must repeat
  // under "file".
  std::string file(const std::string& name, const std::string& content) {
    writeFile(files.path(name), content);
    return files.path(name);
  }
  // Calling an empty std::function throws, so the default tweak has to be tested first. Changes
  // made by a tweak hold for that run only. Runs that feed stdin use cli.run directly.
  RunResult run(std::vector<std::string> args, const std::function<void(RunOptions&)>& tweak = {}) {
    return cli.run(args, [&](RunOptions& o) {
      if (tweak) tweak(o);
    });
  }
  // Returns every event logged so far in this sandbox, oldest first, so counts and indexes in a
  // test span all its earlier runs. The log's name carries the UTC date; a file that does not
  // exist yet means that nothing was logged and gives an empty list.
  std::vector<json> chatEvents() const {
    std::vector<json> out;
    const std::string path = box.path("/tmp/openclaw/chat-events-" + host::utcDate(base::now()) + ".log");
    if (!fileExists(path)) return out;
    std::string text = readFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      json j = json::parse(text.substr(start, nl - start));
      // The timestamp differs from run to run; without it a whole record can be compared with a
      // literal.
      j.erase("ts");
      out.push_back(j);
      start = nl + 1;
    }
    return out;
  }
};

TEST(SendFile, BothWithTelegramFailing) {
  VANDU_REQUIRE_SANDBOX();
  MediaBench b;
  b.botToken();
  // Telegram can refuse inside an HTTP 200 reply, so the "ok" field has to decide, not the status
  // code.
  b.tg.answer("sendDocument", Reply::json(200, {{"ok", false}, {"description", "Bad Request: chat not found"}}));
  const std::string path = b.file("report.pdf", "%PDF-1.4 data");
  auto r = b.run({"send-file", path, "--target", "both", "--caption", " Q1 "},
                 [](RunOptions& o) { o.env["VANDU_TELEGRAM_CHAT_ID"] = "777"; });
  // One delivery that worked is enough for exit 0; the one that failed shows up as a warning on
  // stderr.
  ASSERT_EQ(r.exitCode, 0) << r;
  // The line names the targets that were asked for. That Telegram failed can be seen in the
  // warning and in the "delivered" count of the last event.
  EXPECT_THAT(r.out, HasSubstr("✓ File sent to vanduchat+telegram\n"));
  EXPECT_EQ(errText(r), "warning: telegram: telegram sendDocument: Bad Request: chat not found\n");

  // The upload, then the chat message linking it (caption as given).
  auto up = b.api.last("POST", "/api/v1/my/file_upload");
  // part() gives a pointer, so its presence is asserted before the first use.
  ASSERT_NE(up.part("file"), nullptr);
  EXPECT_EQ(up.part("file")->content, "%PDF-1.4 data");
  EXPECT_EQ(up.part("instance_domain")->content, "box.example.test");
  const json msg = json::parse(b.api.last("POST", kWebhook).body);
  EXPECT_EQ(msg["role"], "ai");
  EXPECT_EQ(msg["action_type"], "sent");
  EXPECT_EQ(msg["channel_id"], "vanduchat");
  // The blanks around the caption survive here, and in the Telegram part below, whereas send-image
  // trims its caption.
  EXPECT_EQ(msg["content"], " Q1 \n\n[report.pdf](https://files.example/r.pdf)");
  EXPECT_EQ(msg["instance_domain"], "box.example.test");
  EXPECT_THAT(msg["message_id"].get<std::string>(), ::testing::StartsWith("vd-"));
  // The bench sets VANDU_SESSION_KEY to blank, and a blank key must leave the field out instead of
  // sending it empty.
  EXPECT_FALSE(msg.contains("session_key"));

  // Telegram's form (the fake lists parts by name; their order is checked where the form is built).
  ASSERT_EQ(b.tg.calls("sendDocument").size(), 1u);
  auto doc = b.tg.calls("sendDocument")[0];
  EXPECT_EQ(FakeTelegram::token(doc), kMediaBotToken);
  EXPECT_EQ(FakeTelegram::partNames(doc), (std::vector<std::string>{"caption", "chat_id", "document"}));
  EXPECT_EQ(doc.part("chat_id")->content, "777");
  EXPECT_EQ(doc.part("caption")->content, " Q1 ");
  EXPECT_EQ(doc.part("document")->filename, "report.pdf");
  EXPECT_EQ(doc.part("document")->contentType, "application/pdf");
  EXPECT_EQ(doc.part("document")->content, "%PDF-1.4 data");

  auto events = b.chatEvents();
  // One event per delivery in the order tried, web chat before Telegram, then the closing one.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (json{{"event", "file_vanduchat_sent"}, {"level", "info"},
                             {"data", {{"file", path}, {"url", "https://files.example/r.pdf"}}}}));
  EXPECT_EQ(events[1], (json{{"event", "file_telegram_failed"}, {"level", "error"},
                             {"data", {{"file", path}, {"error", "telegram sendDocument: Bad Request: chat not found"}}}}));
  EXPECT_EQ(events[2]["event"], "send_file_done");
  // Two targets were tried and one accepted the file, so the count is 1.
  EXPECT_EQ(events[2]["data"]["delivered"], 1);
  // The duration varies, so only its type is checked, and the record is not compared as a whole.
  EXPECT_TRUE(events[2]["data"]["duration_ms"].is_number_integer());
}

TEST(SendFile, FailuresAndSilence) {
  VANDU_REQUIRE_SANDBOX();
  MediaBench b;
  // A missing file fails even with --silent, before anything is sent or logged.
  auto r = b.run({"send-file", "/nope/missing.txt", "--silent"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "file not found: /nope/missing.txt\n");
  // The upper-case extension is deliberate input: the Telegram part further down must still be
  // application/pdf.
  const std::string path = b.file("notes.PDF", "x");
  // A wrong target is an error in the call, not a failed delivery, so --silent does not turn it
  // into exit 0.
  r = b.run({"send-file", path, "--target", "email", "--silent"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "unknown target \"email\" (use auto|vanduchat|telegram|both)\n");
  EXPECT_TRUE(b.chatEvents().empty());
  // Neither bad call may leave a trace: the log is empty and no route below /api/v1/my/ was
  // called.
  EXPECT_EQ(b.api.count("POST", "/api/v1/my/*"), 0u);

  // Telegram only, no token: the command fails with the bot-token message …
  r = b.run({"send-file", path, "--target", "tg"});
  // Telegram is the only target here, so its failure is the failure of the command; with "both" it
  // would be a warning.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "telegram: telegram bot token unavailable (TELEGRAM_BOT_TOKEN missing in ~/.openclaw/.env)\n");
  // … and the chat id is checked next.
  b.botToken();
  r = b.run({"send-file", path, "--target", "tg"});
  EXPECT_THAT(errText(r), HasSubstr("telegram chat id missing ($VANDU_TELEGRAM_CHAT_ID not set;"));

  // Telegram answers 413 with a long page: the first 400 bytes, trimmed.
  const std::string page = "\n<html>" + std::string(600, 'z');
  b.tg.answer("sendDocument", Reply::text(413, page, "text/html"));
  r = b.run({"send-file", path, "--target", "tg"}, [](RunOptions& o) { o.env["VANDU_TELEGRAM_CHAT_ID"] = "1"; });
  EXPECT_EQ(r.exitCode, 1);
  // The cut comes before the trim. The first 400 bytes include the leading newline, and trimming
  // removes it, which leaves 399 characters from index 1. Trimming first would leave 400.
  EXPECT_EQ(errText(r), "telegram: telegram sendDocument HTTP 413: " + page.substr(1, 399) + "\n");
  EXPECT_EQ(b.tg.calls("sendDocument").back().part("document")->contentType, "application/pdf");
  // Without --caption the form has no caption part at all, not an empty one.
  EXPECT_EQ(FakeTelegram::partNames(b.tg.calls("sendDocument").back()),
            (std::vector<std::string>{"chat_id", "document"}));

  // The web chat refuses: with --silent one "send-file:" line and exit 0; without, its exit code.
  b.api.on("POST", "/api/v1/my/file_upload", 401, json{{"error", "invalid key"}});
  r = b.run({"send-file", path, "--silent"});
  // With --silent a failed delivery no longer fails the command, but one line on stderr still says
  // what happened.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(errText(r), ::testing::StartsWith("send-file: vanduchat: file upload: "));
  r = b.run({"send-file", path});
  // The exit code follows the HTTP status: 401 gives 2 here, 422 gives 4 in the stt test, and 500
  // and 502 give 1 elsewhere in these tests.
  EXPECT_EQ(r.exitCode, 2);
  auto events = b.chatEvents();
  ASSERT_FALSE(events.empty());
  // The failure is the last event: when no delivery works, no send_file_done follows it.
  EXPECT_EQ(events.back()["event"], "file_vanduchat_failed");
  // The upload itself failed, so there was no URL yet to log.
  EXPECT_EQ(events.back()["data"]["url"], "");
}

TEST(SendImage, CaptionChannelAndSession) {
  VANDU_REQUIRE_SANDBOX();
  MediaBench b;
  const std::string path = b.file("chart.png", "PNG");
  // The blanks and the newline around the caption, and around the session key, are there to be
  // trimmed; the message below must hold both without them.
  auto r = b.run({"send-image", path, "--caption", "  Monthly revenue \n", "--channel", "web"},
                 [](RunOptions& o) { o.env["VANDU_SESSION_KEY"] = " p_sales "; });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Image sent\n"));
  const json msg = json::parse(b.api.last("POST", kWebhook).body);
  // The caption and the image are separate Markdown paragraphs, so an empty line stands between
  // them.
  EXPECT_EQ(msg["content"], "Monthly revenue\n\n![generated image](https://files.example/i.png)");
  EXPECT_EQ(msg["channel_id"], "web");
  EXPECT_EQ(msg["session_key"], "p_sales");
  EXPECT_EQ(msg["role"], "ai");
  EXPECT_EQ(b.api.last("POST", "/api/v1/my/image_upload").part("image")->contentType, "image/png");

  r = b.run({"send-image", path}, [&](RunOptions& o) { o.cwd = b.files.path(); });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(json::parse(b.api.last("POST", kWebhook).body)["channel_id"], "vanduchat");
  // Without a caption the content is the image alone, with no empty lines left in front of it.
  EXPECT_EQ(json::parse(b.api.last("POST", kWebhook).body)["content"], "![generated image](https://files.example/i.png)");

  // Only the chat message fails from here on; the upload still works, which is why the error reads
  // "relay failed" and not an upload error.
  b.api.on("POST", kWebhook, 500, json{{"error", "down"}});
  r = b.run({"send-image", path, "--silent"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(errText(r), ::testing::StartsWith("send-image: "));
  r = b.run({"send-image", path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(errText(r), ::testing::StartsWith("relay failed: "));
  auto events = b.chatEvents();
  // Four runs, one event each: two images sent, then two failed relays. The --silent run is logged
  // like the other.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["event"], "image_sent");
  EXPECT_EQ(events[0]["data"]["channel"], "web");
  // The expected error is taken from the event itself, so its wording is left open while the event
  // name, level, channel and set of keys are fixed.
  EXPECT_EQ(events[2], (json{{"event", "image_relay_failed"}, {"level", "error"},
                             {"data", {{"channel", "vanduchat"}, {"error", events[2]["data"]["error"]}}}}));
}

TEST(SendVoice, WebChatPayloadAndTelegramVoice) {
  VANDU_REQUIRE_SANDBOX();
  // The test makes a real clip and needs its duration and waveform, so it is skipped where the
  // tools are missing; the next test covers a run without them.
  if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  MediaBench b;
  b.botToken();
  const std::string clip = b.files.path("note.mp3");
  // A generated tone of 2.4 seconds, so the test needs no audio file of its own. Both the web chat
  // and Telegram must report its length as the whole number 2.
  ASSERT_TRUE(base::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=2.4", clip}).ok());
  auto r = b.run({"send-voice", clip, "--target", "both", "--channel", "other"},
                 [](RunOptions& o) { o.env["VANDU_TELEGRAM_CHAT_ID"] = "55"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Voice message sent to vanduchat+telegram\n"));

  const json msg = json::parse(b.api.last("POST", kWebhook).body);
  EXPECT_EQ(msg["role"], "voice");
  EXPECT_EQ(msg["action_type"], "received");
  // The message keeps "vanduchat" although --channel says "other"; the flag's value appears only
  // in the logged event below.
  EXPECT_EQ(msg["channel_id"], "vanduchat");
  EXPECT_EQ(msg["content"], "🎤 [Voice message](https://files.example/v.ogg)");
  EXPECT_EQ(msg["duration"], 2);
  // The clip is reduced to a waveform of 32 points whatever its length, none of them above 1.
  ASSERT_EQ(msg["waveform"].size(), 32u);
  for (const auto& p : msg["waveform"]) EXPECT_LE(p.get<double>(), 1.0);
  // The web chat gets the original mp3 under its own name, while Telegram below gets a converted
  // copy.
  EXPECT_EQ(b.api.last("POST", "/api/v1/my/voice_upload").part("audio")->filename, "note.mp3");

  ASSERT_EQ(b.tg.calls("sendVoice").size(), 1u);
  auto voice = b.tg.calls("sendVoice")[0];
  EXPECT_EQ(FakeTelegram::partNames(voice), (std::vector<std::string>{"chat_id", "duration", "voice"}));
  EXPECT_EQ(voice.part("duration")->content, "2");
  EXPECT_EQ(voice.part("voice")->contentType, "audio/ogg");
  EXPECT_THAT(voice.part("voice")->filename, ::testing::MatchesRegex("vandu-tg-voice-.*\\.ogg"));
  // Every Ogg page starts with the bytes "OggS", so this shows that the content was converted and
  // not just renamed.
  EXPECT_EQ(voice.part("voice")->content.substr(0, 4), "OggS");
  // The temporary Opus copy is gone.
  auto left = base::run({"sh", "-c", "ls /proc/" + std::to_string(b.box.pid()) + "/root/tmp | grep -c vandu-tg-voice || true"});
  // The folder is read through /proc/<pid>/root, which shows the file system as the sandbox sees
  // it. grep -c prints 0 when nothing matches but then exits with 1, hence the "|| true".
  EXPECT_EQ(left.out, "0\n");

  auto events = b.chatEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "voice_vanduchat_sent");
  EXPECT_EQ(events[0]["data"]["channel"], "other");
  EXPECT_EQ(events[1]["event"], "voice_telegram_sent");
  EXPECT_EQ(events[2]["event"], "send_voice_done");
  EXPECT_EQ(events[2]["data"]["delivered"], 2);
}

TEST(SendVoice, WithoutFFmpegAndSilentFailures) {
  VANDU_REQUIRE_SANDBOX();
  MediaBench b;
  // The content is no audio, so the run can only succeed if the file is passed on without being
  // decoded.
  const std::string clip = b.file("note.wav", "RIFF-not-really");
  // Telegram target, --silent, no token: one "send-voice:" line, exit 0, the failure logged.
  auto r = b.run({"send-voice", clip, "--target", "telegram", "--silent"},
                 [](RunOptions& o) { o.systemPath = "/nonexistent"; });
  // This run also has no ffmpeg, but the missing token is what gets reported.
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(errText(r), HasSubstr("send-voice: telegram: telegram bot token unavailable"));
  EXPECT_EQ(b.chatEvents().back()["event"], "voice_telegram_failed");

  // Without ffmpeg: one notice per Telegram delivery, the file sent unchanged as "audio/ogg", and
  // the web-chat message carries neither waveform nor duration.
  b.botToken();
  r = b.run({"send-voice", clip, "--target", "both"}, [](RunOptions& o) {
    o.systemPath = "/nonexistent";
    o.env["VANDU_TELEGRAM_CHAT_ID"] = "55";
  });
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string notice = "ℹ ffmpeg not found — sending original audio (Telegram may render as audio attachment "
                             "instead of voice bubble)\n";
  // Comparing all of stderr proves that the notice comes exactly once and that nothing else is
  // printed with it.
  EXPECT_EQ(errText(r), notice);
  auto voice = b.tg.calls("sendVoice").back();
  // The length cannot be measured without the tools, so the duration part is left out and not sent
  // as zero.
  EXPECT_EQ(FakeTelegram::partNames(voice), (std::vector<std::string>{"chat_id", "voice"}));
  EXPECT_EQ(voice.part("voice")->filename, "note.wav");
  // The type is audio/ogg even though the name still ends in .wav: the label does not follow the
  // file's extension.
  EXPECT_EQ(voice.part("voice")->contentType, "audio/ogg");
  EXPECT_EQ(voice.part("voice")->content, "RIFF-not-really");
  const json msg = json::parse(b.api.last("POST", kWebhook).body);
  EXPECT_FALSE(msg.contains("waveform"));
  EXPECT_FALSE(msg.contains("duration"));
}

TEST(STT, JSONCarriesOnlyTheRecord) {
  VANDU_REQUIRE_SANDBOX();
  MediaBench b;
  b.api.on("POST", "/api/v1/ai/audio/transcriptions", 200, json{{"text", "hallo welt"}, {"duration", 1.5}});
  const std::string clip = b.file("memo.ogg", "OggS...");
  auto r = b.run({"-o", "json", "stt", clip, "--language", "de"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The fake's JSON body lists "duration" first, because nlohmann::json sorts its keys, so the
  // order seen here is the command's own. Comparing all of stdout also proves that no status line
  // mixes with the JSON.
  EXPECT_EQ(r.out, "{\n  \"text\": \"hallo welt\",\n  \"duration\": 1.5\n}\n");
  auto sent = b.api.last("POST", "/api/v1/ai/audio/transcriptions");
  EXPECT_EQ(FakeTelegram::partNames(sent), (std::vector<std::string>{"file", "language", "model"}));
  // No model was given on the command line; this is the default that gets sent.
  EXPECT_EQ(sent.part("model")->content, "whisper-1");

  r = b.run({"stt", clip});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The plain form may print other lines first, so only the end of the output is fixed.
  EXPECT_THAT(r.out, ::testing::EndsWith("hallo welt\n"));

  b.api.on("POST", "/api/v1/ai/audio/transcriptions", 422, json{{"error", "unsupported"}});
  r = b.run({"stt", clip});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_THAT(errText(r), ::testing::StartsWith("transcription failed: "));
  auto events = b.chatEvents();
  // Three runs leave one event each: two transcripts, then the failure.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "stt_ok");
  // The length of "hallo welt" is 10, counting the space.
  EXPECT_EQ(events[0]["data"]["text_len"], 10);
  EXPECT_EQ(events[2]["event"], "stt_failed");
  // The failed run had no --language; the event keeps the field with an empty value.
  EXPECT_EQ(events[2]["data"]["language"], "");
}

TEST(TTS, RequestFormatsAndDeliveries) {
  VANDU_REQUIRE_SANDBOX();
  MediaBench b;
  b.api.on("POST", "/api/v1/ai/audio/speech", Reply::text(200, "AUDIO-BYTES", "audio/mpeg"));

  // Web chat only: mp3, steering text from language and trimmed instructions, no speed.
  auto r = b.run({"tts", "Hallo", "--language", "German", "--instructions", "  calm  "});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Voice message sent to vanduchat (voice: alloy)\n"));
  // The language becomes a sentence, and the trimmed instructions follow after one space: "German"
  // and "  calm  " give "Speak in German. calm". As the whole body is compared, a "speed" field
  // would fail the test.
  EXPECT_EQ(json::parse(b.api.last("POST", "/api/v1/ai/audio/speech").body),
            (json{{"input", "Hallo"}, {"model", "tts-1"}, {"voice", "alloy"}, {"response_format", "mp3"},
                  {"instructions", "Speak in German. calm"}}));
  auto up = b.api.last("POST", "/api/v1/my/voice_upload");
  EXPECT_THAT(up.part("audio")->filename, ::testing::MatchesRegex("vandu-tts-.*\\.mp3"));
  // The bytes of the speech reply are uploaded unchanged.
  EXPECT_EQ(up.part("audio")->content, "AUDIO-BYTES");

  // Telegram among the targets: opus in an .ogg file for both, web chat first; text from stdin.
  b.botToken();
  // There is no text argument, so the text comes from stdin, and the request below must hold it
  // trimmed.
  r = b.cli.run({"tts", "--target", "both", "--speed", "0.85", "--voice", "nova"}, [](RunOptions& o) {
    o.input = "  piped text \n";
    o.env["VANDU_TELEGRAM_CHAT_ID"] = "9";
    o.systemPath = "/nonexistent";  // no ffmpeg: the .ogg goes as it is
  });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Voice message sent to vanduchat+telegram (voice: nova)\n"));
  const json req = json::parse(b.api.last("POST", "/api/v1/ai/audio/speech").body);
  EXPECT_EQ(req["input"], "piped text");
  // One recording serves both targets, so Telegram among them switches the web chat's file to opus
  // in .ogg as well.
  EXPECT_EQ(req["response_format"], "opus");
  EXPECT_EQ(req["speed"], 0.85);
  EXPECT_THAT(b.api.last("POST", "/api/v1/my/voice_upload").part("audio")->filename,
              ::testing::MatchesRegex("vandu-tts-.*\\.ogg"));
  EXPECT_THAT(b.tg.calls("sendVoice").back().part("voice")->filename, ::testing::MatchesRegex("vandu-tts-.*\\.ogg"));
  // The temporary audio file is gone.
  auto left = base::run({"sh", "-c", "ls /proc/" + std::to_string(b.box.pid()) + "/root/tmp | grep -c vandu-tts || true"});
  EXPECT_EQ(left.out, "0\n");

  // No text: the same message from a pipe holding blanks.
  r = b.cli.run({"tts"}, [](RunOptions& o) { o.input = "  \n"; });
  // Blank input counts as no text after trimming, and the command stops with a usage error.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "text is required (use argument or pipe via stdin)\n");

  // The speech request fails: with --silent a "tts:" line and exit 0.
  b.api.on("POST", "/api/v1/ai/audio/speech", 502, json{{"error", "upstream"}});
  r = b.run({"tts", "hi", "--silent"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(errText(r), ::testing::StartsWith("tts: "));
  r = b.run({"tts", "hi"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(errText(r), ::testing::StartsWith("TTS failed: "));

  auto events = b.chatEvents();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0]["event"], "voice_tts_ok");
  // The fake's reply "AUDIO-BYTES" is 11 bytes long.
  EXPECT_EQ(events[0]["data"]["audio_bytes"], 11);
  EXPECT_EQ(events[0]["data"]["format"], "mp3");
  EXPECT_EQ(events[1]["event"], "voice_vanduchat_sent");
  // The last run failed while the speech was being made, so no delivery event can follow this one.
  EXPECT_EQ(events.back()["event"], "voice_tts_failed");
}

// The speech is made but reaches nobody: a failure (exit 1, the first delivery's error, no
// "sent" line) unless --silent asks for fire-and-forget (exit 0, a "tts:" line).
TEST(TTS, EveryDeliveryFailingIsAFailureUnlessSilent) {
  VANDU_REQUIRE_SANDBOX();
  MediaBench b;
  b.botToken();
  // The speech request works, so each failure in this test comes from a delivery.
  b.api.on("POST", "/api/v1/ai/audio/speech", Reply::text(200, "AUDIO-BYTES", "audio/ogg"));
  b.api.on("POST", "/api/v1/my/voice_upload", 500, json{{"error", "storage down"}});
  b.tg.answer("sendVoice", Reply::json(400, json{{"ok", false}, {"description", "Bad Request: chat not found"}}));
  // Shared by both runs, so that --silent is the only difference between them.
  auto both = [](RunOptions& o) {
    o.env["VANDU_TELEGRAM_CHAT_ID"] = "9";
    o.systemPath = "/nonexistent";  // no ffmpeg: the .ogg goes as it is
  };

  RunResult r = b.run({"tts", "hi", "--target", "both"}, both);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Voice message sent")));
  // The first delivery's error, after the note that the audio goes unconverted.
  EXPECT_THAT(errText(r), ::testing::EndsWith("\nvanduchat: voice upload: HTTP 500: storage down\n"));
  // Counted before the second run adds its own call: the failed web-chat upload must not keep
  // Telegram from being tried.
  EXPECT_EQ(b.tg.calls("sendVoice").size(), 1u) << "a failed first delivery stopped the second";

  r = b.run({"tts", "hi", "--target", "both", "--silent"}, both);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Voice message sent")));
  // The same error as before, now behind "tts:", which is the only trace that a silent run leaves
  // on the terminal besides the ffmpeg note.
  EXPECT_THAT(errText(r), ::testing::EndsWith("\ntts: vanduchat: voice upload: HTTP 500: storage down\n"));
}

}  // namespace
}  // namespace vandu::commands
