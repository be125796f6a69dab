/*
 * Runs blocking GET and POST requests through libcurl's easy interface. httpGet, httpPost and
 * HttpSession::get all end in exchange(), which sets up the handle, performs the transfer and
 * turns the outcome into an HttpResponse or an exception. While curl runs, it calls onHeader and
 * onData, which record what arrives in a Transfer on exchange()'s stack. Afterwards exchange()
 * reads that record to tell a real failure from a body that was ended early on purpose.
 */
#include "base/http_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/ca_trust.hpp"
#include "base/error.hpp"

namespace vandu::base {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// call_once makes threads that arrive together wait until the first has finished the global
// set-up, so no handle is created here before it is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between exchange() and the two curl callbacks for one request. It borrows the
// caller's options, so it must not outlive the call.
struct Transfer {
  const HttpGetOptions* options;
  std::string body;
  std::exception_ptr sinkError;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::steady_clock::time_point start{};
  long status = 0;         // of the head being read
  bool headDone = false;   // the head of the final answer is complete
  bool cut = false;        // the sink threw BodyCut
  std::chrono::milliseconds headTime{0};
};

bool sameName(std::string_view a, std::string_view b);

// Whether curl goes on to the Location of this answer instead of reading its body.
bool followed(const Transfer& t) {
  // Relies on the headers gathered so far, so ask at the end of a head. With followRedirects set,
  // a 302 with a Location gives true; a 302 without one is itself the final answer.
  if (!t.options->followRedirects || t.status < 300 || t.status > 399 || t.status == 304) return false;
  for (const auto& [k, v] : t.headers) {
    if (sameName(k, "Location")) return true;
  }
  return false;
}

// Collects the header lines of each response; a new status line (after a redirect or a 100
// Continue) starts the list again.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // curl passes one header line per call, with its line ending and without a terminating zero,
  // hence the explicit length.
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();
    t->headDone = false;
    t->status = 0;
    // Reads at most three digits after the first space: "HTTP/1.1 302 Found" goes 3, 30, 302. A
    // line without a space leaves the status 0, which never counts as final.
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') break;
        t->status = t->status * 10 + (c - '0');
      }
    }
  } else if (line.empty()) {
    // The end of a head: the final answer's unless it is an interim 1xx or a redirect curl follows.
    if (t->status >= 200 && !followed(*t)) {
      t->headDone = true;
      t->headTime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->start);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any count other than n would make curl abort the transfer.
  return n;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower on a negative char is undefined behaviour.
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Exceptions must not unwind through curl's C frames, so they are caught here and noted in the
// Transfer. Returning 0 for a non-empty chunk makes curl stop with a write error, which exchange()
// then interprets from `cut` and `sinkError`.
size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->options->sink) {
    try {
      t->options->sink(std::string_view(data, n));
    } catch (const BodyCut&) {
      t->cut = true;
      return 0;
    } catch (...) {
      t->sinkError = std::current_exception();
      return 0;
    }
  } else {
    t->body.append(data, n);
  }
  return n;
}

}  // namespace

namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One exchange: a GET, or a POST of `postBody` when it is given. `session` is a handle kept
// between exchanges (its options are reset, its connections kept); without one, the exchange
// has a handle of its own.
HttpResponse exchange(const std::string& url, const std::string* postBody, const std::vector<std::string>& headers,
                      const HttpGetOptions& options, CURL* session = nullptr) {
  const char* verb = postBody ? "Post" : "Get";
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> own;
  if (session) {
    // Clears the options of the previous exchange, such as its time limit or POST body, while open
    // connections and the DNS cache stay.
    curl_easy_reset(session);
  } else {
    own.reset(curl_easy_init());
    if (!own) throw Error(fmt::format("{} \"{}\": cannot create request", verb, url));
  }
  Transfer t{&options, {}, nullptr, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = session ? session : own.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  for (const auto* list : {&headers, &options.headers}) {
    for (const auto& h : *list) {
      // On failure the append returns null and leaves the old list intact, still owned by
      // headerList. On success it returns the head of the extended list, so the old pointer is
      // released before the reset; otherwise the reset would free the list just extended.
      curl_slist* next = curl_slist_append(headerList.get(), h.c_str());
      if (!next) throw Error(fmt::format("{} \"{}\": cannot add request header", verb, url));
      (void)headerList.release();
      headerList.reset(next);
    }
  }
  if (headerList) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  if (postBody) {
    // curl does not copy the body, so it must stay alive until the transfer ends. The explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // Keeps curl from using signals for time-outs, which is unsuitable in a threaded program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Without this, a proxy's "200" reply to CONNECT would reach onHeader and be taken for the head
  // of the final answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (options.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  const char* protocols = options.httpsOnly ? "https" : "http,https";
  // The same list governs the first URL and redirects, so with httpsOnly an https address cannot
  // lead on to an http one.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  const CaTrust trust = findCaTrust();
  // An option left unset keeps libcurl's built-in certificate location.
  if (!trust.file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, trust.dir.c_str());


  t.start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  // A cut by the sink counts as success whatever the options say. Otherwise keepPartialBody
  // decides: a time-out after a complete 200 head returns the bytes received so far, while one
  // before the head ends still throws. A sink's own exception is never hidden this way.
  bool bodyEnded = t.cut || (options.keepPartialBody && t.headDone && !t.sinkError);
  if (rc != CURLE_OK && !bodyEnded) {
    // Comes first because curl's code would report just a write error, not what the sink threw.
    if (t.sinkError) std::rethrow_exception(t.sinkError);
    std::string reason = explainTlsFailure(rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE,
                                           errbuf[0] ? errbuf : curl_easy_strerror(rc));
    std::string message = fmt::format("{} \"{}\": {}", verb, url, reason);
    // A redirect to a protocol that is not allowed also ends here, not just a bad first URL.
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) throw HttpBadURL(message, reason);
    throw Error(message);
  }
  HttpResponse r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.body);
  r.headers = std::move(t.headers);
  r.headTime = t.headTime;
  return r;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

// Tells a header sent with an empty value from a missing one; header() returns an empty string for
// both.
bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return true;
  }
  return false;
}

HttpResponse httpGet(const std::string& url, const HttpGetOptions& options) { return exchange(url, nullptr, {}, options); }

HttpSession::HttpSession() {
  globalInit();
  curl_ = curl_easy_init();
  if (!curl_) throw Error("cannot create an HTTP client");
}

HttpSession::~HttpSession() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// Each call resets the handle and points it at that call's own stack data, so options do not carry
// over and calls must not overlap.
HttpResponse HttpSession::get(const std::string& url, const HttpGetOptions& options) {
  return exchange(url, nullptr, {}, options, static_cast<CURL*>(curl_));
}

HttpResponse httpPost(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
                      const HttpGetOptions& options) {
  // An empty body is still sent as a POST, since the pointer, not the length, selects the method.
  // `headers` go into the request before options.headers.
  return exchange(url, &body, headers, options);
}

}  // namespace vandu::base
