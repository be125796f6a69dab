// The fake service API (see fake_api.hpp), on cpp-httplib. One catch-all handler per method
// logs the request and looks up the newest matching route; unscripted requests get 404
// {"error":"not found"}.
#include "support/slowdown.hpp"
#include "support/fake_api.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "support/sandbox.hpp"
#include "support/temp_home.hpp"
#include "support/test_tls.hpp"

namespace vandu::bench {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which percentDecode takes
// as "not an escape".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX into one byte: "%2F" gives 2 * 16 + 15 = 47, a slash. A malformed or cut-off escape
// such as "%zz" or a final "%4" stays as it is. A plus becomes a space when plusIsSpace is set, as
// in query strings; in a path it is an ordinary character.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

// Splits at each & and then at the first =, and decodes after splitting, so an encoded %26 or %3D
// stays inside its value. "a=1&a=2&b" gives (a,1), (a,2), (b,""): order and duplicates are kept,
// and empty items as in "a=1&&b=2" are dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = 0;
  while (pos <= q.size() && !q.empty()) {
    size_t amp = q.find('&', pos);
    std::string_view item = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) params.emplace_back(percentDecode(item, true), "");
      else params.emplace_back(percentDecode(item.substr(0, eq), true), percentDecode(item.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return params;
}

// A route or search pattern: method, path glob, and query parameters that must be present.
struct Pattern {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;

  Pattern(const std::string& m, const std::string& p) : method(m) {
    size_t q = p.find('?');
    path = p.substr(0, q);
    if (q != std::string::npos) params = parseQuery(std::string_view(p).substr(q + 1));
  }

  bool matches(const RecordedRequest& r) const {
    if (method != "*" && method != r.method) return false;
    // Trying both forms lets a pattern be written as sent ("/a%20b") or decoded ("/a b").
    bool pathOk = ::fnmatch(path.c_str(), r.path.c_str(), FNM_PATHNAME) == 0 ||
                  ::fnmatch(path.c_str(), r.decodedPath.c_str(), FNM_PATHNAME) == 0;
    if (!pathOk) return false;
    return std::all_of(params.begin(), params.end(), [&](const auto& kv) {
      auto all = r.paramAll(kv.first);
      return std::find(all.begin(), all.end(), kv.second) != all.end();
    });
  }
};

struct Route {
  Pattern pattern;
  std::shared_ptr<Handler> handler;
};

bool isPseudoHeader(const std::string& name) {
  // cpp-httplib adds the peer and local addresses to the request headers; they were not sent.
  for (const char* p : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == p) return true;
  }
  return false;
}

// Copies the request into a form that outlives the httplib objects. The target is preferred
// because it still has the escapes and the query as sent: "/a%20b?x=1" gives path "/a%20b",
// decodedPath "/a b" and query "x=1".
RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  std::string target = req.target.empty() ? req.path : req.target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  r.decodedPath = percentDecode(r.path, false);
  r.params = parseQuery(r.query);
  for (const auto& [k, v] : req.headers) {
    if (!isPseudoHeader(k)) r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  for (const auto& [name, f] : req.files) r.parts.push_back(FormPart{f.name, f.filename, f.content_type, f.content});
  return r;
}

}  // namespace

// ---- RecordedRequest ----

std::string RecordedRequest::header(std::string_view name) const {
  // Header names are compared without regard to case. The length check comes first because
  // strncasecmp looks at no more than name.size() characters and would accept a longer header name
  // with the same start. The first match wins; a missing header and an empty one both give "",
  // which hasHeader tells apart.
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) {
    return kv.first.size() == name.size() && ::strncasecmp(kv.first.data(), name.data(), name.size()) == 0;
  });
}

// Gives the first value of a repeated parameter, and "" when there is none; paramAll and hasParam
// cover those two cases.
std::string RecordedRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> RecordedRequest::paramAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : params) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool RecordedRequest::hasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& kv) { return kv.first == name; });
}

nlohmann::json RecordedRequest::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The parser's own message does not say which request it was, so the request line and the
    // whole body are added for the test's output.
    throw std::runtime_error(fmt::format("body of {} is not JSON ({}):\n{}", line(), e.what(), body));
  }
}

// The pointer leads into this record's parts, so the record must stay alive while it is used: keep
// the result of last() in a variable first. Null when no part has the name.
const FormPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string RecordedRequest::line() const {
  return query.empty() ? fmt::format("{} {}", method, path) : fmt::format("{} {}?{}", method, path, query);
}

// ---- Reply ----

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// ---- FakeAPI ----

