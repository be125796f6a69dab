/*
 * Turns an audio clip into what a chat needs to present it, by running ffmpeg or ffprobe as child
 * processes and reading what they leave behind. The transcode works through a temporary file,
 * which it deletes itself on failure and hands to the caller on success; the waveform and the
 * length are taken from captured output. Running and parsing are kept apart: extractWaveformPeaks
 * passes raw samples to peaksFromSamples, and probeAudioDurationSec passes text to
 * durationFromProbeText. The functions share no state and need no order of calls.
 */
#include "chat/voice.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace vandu::chat {

namespace {

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

std::string prepareForTelegramVoice(const std::string& input, const NoteFunc& note) {
  auto say = [&](const std::string& line) {
    if (note) note(line);
  };
  if (!base::onPath("ffmpeg")) {
    say("ℹ ffmpeg not found — sending original audio (Telegram may render as audio attachment instead of voice "
        "bubble)");
    return input;
  }
  std::string pattern = tempFolder() + "/vandu-tg-voice-XXXXXX.ogg";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The 4 is the length of ".ogg", which mkstemps leaves alone while it fills in the X characters
  // in place, so buf must be writable and null-terminated. The file exists from here on, which is
  // why ffmpeg gets -y.
  int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0) {
    say("⚠ telegram transcode setup failed (" + base::errnoText(errno) + ") — sending original");
    return input;
  }
  ::close(fd);
  std::string tmp(buf.data());
  // Declared outside the try because the failure notice reads r.out, which stays empty when the
  // run throws.
  base::RunResult r;
  std::string cause;
  try {
    r = base::run({"ffmpeg", "-y", "-loglevel", "error", "-i", input, "-c:a", "libopus", "-ar", "16000", "-ac", "1",
                   "-b:a", "16k", "-application", "voip", "-f", "ogg", tmp},
                  base::combinedOutput());
    if (!r.ok()) cause = r.statusText();
  } catch (const std::exception& e) {
    cause = e.what();
  }
  if (cause.empty()) return tmp;
  ::unlink(tmp.c_str());
  say("⚠ telegram transcode failed (" + cause + ": " + std::string(base::trimSpace(r.out)) + ") — sending original");
  return input;
}

std::optional<std::vector<double>> peaksFromSamples(std::string_view pcm, int n) {
  const std::size_t samples = pcm.size() / 2;
  if (n <= 0 || samples == 0) return std::nullopt;
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), samples);
  // Integer division: 10 samples with n = 4 give buckets of 2, so samples 8 and 9 belong to none.
  std::size_t bucket = std::max<std::size_t>(1, samples / count);
  std::vector<long> raw(count, 0);
  // Starting at 1 keeps the division below defined for pure silence, which yields zeros.
  long max = 1;
  for (std::size_t i = 0; i < count; ++i) {
    long peak = 0;
    for (std::size_t s = i * bucket; s < (i + 1) * bucket && s < samples; ++s) {
      auto lo = static_cast<unsigned char>(pcm[2 * s]);
      auto hi = static_cast<unsigned char>(pcm[2 * s + 1]);
      auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      // Widened before taking the absolute value, since 32768 does not fit in 16 bits.
      long a = std::labs(static_cast<long>(v));
      if (a > peak) peak = a;
    }
    raw[i] = peak;
    if (peak > max) max = peak;
  }
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(raw[i]) / static_cast<double>(max);
  return out;
}

std::optional<std::vector<double>> extractWaveformPeaks(const std::string& path, int n) {
  if (n <= 0 || !base::onPath("ffmpeg")) return std::nullopt;
  try {
    auto r = base::run({"ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-ar", "8000", "-f", "s16le", "-"});
    if (!r.ok() || r.out.size() < 2) return std::nullopt;
    return peaksFromSamples(r.out, n);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

long long durationFromProbeText(std::string_view text) {
  std::string t(base::trimSpace(text));
  if (t.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // The number must fill the whole trimmed text: "12.5" passes, "12.5 s" gives 0.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v) || v <= 0) return 0;
  // 2.5 becomes 3; 0.3 truncates to 0 and is raised to 1.
  auto secs = static_cast<long long>(v + 0.5);
  return secs == 0 ? 1 : secs;
}

long long probeAudioDurationSec(const std::string& path) {
  if (!base::onPath("ffprobe")) return 0;
  try {
    auto r = base::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                        "default=noprint_wrappers=1:nokey=1", path});
    if (!r.ok()) return 0;
    return durationFromProbeText(r.out);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace vandu::chat
