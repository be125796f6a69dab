// The pieces of media delivery: target resolution, the session key of the working folder, the
// waveform buckets and duration rounding, real ffmpeg/ffprobe on clips made here (and a search
// path without them), the MIME table, and how a Bot API answer is judged.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/proc.hpp"
#include "chat/delivery.hpp"
#include "chat/session_key.hpp"
#include "chat/voice.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::chat {
namespace {

using ::testing::HasSubstr;

// Packs each value as a 16-bit sample, low byte first, the s16le layout used for raw PCM below.
// For example -200 becomes 0xFF38 and is stored as the bytes 38 ff. Values must fit -32768..32767,
// or the narrowing changes them.
std::string samples(const std::vector<int>& values) {
  std::string out;
  for (int v : values) {
    // The detour through an unsigned type makes `u >> 8` yield the plain high byte of a negative
    // sample, with no sign bits shifted in.
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Relies on lookPath throwing for a program that is not on PATH. Both programs have to be found,
// since the clips are made with ffmpeg and measured with ffprobe.
bool haveFFmpeg() {
  try {
    base::lookPath("ffmpeg");
    base::lookPath("ffprobe");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would end only the helper and the test would run on.
#define REQUIRE_FFMPEG() \
  if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (Debian package ffmpeg)"

// A clip made by ffmpeg from its lavfi source: `source` such as "sine=frequency=440:duration=1.5".
std::string makeClip(const bench::TempDir& dir, const std::string& name, const std::string& source) {
  // ffmpeg picks the container from the extension in `name`, so callers choose the format by
  // naming the file.
  const std::string path = dir.path(name);
  auto r = base::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, path});
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string. The path is therefore returned even when ffmpeg failed, with the
  // failure already recorded.
  EXPECT_TRUE(r.ok()) << r.err;
  return path;
}

// An empty target and "auto" depend on the chat ID, where a blank one counts as unset; named
// targets give the same result whatever the variable holds. Names are matched without regard to
// case or surrounding blanks, and files and voice notes must resolve alike.
TEST(DeliveryTargets, Table) {
  bench::ScopedEnv env;
  struct Case {
    std::string target;
    const char* chatID;  // nullptr: unset
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", nullptr, {"vanduchat"}},
      {"auto", "12345", {"telegram"}},
      {"AUTO", "   ", {"vanduchat"}},
      {" tg ", nullptr, {"telegram"}},
      {"Telegram", nullptr, {"telegram"}},
      {"web", "1", {"vanduchat"}},
      {"chat", nullptr, {"vanduchat"}},
      {"all", nullptr, {"vanduchat", "telegram"}},
      {"both", "1", {"vanduchat", "telegram"}},
  };
  for (const auto& c : cases) {
    // Each row sets or clears the variable itself, so no row inherits the chat ID of the row
    // before it.
    if (c.chatID) env.set("VANDU_TELEGRAM_CHAT_ID", c.chatID);
    else env.unset("VANDU_TELEGRAM_CHAT_ID");
    EXPECT_EQ(resolveFileTargets(c.target), c.want) << c.target;
    EXPECT_EQ(resolveVoiceTargets(c.target), c.want) << c.target;
  }
  try {
    // The message has to quote the target exactly as it was given, leading space and capital
    // included, although matching ignores both. FAIL returns from the test, so a missing error
    // does not run into the catch below.
    resolveFileTargets(" Email");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown target \" Email\" (use auto|vanduchat|telegram|both)");
  }
}

// Every target is tried even after one failed; the count covers only the ones that took the item,
// the first failure (named by its target) is kept, and each attempt is recorded with its outcome.
TEST(DeliverToTargets, EveryTargetTriedAndTheFirstFailureKept) {
  struct Case {
    std::vector<std::string> targets;
    bool telegramFails, webFails;
    int delivered;
    std::string firstFailure;  // "" when none
    std::string recorded;
  };
  const Case cases[] = {
      {{"vanduchat"}, false, false, 1, "", "vanduchat:ok "},
      {{"vanduchat", "telegram"}, false, false, 2, "", "vanduchat:ok telegram:ok "},
      {{"vanduchat", "telegram"}, false, true, 1, "vanduchat: upload broke", "vanduchat:fail telegram:ok "},
      {{"vanduchat", "telegram"}, true, false, 1, "telegram: bot gone", "vanduchat:ok telegram:fail "},
      {{"vanduchat", "telegram"}, true, true, 0, "vanduchat: upload broke", "vanduchat:fail telegram:fail "},
      {{"telegram"}, true, false, 0, "telegram: bot gone", "telegram:fail "},
  };
  for (const auto& c : cases) {
    std::string recorded;
    TargetDelivery how;
    // The two channels report failure differently: this one throws, while the web chat one returns
    // normally with `error` filled in. deliverToTargets has to turn both into the same kind of
    // failure.
    how.toTelegram = [&] {
      if (c.telegramFails) throw vandu::Error("bot gone");
    };
    how.toVanduChat = [&] {
      VanduChatDelivery d{"https://files/x", nullptr};
      if (c.webFails) d.error = std::make_exception_ptr(vandu::Error("upload broke"));
      return d;
    };
    // The recorder gets a VanduChatDelivery for Telegram too, so an exception thrown by toTelegram
    // has to arrive here as `d.error`; otherwise the attempt would be recorded as ok.
    how.record = [&](const std::string& target, const VanduChatDelivery& d) {
      recorded += target + (d.error ? ":fail " : ":ok ");
    };
    const TargetsDelivered got = deliverToTargets(c.targets, how);
    EXPECT_EQ(got.Delivered, c.delivered) << c.recorded;
    // FirstFailure is a null exception_ptr when every target took the item, so errorText is called
    // only when there is an exception to read. When both fail, the web chat's error wins because
    // it comes first in `targets`, not because of its kind.
    EXPECT_EQ(got.FirstFailure ? errorText(got.FirstFailure) : "", c.firstFailure) << c.recorded;
    EXPECT_EQ(recorded, c.recorded);
  }
}

TEST(SessionKey, WorkspaceFoldersAndOverrides) {
  bench::TempDir dir;
  const std::string oc = dir.path(".openclaw");
  // The key comes from the folder name after "workspace-", found by walking up from the given
  // path, so any depth below the project folder gives the same answer.
  EXPECT_EQ(sessionFromWorkspaceDir(oc + "/workspace-p_sales/reports/q1"), "p_sales");
  EXPECT_EQ(sessionFromWorkspaceDir(oc + "/workspace-p_sales"), "p_sales");
  EXPECT_EQ(sessionFromWorkspaceDir(oc + "/workspace/sub"), "");
  // The walk stops at the first "workspace" even below a project folder.
  EXPECT_EQ(sessionFromWorkspaceDir(oc + "/workspace-p_x/workspace/deep"), "");
  // A capital letter makes the name no valid key, so the result is empty rather than a lowercased
  // key.
  EXPECT_EQ(sessionFromWorkspaceDir(oc + "/workspace-p_Bad/x"), "");
  // The root is its own parent, so the walk needs an end of its own there.
  EXPECT_EQ(sessionFromWorkspaceDir("/"), "");

  bench::ScopedEnv env;
  env.set("VANDU_SESSION_KEY", "  p_env ");
  // An explicit key beats the variable. A key of blanks only counts as not given, and both sources
  // are trimmed before use.
  EXPECT_EQ(resolveVanduChatSession("  p_flag "), "p_flag");
  EXPECT_EQ(resolveVanduChatSession("   "), "p_env");
}

TEST(WaveformPeaks, BucketsFromSamples) {
  // Ten samples ask for 32: ten peaks, one per sample, relative to the loudest.
  auto ten = peaksFromSamples(samples({0, 100, -200, 400, 0, 0, 0, 0, 0, -400}), 32);
  ASSERT_TRUE(ten);
  // The loudest magnitude is 400, so 100 gives 0.25 and -200 gives 0.5: the sign is dropped before
  // dividing. These fractions are exact in binary, which is why comparing with == works.
  EXPECT_EQ(*ten, (std::vector<double>{0, 0.25, 0.5, 1, 0, 0, 0, 0, 0, 1}));

  // Silence: every peak 0 (the divisor never drops below 1).
  auto silent = peaksFromSamples(std::string(64 * 2, '\0'), 32);
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, std::vector<double>(32, 0.0));

  // -32768 counts as 32768: its bucket is 1.0 and the others are relative to 32768. Seven
  // samples in three buckets of two: the last sample is not looked at.
  auto click = peaksFromSamples(samples({16384, 0, -32768, 1, 8192, 0, -32768}), 3);
  ASSERT_TRUE(click);
  // Seven samples over three buckets leave two per bucket. The maxima are 16384, 32768 and 8192,
  // which divided by 32768 give 0.5, 1.0 and 0.25.
  EXPECT_EQ(*click, (std::vector<double>{0.5, 1.0, 0.25}));

  // A trailing odd byte is ignored; less than one sample gives no list; n ≤ 0 gives none.
  EXPECT_EQ(peaksFromSamples(samples({1000}) + "x", 4)->size(), 1u);
  EXPECT_FALSE(peaksFromSamples("x", 4));
  EXPECT_FALSE(peaksFromSamples(samples({1, 2}), 0));
}

// Halves round up, so 2.5 gives 3 and 2.49 gives 2. A positive length never becomes 0: 0.3 would
// round down to it but is raised to 1. That keeps 0 free to mean "unknown", the result for
// negative, zero, empty or non-numeric text.
TEST(AudioDuration, ProbeTextRounding) {
  const std::vector<std::pair<std::string, long long>> cases = {
      {"0.3\n", 1}, {"1.5", 2}, {"2.49", 2}, {"2.5", 3}, {" 61.0 ", 61}, {"N/A", 0}, {"", 0}, {"0", 0}, {"-3", 0},
      {"0.000001", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(durationFromProbeText(text), want) << text;
}

TEST(VoicePreparation, RealFFmpegOnGeneratedClips) {
  REQUIRE_FFMPEG();
  bench::TempDir dir;
  const std::string sine = makeClip(dir, "tone.wav", "sine=frequency=440:duration=1.5");
  EXPECT_EQ(probeAudioDurationSec(sine), 2);
  EXPECT_EQ(probeAudioDurationSec(makeClip(dir, "short.wav", "sine=frequency=440:duration=0.3")), 1);

  auto peaks = extractWaveformPeaks(sine, 32);
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->size(), 32u);
  // Peaks are relative to the loudest one, so the largest is exactly 1 however quiet the clip is.
  EXPECT_DOUBLE_EQ(*std::max_element(peaks->begin(), peaks->end()), 1.0);
  // Each bucket spans 1.5 s / 32, about 0.047 s, or some 20 periods of the 440 Hz tone. Every
  // bucket therefore contains full crests, and a low peak would mean that samples were misread or
  // skipped.
  for (double p : *peaks) EXPECT_GT(p, 0.5);

  auto silent = extractWaveformPeaks(makeClip(dir, "silence.wav", "anullsrc=r=8000:cl=mono:d=1"), 32);
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, std::vector<double>(32, 0.0));

  // Ten samples at 8 kHz decode to ten samples: ten peaks, not 32.
  bench::writeFile(dir.path("tiny.raw"), samples({0, 3000, 6000, 3000, 0, -3000, -6000, -3000, 0, 1500}));
  // Raw PCM has no header, so format, rate and channel count must be given before -i for ffmpeg to
  // read the file at all.
  ASSERT_TRUE(base::run({"ffmpeg", "-v", "error", "-f", "s16le", "-ar", "8000", "-ac", "1", "-i", dir.path("tiny.raw"),
                         dir.path("tiny.wav")})
                  .ok());
  auto tiny = extractWaveformPeaks(dir.path("tiny.wav"), 32);
  ASSERT_TRUE(tiny);
  // The loudest sample is 6000, so 3000 gives 0.5 and 1500 gives 0.25, with negative samples
  // counted by magnitude.
  EXPECT_EQ(*tiny, (std::vector<double>{0, 0.5, 1, 0.5, 0, 0.5, 1, 0.5, 0, 0.25}));

  std::vector<std::string> notes;
  bench::ScopedEnv env;
  // Points TMPDIR at this test's own folder, so a temporary file placed by that variable does not
  // land in the shared /tmp.
  env.set("TMPDIR", dir.path());
  const std::string ogg = prepareForTelegramVoice(sine, [&](const std::string& l) { notes.push_back(l); });
  EXPECT_TRUE(notes.empty());
  // Getting the input path back is the sign of a fallback. The test stops here in that case,
  // because probing the WAV would say nothing about the transcode.
  ASSERT_NE(ogg, sine);
  EXPECT_THAT(ogg, ::testing::MatchesRegex(".*/vandu-tg-voice-.*\\.ogg"));
  auto probe = base::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                          "default=noprint_wrappers=1", ogg});
  // Comparing the whole output also proves that there is a single stream. The noprint_wrappers
  // option removes the section lines, leaving bare key=value pairs.
  EXPECT_EQ(probe.out, "codec_name=opus\nsample_rate=48000\nchannels=1\n");

  // A file ffmpeg cannot read falls back to the original with one notice.
  const std::string junk = dir.path("junk.mp3");
  bench::writeFile(junk, "not audio");
  // Both calls append to the same vector, and the check that it was empty does not stop the test.
  // Clearing it keeps the count below to this call alone.
  notes.clear();
  EXPECT_EQ(prepareForTelegramVoice(junk, [&](const std::string& l) { notes.push_back(l); }), junk);
  ASSERT_EQ(notes.size(), 1u);
  // The text is checked in two pieces because the part between them is ffmpeg's own message, which
  // can differ between builds.
  EXPECT_THAT(notes[0], HasSubstr("⚠ telegram transcode failed (exit status 1: "));
  EXPECT_THAT(notes[0], HasSubstr(") — sending original"));
  // Unreadable audio is no error for the caller: the waveform is simply absent and the duration is
  // 0.
  EXPECT_FALSE(extractWaveformPeaks(junk, 32));
  EXPECT_EQ(probeAudioDurationSec(junk), 0);
}

