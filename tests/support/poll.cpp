/*
 * Waits for conditions and collects text that several threads write. The wait runs on the
 * monotonic clock, so a change of the system time does not move its deadline. A stream's writes
 * reach one string through the stream buffer's two write hooks, and readers copy that string under
 * the same mutex.
 */
#include "support/poll.hpp"

#include <mutex>
#include <streambuf>
#include <thread>

#include "support/slowdown.hpp"

namespace vandu::bench {

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds budget, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(budget);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// Appends every character to a string under a lock; no put area, so each write reaches it.
struct LockedText::Impl : std::streambuf {
  mutable std::mutex mutex;
  std::string text;
  std::ostream stream{this};

  int_type overflow(int_type ch) override {
    // An eof argument brings no character to store; returning eof here would tell the ostream that
    // the write failed.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    std::lock_guard lock(mutex);
    text.push_back(traits_type::to_char_type(ch));
    return ch;
  }
  std::streamsize xsputn(const char_type* s, std::streamsize n) override {
    std::lock_guard lock(mutex);
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
};

LockedText::LockedText() : impl_(std::make_unique<Impl>()) {}
LockedText::~LockedText() = default;

std::ostream& LockedText::stream() { return impl_->stream; }

std::string LockedText::text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->text;
}

}  // namespace vandu::bench