// cpp-httplib listens with a backlog of 5, fixed when the library was built. With more clients
// connecting at once than that (eight threads in a test, or a command's parallel requests) and
// the accepting thread slow under load, further SYNs are dropped and their clients wait for the
// retransmission (1 s, then 3 s more), past their time-out. listen() again on the bound socket
// widens the queue; the socket is found among this process's descriptors by its port.
void widenListenBacklog(int port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that reads this folder.
    if (*end != '\0' || fd < 0 || fd == ::dirfd(d)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // Descriptors that are no sockets fail this call, and connected sockets answer 0, so just
    // listening ones go on to the port check.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) ::listen(static_cast<int>(fd), SOMAXCONN);
  }
  ::closedir(d);
}

// cpp-httplib reports running before its worker threads exist: it makes them as it starts
// accepting. A connection that the server closes has passed through a worker, so once this
// returns the server has all its threads and a test that counts this process's threads (or
// starts timing) sees no more appear. The connection sends no request, so nothing is logged.
void waitUntilServing(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing the sending side lets the server see the end of input at once instead of waiting for a
  // request until its keep-alive time-out.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    while (std::chrono::steady_clock::now() < deadline) {
      // Zero from read means the server has closed, and a negative result an error; both end the
      // wait. poll gives up after 100 ms so that the deadline is checked again, and when that
      // passes the function returns without reporting it.
      if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
    }
  }
  ::close(fd);
}

// State shared by the test's threads and the server's workers. mu guards routes, log and stopping;
// the other members are set while the constructor runs.
struct FakeAPI::Impl {
  std::optional<TempDir> tlsDir;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool https = false;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request came in, or the server is stopping
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;
  bool stopping = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The request is logged and its route chosen under one lock, before any answer is made. A test
    // woken by waitFor may therefore run before the client has its reply.
    RecordedRequest rec = record(req);
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(mu);
      log.push_back(rec);
      // Searched from the newest route back, so a test can override an earlier route by adding
      // another for the same path.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->pattern.matches(rec)) {
          handler = it->handler;
          break;
        }
      }
    }
    changed.notify_all();

    Reply reply;
    if (!handler) {
      reply = Reply::json(404, {{"error", "not found"}});
    } else {
      try {
        // Runs without the lock, so a handler may call requests() or on() without deadlock, and
        // several may run at once. The shared pointer keeps the handler alive if clearRoutes() is
        // called meanwhile.
        reply = (*handler)(rec);
      } catch (const std::exception& e) {
        // An exception from a test's handler becomes a 500 with its message, so the client's
        // output shows the cause.
        reply = Reply::json(500, {{"error", fmt::format("fake api handler failed: {}", e.what())}});
      }
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu);
      // A new request also wakes this wait, but the predicate stays false and the delay goes on.
      // Setting stopping ends it early, so a long delay does not hold up the destructor.
      changed.wait_for(lock, reply.delay, [this] { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.contentType);
  }
};

FakeAPI::FakeAPI() : FakeAPI(Options{}) {}

FakeAPI::FakeAPI(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.https = options.https;
  if (options.https) {
    TestCertificates certs = makeTestCertificates();
    s.tlsDir.emplace("tls");
    writeFile(s.tlsDir->path("ca.pem"), certs.caPem, 0644);
    writeFile(s.tlsDir->path("server.pem"), certs.certPem, 0644);
    writeFile(s.tlsDir->path("server.key"), certs.keyPem, 0600);
    const std::string cert = s.tlsDir->path("server.pem"), key = s.tlsDir->path("server.key");
    s.server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!s.server->is_valid()) throw std::runtime_error("fake api: the HTTPS server could not load its certificate");
  } else {
    s.server = std::make_unique<httplib::Server>();
  }

  // The lambda holds this, so the object must stay at its address while the server runs.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // Any path, including one that decodes to a line break.
  const std::string any = "[\\s\\S]*";
  s.server->Get(any, h).Post(any, h).Put(any, h).Patch(any, h).Delete(any, h).Options(any, h);
  // Short keep-alive, so stopping does not wait long for idle connections.
  s.server->set_keep_alive_timeout(1);
  // Each answer goes out at once: with headers and body in separate writes, Nagle would hold the
  // body back until the client acknowledges the headers (a delayed ACK, about 40 ms).
  s.server->set_tcp_nodelay(true);

  // Leaves the port in s.port: the one asked for, or one the system picks when options.port is 0.
  // A failed bind gives -1, which is turned into an exception after the call.
  auto bind = [&] {
    if (options.port > 0) {
      s.port = s.server->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
    } else {
      s.port = s.server->bind_to_any_port("127.0.0.1");
    }
  };
  if (options.sandbox != nullptr) {
    // The listening socket belongs to the network namespace of the thread that makes it.
    options.sandbox->inNetwork(bind);
  } else {
    bind();
  }
  if (s.port <= 0) throw std::runtime_error("fake api: cannot listen on 127.0.0.1");
  // Has to follow the bind, since the socket is found by its port, and comes before the accepting
  // thread starts.
  widenListenBacklog(s.port);
  s.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The sandbox's loopback is its own, so the probe must connect from inside that network; from
  // outside it would not reach this server.
  if (options.sandbox != nullptr) {
    options.sandbox->inNetwork([&] { waitUntilServing(s.port); });
  } else {
    waitUntilServing(s.port);
  }
}

