#include "output/spinner.hpp"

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
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    *out << kHideCursor;
    for (std::size_t frame = 0; !stopping; frame = (frame + 1) % std::size(kSpinnerFrames)) {
      *out << '\r' << kWhite.render(kSpinnerFrames[frame], color) << ' ' << message;
      out->flush();
      wake.wait_for(lock, kSpinnerInterval, [this] { return stopping; });
    }
    *out << kEraseLine << kShowCursor;
    out->flush();
  }
};

Spinner::Spinner(const IO& io, std::string message) {
  if (!io.outIsTerminal()) return;
  state_ = std::make_unique<State>();
  state_->out = &io.out();
  state_->color = io.color();
  state_->message = terminalSafe(message);
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Spinner::~Spinner() { stop(); }

void Spinner::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  {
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
