// A plain HTTP GET for code outside the service API client: downloads, local health probes and
// DevTools endpoints. The body is collected in memory or streamed to a sink; proxies come from
// the environment (never for loopback hosts), certificates are verified, and SSL_CERT_FILE,
// CURL_CA_BUNDLE and SSL_CERT_DIR name the trusted certificates when set.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vandu::base {

struct HttpGetOptions {
  // Overall limit for the whole exchange (connect, headers, body); zero means none.
  std::chrono::milliseconds timeout{0};
  bool followRedirects = false;  // up to 10
  // Only https:// is allowed, for the first request and every redirect.
  bool httpsOnly = false;
  // Extra request headers, each "Name: value". curl leaves them off a redirect to another host.
  std::vector<std::string> headers{};
  // When set, the body is handed over in pieces instead of being kept in HttpResponse::body.
  // An exception thrown by the sink aborts the transfer and reaches the caller of httpGet; a
  // sink that has all it wants throws BodyCut, which ends the transfer as a success.
  std::function<void(std::string_view chunk)> sink{};
  // Once the head of the final answer has arrived, a failure while its body is read (a time-out,
  // a dropped connection) ends the body where it stopped instead of failing the request.
  bool keepPartialBody = false;
};

// Thrown by a sink to stop reading the body: httpGet returns the answer with what was read.
struct BodyCut {};

// Thrown (as a vandu::Error with the usual wording) when no request could be made because the URL
// is malformed or names a protocol that is not allowed; `reason` is the reason alone.
class HttpBadURL : public Error {
 public:
  HttpBadURL(const std::string& message, std::string reason) : Error(message), reason(std::move(reason)) {}
  std::string reason;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when a sink took the body
  // The header lines of the final response (after redirects), names as sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Time from the start of the request until the head of the final answer had arrived.
  std::chrono::milliseconds headTime{0};
  // The first value of a header by case-insensitive name ("" when missing), and whether it is there.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// GETs `url`. A status of 4xx or 5xx is a normal response. Throws vandu::Error when no answer
// came, worded like Go's client: `Get "<url>": <reason>` (an HttpBadURL for a URL that cannot be
// requested).
HttpResponse httpGet(const std::string& url, const HttpGetOptions& options = {});

// A client that keeps its connections between requests: the GETs made through one session reuse
// an open connection to the same host (keep-alive) and its name look-ups. One session serves one
// thread at a time.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // As httpGet, over this session's connections.
  HttpResponse get(const std::string& url, const HttpGetOptions& options = {});

  // The session's libcurl handle (a CURL*), for a client that sets every option of its own on
  // it (after curl_easy_reset) for each request, as get does, and keeps its connections too.
  void* curlHandle() { return curl_; }

 private:
  void* curl_ = nullptr;  // the CURL handle, kept between requests
};

// POSTs `body` with the extra header lines ("Content-Type: application/json"), otherwise like
// httpGet; failures read `Post "<url>": <reason>`.
HttpResponse httpPost(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
                      const HttpGetOptions& options = {});

}  // namespace vandu::base
