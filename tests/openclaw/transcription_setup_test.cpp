// The transcription runner: the steps the local and the remote form take (labels, scripts, the
// key handed to the local credential step), the setup-events entries, and how failures read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "openclaw/transcription.hpp"
#include "openclaw/transcription_setup.hpp"

namespace vandu::openclaw {
namespace {

using ::testing::ElementsAre;

// A target that records what ran; scripts answer from `answer` (by script text) and fail when
// their text equals `failScript`.
struct RecordingTarget {
  // Filled through step(), in call order. scripts and events are filled through the target's
  // callbacks, so one recorder sees both sides of a run.
  std::vector<std::string> labels;
  std::vector<TranscriptionScript> scripts;
  std::vector<std::string> events;
  // The lookup answer gets a newline added, as a command's output would have, so a runner that
  // didn't trim it would pass on "sk-test\n".
  std::string key = "sk-test";
  std::string failScript;
  bool restartFails = false;

  // The callbacks hold a pointer to this recorder, so it must outlive the target and stay at its
  // address during a run.
  TranscriptionTarget target(bool local) {
    TranscriptionTarget t;
    t.local = local;
    t.name = local ? "local" : "box";
    t.runScript = [this, local](const TranscriptionScript& s) {
      scripts.push_back(s);
      if (s.script == failScript) throw vandu::Error("exit status 1: boom");
      // The lookup is matched by its full text for this form; other scripts get an empty answer.
      if (s.script == keyLookupScript(local)) return key + "\n";
      return std::string();
    };
    t.restartGateway = [this] {
      if (restartFails) throw vandu::Error("unit failed");
    };
    t.logEvent = [this](const std::string& event, const std::string& level, const nlohmann::json& data) {
      // One string per event, as "event level data". The default nlohmann object dumps its keys
      // sorted, which is why "phase" comes before "target" in the expected text.
      events.push_back(event + " " + level + " " + data.dump());
    };
    return t;
  }
  TranscriptionStepFunc step() {
    return [this](const std::string& label, const std::function<std::string()>& work) {
      // The label is noted before the work runs, so a step that throws is listed too. The work's
      // answer and its exceptions go straight back to the runner.
      labels.push_back(label);
      return work();
    };
  }
};

TEST(TranscriptionRunner, LocalAndRemoteEnableTakeTheirOwnSteps) {
  RecordingTarget local;
  TranscriptionChange c = enableTranscription(local.target(true), local.step());
  EXPECT_EQ(c.instance, "local");
  EXPECT_FALSE(c.withTTS);
  EXPECT_THAT(local.labels, ElementsAre("Reading local config", "Enabling audio transcription",
                                        "Registering transcription credentials", "Restarting gateway"));
  // Four labels but three scripts, since the restart goes through restartGateway. The size is
  // asserted because the indexing below would otherwise read past the end.
  ASSERT_EQ(local.scripts.size(), 3u);
  EXPECT_EQ(local.scripts[2].script, addAuthProfileScript(true));
  // The key found by the lookup (trimmed) reaches the credential step through the environment.
  EXPECT_EQ(local.scripts[2].env, (std::vector<std::pair<std::string, std::string>>{{"VANDU_API_KEY", "sk-test"}}));
  ASSERT_EQ(local.events.size(), 3u);
  EXPECT_EQ(local.events[0], R"(gateway_restart_attempt warn {"phase":"transcription_enable","target":"local"})");
  EXPECT_THAT(local.events[1], ::testing::StartsWith("gateway_restart_ok warn "));
  EXPECT_EQ(local.events[2], R"(transcription_enabled info {"instance":"local","target":"local"})");

  RecordingTarget remote;
  c = enableTranscription(remote.target(false), remote.step());
  EXPECT_EQ(c.instance, "box");
  EXPECT_TRUE(c.withTTS);
  EXPECT_THAT(remote.labels, ElementsAre("Reading instance config", "Enabling audio transcription",
                                         "Enabling text-to-speech", "Registering audio credentials",
                                         "Restarting gateway"));
  // Text-to-speech adds one script in the remote form, which moves the credential script from
  // index 2 to 3.
  ASSERT_EQ(remote.scripts.size(), 4u);
  EXPECT_EQ(remote.scripts[3].script, addAuthProfileScript(false));
  EXPECT_TRUE(remote.scripts[3].env.empty());  // the key never leaves the instance
  EXPECT_EQ(remote.events.back(), R"(transcription_enabled info {"instance":"box","target":"remote"})");
}

TEST(TranscriptionRunner, DisableAndStatusPerForm) {
  RecordingTarget local;
  disableTranscription(local.target(true), local.step());
  EXPECT_THAT(local.labels, ElementsAre("Disabling audio transcription", "Removing transcription credentials",
                                        "Restarting gateway"));
  // This argument runs opposite to the one of target(): the local form expects false and the
  // remote one true, while addAuthProfileScript and keyLookupScript take the local flag as it is.
  EXPECT_EQ(local.scripts[0].script, disableAudioScript(false));
  // The local entry carries no instance, unlike the remote one and unlike the local enable entry.
  EXPECT_EQ(local.events.back(), R"(transcription_disabled info {"target":"local"})");

  RecordingTarget remote;
  disableTranscription(remote.target(false), remote.step());
  EXPECT_THAT(remote.labels, ElementsAre("Disabling audio transcription", "Disabling text-to-speech",
                                         "Removing audio credentials", "Restarting gateway"));
  EXPECT_EQ(remote.scripts[0].script, disableAudioScript(true));
  EXPECT_EQ(remote.events.back(), R"(transcription_disabled info {"instance":"box","target":"remote"})");

  // Status: the remote read is not failed by an "ERROR:" line; an unreadable answer is a parse error.
  RecordingTarget status;
  try {
    // The recorder has no answer for the status script and returns an empty string, which is not
    // valid JSON, so the parse must throw.
    readTranscriptionStatus(status.target(false), status.step());
    ADD_FAILURE() << "an empty answer must not parse";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to parse status: "));
  }
  EXPECT_THAT(status.labels, ElementsAre("Checking audio status"));
  ASSERT_EQ(status.scripts.size(), 1u);
  EXPECT_FALSE(status.scripts[0].errorLineFails);
  EXPECT_EQ(status.scripts[0].script, statusScript(true));
}

TEST(TranscriptionRunner, FailuresNameTheStepAndStopTheRun) {
  struct Case {
    bool local;
    std::string key;
    bool failEnableAudio;
    bool restartFails;
    std::string error;
    std::string lastEvent;  // "" when none is written
  };
  // A key of "NOT_FOUND" and one that is blank after trimming both count as missing, and the
  // remote message adds "on instance".
  const Case cases[] = {
      {true, "NOT_FOUND", false, false, "no Vandu AI API key found — is Vandu AI activated?", ""},
      {false, "  ", false, false, "no Vandu AI API key found on instance — is Vandu AI activated?", ""},
      {false, "sk", true, false, "failed to write audio config: exit status 1: boom", ""},
      {true, "sk", false, true, "failed to restart gateway: unit failed", "gateway_restart_failed"},
  };
  for (const auto& c : cases) {
    RecordingTarget r;
    r.key = c.key;
    r.restartFails = c.restartFails;
    // Matching is by the whole script text, so the failure hits the audio step, after the key
    // lookup has succeeded.
    if (c.failEnableAudio) r.failScript = enableAudioScript();
    try {
      enableTranscription(r.target(c.local), r.step());
      ADD_FAILURE() << c.error;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The key and audio failures come before the restart, where the first event is written, so the
    // list must be empty.
    if (c.lastEvent.empty()) {
      EXPECT_TRUE(r.events.empty()) << c.error;
    } else {
      ASSERT_FALSE(r.events.empty());
      EXPECT_THAT(r.events.back(), ::testing::StartsWith(c.lastEvent + " error ")) << c.error;
    }
  }
}

}  // namespace
}  // namespace vandu::openclaw
