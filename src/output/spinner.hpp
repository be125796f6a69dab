// SpinWhile: runs a piece of work while a spinner turns on standard output.
//
// With NoColor the message and "..." are printed as one line first. Otherwise, when standard
// output is a terminal, a background thread hides the cursor and redraws "<frame> <message>" at
// the start of the line every 100 ms until the work ends, then erases the line and shows the
// cursor again, leaving nothing on the screen. When standard output is not a terminal nothing is
// shown. The work runs in the caller's thread; whatever it returns or throws is passed on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vandu::base {
class IO;
}

namespace vandu::output {

using base::IO;

// The frames, drawn in this order and repeating.
inline constexpr std::string_view kSpinnerFrames[] = {"\xe2\xa0\x8b", "\xe2\xa0\x99", "\xe2\xa0\xb9", "\xe2\xa0\xb8",
                                                      "\xe2\xa0\xbc", "\xe2\xa0\xb4", "\xe2\xa0\xa6", "\xe2\xa0\xa7",
                                                      "\xe2\xa0\x87", "\xe2\xa0\x8f"};
inline constexpr std::chrono::milliseconds kSpinnerInterval{100};

// Where and how a spinner is drawn; the defaults are the spinner of SpinWhile.
struct SpinnerOptions {
  // Draw on standard error (when that is a terminal) instead of standard output: the progress
  // line of long work, which leaves standard output to the command's own lines.
  bool onStandardError = false;
  // Show the time since the start after the message, "⠋ Installing … 1m05s".
  bool showElapsed = false;
  // Draw nothing until the work has run this long, so quick work leaves no trace.
  std::chrono::milliseconds delay{0};
};

// The progress line of long work: on standard error, with the elapsed time, after one second.
//   output::Spinner progress(ctx.io, "Fetching instances", output::kProgressLine);
inline constexpr SpinnerOptions kProgressLine{.onStandardError = true, .showElapsed = true, .delay = std::chrono::seconds(1)};

// The elapsed time of a progress line: "7s", "1m05s", "1h02m".
std::string fmtElapsed(std::chrono::seconds elapsed);

// A spinner drawn on the standard output of `io` while the object lives; a no-op when that
// stream is not a terminal. Stopping (stop() or the destructor) waits for the thread and leaves
// the line clean. With options.onStandardError it is drawn on standard error instead, and
// without escape sequences when the IO's colour is off.
class Spinner {
 public:
  Spinner(const IO& io, std::string message);
  Spinner(const IO& io, std::string message, SpinnerOptions options);
  // Replaces the message (the step, bytes so far); shown at the next redraw.
  void setMessage(std::string message);
  // Runs `print`, which writes whole lines to the IO's streams, with the spinner's line erased,
  // and draws the line again after it; just runs `print` when nothing is drawn.
  void printAbove(const std::function<void()>& print);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {
void spinWhile(const IO& io, std::string_view message, const std::function<void()>& work);
}

// Runs `work` with a spinner and gives back its result; exceptions from `work` propagate after
// the spinner has stopped.
// The spinner is drawn on the standard output of `io`.
//   std::string out = output::SpinWhile(ctx.io, "Fetching logs", [&] { return fetchLogs(id); });
template <class Work>
auto SpinWhile(const IO& io, std::string_view message, Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    detail::spinWhile(io, message, [&] { work(); });
  } else {
    std::optional<Result> result;
    detail::spinWhile(io, message, [&] { result.emplace(work()); });
    return std::move(*result);
  }
}

}  // namespace vandu::output