TEST(VoicePreparation, WithoutFFmpegOnThePath) {
  bench::TempDir dir;
  bench::writeFile(dir.path("a.mp3"), "audio");
  bench::ScopedEnv env;
  // The folder is never created, so neither program can be found even on a machine that has them
  // installed.
  env.set("PATH", dir.path("empty-bin"));
  std::vector<std::string> notes;
  EXPECT_EQ(prepareForTelegramVoice(dir.path("a.mp3"), [&](const std::string& l) { notes.push_back(l); }),
            dir.path("a.mp3"));
  // A missing ffmpeg gets a notice of its own, distinct from the failed transcode above, and the
  // original path is still returned so that the message can be sent.
  EXPECT_EQ(notes, (std::vector<std::string>{"ℹ ffmpeg not found — sending original audio (Telegram may render as "
                                             "audio attachment instead of voice bubble)"}));
  EXPECT_FALSE(extractWaveformPeaks(dir.path("a.mp3"), 32));
  EXPECT_EQ(probeAudioDurationSec(dir.path("a.mp3")), 0);
}

TEST(SendFileMIME, SystemTable) {
  bench::TempDir dir;
  const std::string table = dir.path("mime.types");
  // The table covers tabs and spaces as separators, several extensions on one line, a comment
  // after an entry, and one extension listed twice, where the later line wins.
  bench::writeFile(table, "# comment\napplication/pdf\t\tpdf\ntext/markdown md markdown\nimage/png png # trailing\n"
                          "application/x-old pdf2\napplication/x-new pdf2\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/notes.PDF", "application/pdf"},
      {"/tmp/readme.md", "text/markdown; charset=utf-8"},
      {"a/b.c/pic.png", "image/png"},
      {"/tmp/archive.pdf2", "application/x-new"},
      {"/tmp/noext", "application/octet-stream"},
      {"/tmp/dot.", "application/octet-stream"},
      {"/tmp/x.unknownext", "application/octet-stream"},
      {"/tmp/trailing", "application/octet-stream"},
  };
  // Extensions match in any case, and a dot in a folder name such as b.c does not count. Markdown
  // gets a charset added that the table does not hold. A file with no extension, an empty one or
  // an unlisted one falls back to application/octet-stream.
  for (const auto& [path, want] : cases) EXPECT_EQ(resolveSendFileMIME(path, table), want) << path;
  // Debian's own table (media-types) knows PDF.
  struct stat st {};
  // Machines without the table skip this check, since the call without a table argument has
  // nothing to look up there.
  if (::stat("/etc/mime.types", &st) == 0) {
    EXPECT_EQ(resolveSendFileMIME("/tmp/notes.PDF"), "application/pdf");
  }
}

