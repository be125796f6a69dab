// Voice preparation for the agent's voice messages: a transcode to Ogg/Opus (so Telegram shows a
// voice bubble), a coarse waveform of peak levels (drawn by the web chat) and the length in whole
// seconds. All three run ffmpeg/ffprobe from the search path and fall back quietly when the
// program is missing or fails, so a voice note is always delivered, only less well presented.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandu::chat {

// Receives the one notice line a fallback of the transcode shows (without its line break).
using NoteFunc = std::function<void(const std::string&)>;

// A temporary Ogg/Opus copy of `input` (16 kHz, mono, 16 kbit/s, tuned for speech) in the
// temporary folder as vandu-tg-voice-*.ogg, or `input` itself when ffmpeg is missing or fails
// (one notice through `note`). The caller removes a returned path that differs from `input`.
std::string prepareForTelegramVoice(const std::string& input, const NoteFunc& note);

// Up to n peak levels between 0 and 1 of the clip decoded to mono 8 kHz 16-bit samples; none when
// n ≤ 0, ffmpeg is missing or fails, or it yields fewer than one sample.
std::optional<std::vector<double>> extractWaveformPeaks(const std::string& path, int n);

// The peaks of raw signed 16-bit little-endian samples (a trailing odd byte ignored): n becomes
// at most the sample count; bucket i covers samples [i*b, (i+1)*b) with b = samples / n; its
// peak is the largest absolute value (-32768 counts 32768) divided by the loudest bucket's (at
// least 1). Samples after the last bucket are not looked at.
std::optional<std::vector<double>> peaksFromSamples(std::string_view pcm, int n);

// Whole seconds of the clip by ffprobe; 0 when unknown.
long long probeAudioDurationSec(const std::string& path);

// ffprobe's duration text as whole seconds: rounded half up, at least 1 for a value above 0;
// 0 for anything that is not a positive number ("N/A", "").
long long durationFromProbeText(std::string_view text);

}  // namespace vandu::chat
