/*
 * Animates a status line from a background thread while the caller's thread works. The constructor
 * creates the shared State and starts the thread in State::run, which draws a frame, waits and
 * repeats until stop() sets stopping. State::mutex guards the message, the drawing state and the
 * stream writes made here, and run releases it only while waiting, which is when setMessage and
 * printAbove get their turn. Without a terminal there is no State, and the public methods do
 * nothing beyond running the caller's print.
 */
#include "output/spinner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "output/io.hpp"
#include "output/print.hpp"
#include "output/style.hpp"

namespace vandu::output {

namespace {
constexpr Style kWhite = Style::foreground(7);
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLine = "\r\x1b[2K";
}  // namespace

struct Spinner::State {
  std::ostream* out = nullptr;
  bool color = false;
  std::string message;
  SpinnerOptions options;
  bool escapes = true;  // hide the cursor and erase with escape sequences
  // Counted from construction, so a delay is included: after a delay of one second the first frame
  // already shows "1s".
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::size_t frame = 0;
  bool drawn = false;        // the line is on the screen
  std::size_t drawnWidth = 0;  // its width in characters, for erasing without escapes
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  // Draws the current frame; the mutex is held.
  void draw() {
    std::string line = kWhite.render(kSpinnerFrames[frame], color) + " " + message;
    if (options.showElapsed) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      line += " " + fmtElapsed(elapsed);
    }
    if (escapes) {
      // Sent only on the first draw after an erase, which shows the cursor again.
      if (!drawn) *out << kHideCursor;
      *out << '\r' << line;
    } else {
      const std::size_t width = characters(line);
      *out << '\r' << line;
      // Blanks cover the tail of a longer earlier line: from 20 to 15 characters, 5 blanks are
      // written. The line is then repeated to leave the cursor at its end.
      if (width < drawnWidth) *out << std::string(drawnWidth - width, ' ') << '\r' << line;
      drawnWidth = width;
    }
    drawn = true;
    out->flush();
  }

  // Erases the line and gives the cursor back; the mutex is held.
  void erase() {
    // Keeps an erase before the first draw, or a second one in a row, from writing anything.
    if (!drawn) return;
    if (escapes) {
      *out << kEraseLine << kShowCursor;
    } else {
      *out << '\r' << std::string(drawnWidth, ' ') << '\r';
    }
    drawn = false;
    drawnWidth = 0;
    out->flush();
  }

  // Counts the bytes that do not continue a UTF-8 character: "⠋ ab" has 6 bytes and gives 4.
  static std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
  }

  void run() {
    std::unique_lock lock(mutex);
    if (options.delay.count() > 0) {
      // True means stop() came within the delay, so the thread ends with nothing drawn and nothing
      // to erase.
      if (wake.wait_for(lock, options.delay, [this] { return stopping; })) return;
    } else if (escapes) {
      *out << kHideCursor;  // the plain spinner hides the cursor at once
      // Makes the final erase show the cursor again even if stop() comes before the first frame.
      drawn = true;
    }
    for (; !stopping; frame = (frame + 1) % std::size(kSpinnerFrames)) {
      draw();
      // stop() ends this wait early, so the caller need not sit out the interval.
      wake.wait_for(lock, kSpinnerInterval, [this] { return stopping; });
    }
    erase();
  }
};

// Negative times count as 0, and from one hour on the seconds are dropped: 3725 gives "1h02m".
std::string fmtElapsed(std::chrono::seconds elapsed) {
  const long long s = std::max<long long>(0, elapsed.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

Spinner::Spinner(const IO& io, std::string message) : Spinner(io, std::move(message), SpinnerOptions{}) {}

Spinner::Spinner(const IO& io, std::string message, SpinnerOptions options) {
  if (!(options.onStandardError ? io.errIsTerminal() : io.outIsTerminal())) return;
  state_ = std::make_unique<State>();
  state_->out = options.onStandardError ? &io.err() : &io.out();
  state_->color = io.color();
  // Without escapes colour is off too, so the frame adds no sequences that would upset the width
  // count.
  state_->escapes = !options.onStandardError || io.color();
  state_->options = options;
  state_->message = terminalSafe(message);
  // Started last because run reads the fields set above. The raw pointer stays valid, as the
  // destructor joins the thread before state_ is freed.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Spinner::~Spinner() { stop(); }

void Spinner::setMessage(std::string message) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->message = terminalSafe(message);
}

// The mutex is held while print runs, so no frame lands between its lines. print must therefore
// not call this spinner's methods, which would lock the same mutex again.
void Spinner::printAbove(const std::function<void()>& print) {
  if (!state_) {
    print();
    return;
  }
  std::lock_guard lock(state_->mutex);
  const bool wasDrawn = state_->drawn;
  state_->erase();
  print();
  if (wasDrawn && !state_->stopping) state_->draw();
}

void Spinner::stop() {
  // A joined thread is no longer joinable, so the destructor may follow an explicit stop().
  if (!state_ || !state_->thread.joinable()) return;
  {
    // The lock must be released before the join below, because run needs the mutex to wake and
    // erase its line.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

namespace detail {


void spinWhile(const IO& current, std::string_view message, const std::function<void()>& work) {
  if (NoColor) {
    current.out() << (current.outIsTerminal() ? terminalSafe(message) : std::string(message)) << "...\n";
    current.out().flush();
    work();
    return;
  }
  Spinner spinner(current, std::string(message));
  work();  // on an exception the spinner's destructor stops and cleans up first
}

}  // namespace detail

}  // namespace vandu::output
