#include "api/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/ca_trust.hpp"
#include "base/http_get.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vandu::api::detail {

namespace {

// OpenSSL normally tears its state down in an exit handler. A background check may still be in
// the middle of a TLS exchange when the command's thread ends the process, so that teardown is
// switched off; the process exit frees everything anyway.
const bool kOpenSSLNoExitHandler = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return true;
}();

// The process-wide libcurl state: global initialisation and one share (connections, DNS
// answers, TLS sessions) used by every request of every Client. It is never torn down, so
// threads still running at exit find it intact.
struct Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

Share& share() {
  static Share* s = [] {
    (void)kOpenSSLNoExitHandler;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* sh = new Share;
    sh->handle = curl_share_init();
    curl_share_setopt(sh->handle, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(sh->handle, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(sh->handle, CURLSHOPT_USERDATA, sh);
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return *s;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return "";
  std::string out(v);
  curl_free(v);
  return out;
}

std::string opName(const std::string& method);

// Parses the URL; throws a Create error when it cannot be parsed and a Request error for a
// scheme other than http and https.
Target parseTarget(const std::string& method, const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    throw TransportError(TransportError::Stage::Create,
                         fmt::format("parse {}: {}", base::quote(base::redactURL(url)), curl_url_strerror(rc)));
  }
  Target t;
  t.scheme = base::toLower(urlPart(u.get(), CURLUPART_SCHEME));
  t.host = base::toLower(urlPart(u.get(), CURLUPART_HOST));
  t.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (t.scheme != "http" && t.scheme != "https") {
    throw TransportError(TransportError::Stage::Request,
                         fmt::format("{} {}: unsupported protocol scheme {}", opName(method),
                                     base::quote(base::redactURL(url)), base::quote(t.scheme)));
  }
  return t;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return base::toLower(h.first) == base::toLower(std::string(name));
  });
}

// Go's url.Error operation name: "Get", "Post", "Delete" …
std::string opName(const std::string& method) {
  if (method.empty()) return method;
  std::string out = base::toLower(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

struct Exchange {
  std::string body;
  bool headersDone = false;  // the final answer's header block was received completely
  bool inInterim = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A status line: "HTTP/1.1 100 Continue" opens an interim block.
    auto sp = line.find(' ');
    ex->inInterim = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
    ex->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    if (!ex->inInterim) ex->headersDone = true;
  }
  return size * n;
}

struct HopResult {
  int status = 0;
  std::string body;
  std::string redirectURL;
};

// The handle of the thread's ReusedHandleScope, when one is open.
thread_local CURL* tlsReusedHandle = nullptr;

// A reused handle keeps the options of its last request until the next one sets its own; the
// pointers into this request's locals are cleared when it ends, so nothing in the handle points
// at memory that is gone.
struct ForgetLocals {
  CURL* c;
  ~ForgetLocals() {
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  }
};

HopResult performOne(const Request& req, const Target& target, std::chrono::milliseconds timeout) {
  Share& sh = share();
  std::unique_ptr<CURL, EasyDeleter> easy;
  CURL* c = tlsReusedHandle;
  if (c) {
    curl_easy_reset(c);  // every option below is set afresh, as on a new handle
  } else {
    easy.reset(curl_easy_init());
    if (!easy) throw TransportError(TransportError::Stage::Create, "cannot create an HTTP handle");
    c = easy.get();
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  std::optional<ForgetLocals> forget;
  if (!easy) forget.emplace(ForgetLocals{c});

  curl_easy_setopt(c, CURLOPT_SHARE, sh.handle);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
#if LIBCURL_VERSION_NUM >= 0x075700
  // At the time limit a name look-up still under way is left to finish on its own: without this
  // the handle's cleanup waits for the resolver (its own time-out, seconds), past the limit.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  // Trusted certificates: libcurl itself reads neither SSL_CERT_FILE nor SSL_CERT_DIR.
  const base::CaTrust trust = base::findCaTrust();
  if (!trust.file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, trust.dir.c_str());

  // Proxies come from the environment (libcurl's default), except for the local machine.
  if (isLoopback(target.host)) curl_easy_setopt(c, CURLOPT_PROXY, "");

  const std::string& m = req.method;
  const bool sendsBody = req.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
  static const std::string kEmpty;
  const std::string& payload = req.body ? *req.body : kEmpty;
  if (m == "GET" && !req.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (sendsBody) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : req.headers) {
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  // libcurl's own defaults that the request did not ask for.
  raw = curl_slist_append(raw, "Expect:");
  if (!hasHeader(req.headers, "Accept")) raw = curl_slist_append(raw, "Accept:");
  if (sendsBody && !hasHeader(req.headers, "Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string detail =
        base::explainTlsFailure(rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE,
                                errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    auto stage = ex.headersDone ? TransportError::Stage::Read : TransportError::Stage::Request;
    throw TransportError(stage, fmt::format("{} {}: {}", opName(m), base::quote(base::redactURL(req.url)), detail));
  }
  HopResult out;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  out.body = std::move(ex.body);
  char* loc = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) out.redirectURL = loc;
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

ReusedHandleScope::ReusedHandleScope() {
  if (tlsReusedHandle) return;
  (void)share();  // libcurl's global set-up comes first, as for any request
  try {
    session_ = std::make_unique<base::HttpSession>();
  } catch (const Error&) {
    return;  // no handle to keep: each request makes its own, and says so when it cannot
  }
  tlsReusedHandle = static_cast<CURL*>(session_->curlHandle());
}

ReusedHandleScope::~ReusedHandleScope() {
  if (session_) tlsReusedHandle = nullptr;
}

Response perform(const Request& original, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  Request req = original;
  Target target = parseTarget(req.method, req.url);
  for (int hops = 0;; ++hops) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      throw TransportError(TransportError::Stage::Request,
                           fmt::format("{} {}: timed out after {} ms", opName(req.method),
                                       base::quote(base::redactURL(req.url)), timeout.count()));
    }
    HopResult hop = performOne(req, target, left);
    if (!req.followRedirects || !isRedirect(hop.status) || hop.redirectURL.empty()) {
      return Response{hop.status, std::move(hop.body)};
    }
    if (hops >= 10) {
      throw TransportError(TransportError::Stage::Request,
                           fmt::format("{} {}: stopped after 10 redirects", opName(req.method),
                                       base::quote(base::redactURL(hop.redirectURL))));
    }
    Target next = parseTarget(req.method, hop.redirectURL);
    // The key goes only where it was meant to go: never to another host or port, and never
    // from an encrypted connection to a plain one. Once dropped it stays dropped.
    if (next.host != target.host || next.port != target.port ||
        (target.scheme == "https" && next.scheme != "https")) {
      std::erase_if(req.headers, [](const auto& h) {
        return base::toLower(h.first) == "authorization";
      });
    }
    if ((hop.status == 301 || hop.status == 302 || hop.status == 303) && req.method != "GET" &&
        req.method != "HEAD") {
      req.method = "GET";
      req.body.reset();
    }
    req.url = hop.redirectURL;
    target = next;
  }
}

}  // namespace vandu::api::detail
