// The HTTP transport under Client: one request (with its redirects) through libcurl, sharing the
// process-wide connection cache. Internal to the api module.
#pragma once

#include <chrono>
#include <memory>

#include "api/client.hpp"
#include "base/error.hpp"

namespace vandu::base {
class HttpSession;
}

namespace vandu::api::detail {

// A failed exchange. `stage` tells where it failed, which decides the caller's context text.
class TransportError : public Error {
 public:
  enum class Stage { Create, Request, Read };
  TransportError(Stage s, const std::string& text) : Error(text), stage(s) {}
  Stage stage;
};

// Sends `req`, following up to 10 redirects (none when req.followRedirects is off) within
// `timeout` overall. A redirect never carries the Authorization header to another host (or
// port) or from https to http; 301, 302 and 303 turn a request other than GET or HEAD into a
// GET without a body. Proxies come from the
// environment (never for loopback hosts), certificates are verified, and SSL_CERT_FILE,
// CURL_CA_BUNDLE and SSL_CERT_DIR name the trusted certificates when set.
Response perform(const Request& req, std::chrono::milliseconds timeout);

// While one is alive on a thread, the requests perform sends from that thread go through one
// libcurl handle (a base::HttpSession's), set afresh for each request, instead of a handle made
// and torn down per request: the pages of a long listing skip that set-up and stay on the
// handle's connection. Nested scopes use the outermost one's handle.
class ReusedHandleScope {
 public:
  ReusedHandleScope();
  ~ReusedHandleScope();
  ReusedHandleScope(const ReusedHandleScope&) = delete;
  ReusedHandleScope& operator=(const ReusedHandleScope&) = delete;

 private:
  std::unique_ptr<base::HttpSession> session_;  // null in a nested scope
};

}  // namespace vandu::api::detail