FakeAPI::~FakeAPI() {
  {
    // The flag is set under the lock so that a handler about to wait cannot miss it. Delayed
    // answers wake first, then the server stops, and the join makes sure nothing uses impl_ when
    // it is destroyed.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeAPI::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->https ? "https" : "http", impl_->port);
}

int FakeAPI::port() const { return impl_->port; }

std::string FakeAPI::caFile() const { return impl_->tlsDir ? impl_->tlsDir->path("ca.pem") : ""; }

FakeAPI& FakeAPI::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // The pattern is parsed once here and tried on each request in handle().
  impl_->routes.push_back(Route{Pattern(method, path), std::make_shared<Handler>(std::move(handler))});
  return *this;
}

FakeAPI& FakeAPI::on(const std::string& method, const std::string& path, Reply reply) {
  return on(method, path, Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

FakeAPI& FakeAPI::on(const std::string& method, const std::string& path, int status, const nlohmann::json& body) {
  return on(method, path, Reply::json(status, body));
}

// Sends the text as it is. Through the JSON overload a string would be dumped as a JSON string,
// with quotes around it.
FakeAPI& FakeAPI::on(const std::string& method, const std::string& path, int status, const std::string& body) {
  Reply r;
  r.status = status;
  r.body = body;
  return on(method, path, std::move(r));
}

// Without this overload a string literal would convert equally well to std::string and to json,
// and the call would be ambiguous.
FakeAPI& FakeAPI::on(const std::string& method, const std::string& path, int status, const char* body) {
  return on(method, path, status, std::string(body));
}

FakeAPI& FakeAPI::onSequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("onSequence needs at least one reply");
  struct State {
    std::mutex mu;
    size_t next = 0;
    std::vector<Reply> replies;
  };
  // Held by a shared pointer because a mutex cannot be copied, and every copy of the handler must
  // advance the same counter.
  auto state = std::make_shared<State>();
  state->replies = std::move(replies);
  return on(method, path, Handler([state](const RecordedRequest&) {
              std::lock_guard lock(state->mu);
              // The last reply repeats once the list is used up: with two replies, successive
              // requests get numbers 0, 1, 1, 1. The lock gives parallel requests different
              // positions.
              size_t i = std::min(state->next, state->replies.size() - 1);
              ++state->next;
              return state->replies[i];
            }));
}

// Requests get 404 from here on until routes are added again; the log stays.
void FakeAPI::clearRoutes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

std::vector<RecordedRequest> FakeAPI::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Takes the same patterns as on(), query parameters included, and returns copies in order of
// arrival.
std::vector<RecordedRequest> FakeAPI::find(const std::string& method, const std::string& path) const {
  Pattern p(method, path);
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->log) {
    if (p.matches(r)) out.push_back(r);
  }
  return out;
}

size_t FakeAPI::count(const std::string& method, const std::string& path) const { return find(method, path).size(); }

RecordedRequest FakeAPI::last(const std::string& method, const std::string& path) const {
  // find() and requests() each take the lock themselves, so it must not be held here: std::mutex
  // is not recursive.
  auto found = find(method, path);
  if (!found.empty()) return found.back();
  std::string seen;
  for (const auto& r : requests()) seen += "\n  " + r.line();
  throw std::runtime_error(
      fmt::format("fake api got no {} {}; it got:{}", method, path, seen.empty() ? std::string(" nothing") : seen));
}

// Counts matches in the whole log, so requests from before the call count too unless clear()
// removed them. Returns true at once when n are already there, and false when the scaled time-out
// passes first.
bool FakeAPI::waitFor(const std::string& method, const std::string& path, size_t n,
                      std::chrono::milliseconds timeout) const {
  Pattern p(method, path);
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, scaled(timeout), [&] {
    return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                             [&](const RecordedRequest& r) { return p.matches(r); })) >= n;
  });
}

void FakeAPI::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace vandu::bench
