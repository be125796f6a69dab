// Paged listings fetched ahead of their decoding (api/paging.hpp).
#include "api/paging.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json_stream.hpp"

namespace vandu::api {

namespace {

// How many pages the fetching thread may be ahead of the page the caller decodes.
constexpr int kPagesAhead = 4;

// A page the fetching thread has, and what it made of it.
struct Fetched {
  std::string body;
  detail::DecodedPage decoded;        // when decoded on the fetching thread
  std::exception_ptr decodeError;     // the failure of that decoding
  std::string repeatKey;              // PageRepeatGuard's key of the body
};

// What the fetching thread hands over to the caller's thread.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Fetched> bodies;      // pages fetched and not yet taken
  std::vector<Fetched> spent;         // pages the caller is done with, freed by the fetching thread
  std::exception_ptr error;           // the failure of page `errorPage`
  int errorPage = 0;
  int taken = 0;                      // the last page the caller has taken to decode
  bool done = false;  // the fetching thread has ended
  bool stop = false;  // the caller needs no more pages
};

void fetchAhead(Handover& h, const std::function<std::string(int)>& fetchBody,
                const std::function<detail::DecodedPage(int, std::string_view)>* decodeAhead,
                std::size_t perPage) {
  detail::ReusedHandleScope oneHandle;  // the pages go through one HTTP handle
  for (int page = 1;; ++page) {
    std::vector<Fetched> spent;
    {
      // A few pages ahead of the caller at most: the requests go on while it decodes, without
      // waiting for it to take each page (on a busy machine each hand-over can wait for a core),
      // and a page that fails to decode costs at most kPagesAhead requests more.
      std::unique_lock lock(h.mu);
      h.cv.wait(lock, [&] { return h.stop || page <= h.taken + kPagesAhead; });
      if (h.stop) break;
      spent.swap(h.spent);
    }
    // The pages the caller is done with are freed here, by the thread that allocated them:
    // glibc frees a block of another thread's arena under that arena's lock, which this thread
    // would be taking at the same time for every string of the page it decodes.
    spent.clear();
    std::string body;
    try {
      body = fetchBody(page);
    } catch (...) {
      std::lock_guard lock(h.mu);
      h.error = std::current_exception();
      h.errorPage = page;
      break;
    }
    Fetched fetched{std::move(body), {}, nullptr, {}};
    fetched.repeatKey = PageRepeatGuard::keyOf(fetched.body);
    std::optional<std::size_t> n;
    if (decodeAhead) {
      try {
        fetched.decoded = (*decodeAhead)(page, fetched.body);
        n = fetched.decoded.count;
      } catch (...) {
        fetched.decodeError = std::current_exception();  // the caller throws it at this page
      }
    } else {
      n = base::countJSONListElements(fetched.body);
    }
    std::lock_guard lock(h.mu);
    h.bodies.emplace(page, std::move(fetched));
    h.cv.notify_all();
    if (!n || *n < perPage) break;
  }
  std::lock_guard lock(h.mu);
  h.done = true;
  h.cv.notify_all();
}

}  // namespace

std::string PageRepeatGuard::keyOf(std::string_view body) {
  return fmt::format("{:016x}:{}", std::hash<std::string_view>{}(body), body.size());
}

void PageRepeatGuard::checkKey(int page, std::string key) {
  const auto [it, fresh] = seen_.emplace(std::move(key), page);
  if (!fresh) {
    throw Error(fmt::format("{}: page {} repeats page {}: the service keeps sending the same page", what_,
                            page, it->second));
  }
}

void fetchAllPagesAhead(const std::function<std::string(int page)>& fetchBody,
                        const std::function<std::size_t(int page, std::string_view body)>& decodePage,
                        std::size_t perPage, std::string_view what) {
  detail::fetchPagesAhead(
      fetchBody, nullptr,
      [&](int page, std::string_view body, detail::DecodedPage*) { return decodePage(page, body); }, perPage,
      what);
}

namespace detail {

void fetchPagesAhead(const std::function<std::string(int page)>& fetchBody,
                     const std::function<DecodedPage(int page, std::string_view body)>* decodeAhead,
                     const std::function<std::size_t(int page, std::string_view body, DecodedPage* decoded)>& onPage,
                     std::size_t perPage, std::string_view what) {
  Handover h;
  PageRepeatGuard repeats(what);
  std::thread fetcher([&] { fetchAhead(h, fetchBody, decodeAhead, perPage); });
  // However the listing ends, the fetching thread is told to stop and waited for (at most the
  // request it is in the middle of).
  struct Join {
    Handover& h;
    std::thread& t;
    ~Join() {
      {
        std::lock_guard lock(h.mu);
        h.stop = true;
      }
      h.cv.notify_all();
      t.join();
    }
  } join{h, fetcher};

  for (int page = 1;; ++page) {
    std::optional<Fetched> fetched;
    {
      std::unique_lock lock(h.mu);
      h.cv.wait(lock, [&] { return h.bodies.count(page) || h.errorPage == page || h.done; });
      if (auto it = h.bodies.find(page); it != h.bodies.end()) {
        fetched = std::move(it->second);
        h.bodies.erase(it);
        h.taken = page;
        h.cv.notify_all();
      } else if (h.errorPage == page) {
        std::rethrow_exception(h.error);
      }
    }
    if (!fetched) {
      // The fetching thread stopped early: go on alone.
      fetched.emplace(Fetched{fetchBody(page), {}, nullptr, {}});
      repeats.check(page, fetched->body);
      if (decodeAhead) fetched->decoded = (*decodeAhead)(page, fetched->body);
    } else {
      repeats.checkKey(page, std::move(fetched->repeatKey));
      if (fetched->decodeError) std::rethrow_exception(fetched->decodeError);
    }
    const std::size_t n = onPage(page, fetched->body, decodeAhead ? &fetched->decoded : nullptr);
    if (n < perPage) return;
    if (decodeAhead) {
      std::lock_guard lock(h.mu);
      h.spent.push_back(std::move(*fetched));
    }
  }
}

}  // namespace detail

}  // namespace vandu::api