TEST(TelegramAnswer, Judged) {
  // judgeTelegramAnswer returns nothing on success and throws on failure, so this turns either
  // outcome into a string, with "" for an accepted answer.
  auto errorOf = [](long status, const std::string& body) -> std::string {
    try {
      judgeTelegramAnswer("sendDocument", status, body);
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  };
  EXPECT_EQ(errorOf(200, R"({"ok":true,"result":{}})"), "");
  // The HTTP status alone does not decide: an answer with ok false and a description is an error
  // even under 200, and the description becomes the message.
  EXPECT_EQ(errorOf(200, R"({"ok":false,"description":"Bad Request: chat not found"})"),
            "telegram sendDocument: Bad Request: chat not found");
  EXPECT_EQ(errorOf(200, R"({"ok":false})"), "");
  EXPECT_EQ(errorOf(200, "<html>not json</html>"), "");
  EXPECT_EQ(errorOf(302, R"({"ok":false,"description":"moved"})"), "telegram sendDocument: moved");
  const std::string html = "  <html>" + std::string(1000, 'x') + "</html>";
  // The body is cut to 400 bytes first and trimmed afterwards. The two leading spaces use up part
  // of that limit, so 398 bytes remain; trimming first would leave 400.
  EXPECT_EQ(errorOf(413, html), "telegram sendDocument HTTP 413: " + html.substr(2, 398));
  EXPECT_EQ(errorOf(500, " oops \n"), "telegram sendDocument HTTP 500: oops");
}

TEST(TelegramForms, FieldsInOrder) {
  MultipartForm doc = documentForm("42", " cap ", "r\"x.pdf", "application/pdf", "BYTES");
  const std::string ct = doc.contentType();
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u);
  // The boundary differs from form to form, so it is read back from the content type and the
  // expected body is built around it.
  const std::string b = ct.substr(ct.find('=') + 1);
  // Caption blanks are kept as they are, and a quote in the file name is escaped with a backslash
  // so that it cannot end the filename parameter early. The two dashes after the last boundary
  // close the body.
  EXPECT_EQ(doc.finish(), "--" + b + "\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n42\r\n" +
                              "--" + b + "\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\n cap \r\n" +
                              "--" + b + "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"r\\\"x.pdf\"\r\n" +
                              "Content-Type: application/pdf\r\n\r\nBYTES\r\n--" + b + "--\r\n");
  // An empty caption and a zero duration are left out.
  const std::string noCaption = documentForm("42", "", "a", "t/x", "").finish();
  EXPECT_EQ(noCaption.find("name=\"caption\""), std::string::npos);
  const std::string voice = voiceForm("7", 3, "v.ogg", "OggS").finish();
  EXPECT_LT(voice.find("name=\"chat_id\""), voice.find("name=\"duration\"\r\n\r\n3\r\n"));
  EXPECT_LT(voice.find("name=\"duration\""), voice.find("name=\"voice\"; filename=\"v.ogg\"\r\nContent-Type: audio/ogg"));
  EXPECT_EQ(voiceForm("7", 0, "v.ogg", "").finish().find("duration"), std::string::npos);
  // Each form has a boundary of its own.
  EXPECT_NE(voiceForm("7", 0, "v", "").contentType(), voiceForm("7", 0, "v", "").contentType());
}

TEST(FileMessage, CaptionRules) {
  // The link text is the last path component, so the folder on the instance does not show up in
  // the chat.
  EXPECT_EQ(fileMessageContent("/tmp/r.pdf", "", "https://u/1"), "[r.pdf](https://u/1)");
  EXPECT_EQ(fileMessageContent("/tmp/r.pdf", "  \t", "https://u/1"), "[r.pdf](https://u/1)");
  // Trimming only decides whether there is a caption at all; one with text in it is used
  // untrimmed, followed by a blank line and the link.
  EXPECT_EQ(fileMessageContent("/tmp/r.pdf", " Here ", "https://u/1"), " Here \n\n[r.pdf](https://u/1)");
}

}  // namespace
}  // namespace vandu::chat
