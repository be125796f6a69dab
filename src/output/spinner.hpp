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

// A spinner drawn on the standard output of `io` while the object lives; a no-op when that
// stream is not a terminal. Stopping (stop() or the destructor) waits for the thread and leaves
// the line clean.
class Spinner {
 public:
  Spinner(const IO& io, std::string message);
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
