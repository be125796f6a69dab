// The tests' HTTP client, on cpp-httplib (see http_client.hpp).
#include "support/http_client.hpp"

#include <strings.h>

#include <fmt/format.h>
#include <httplib.h>

#include "support/sandbox.hpp"
#include "support/slowdown.hpp"

namespace vandu::bench {

std::string HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first because strncasecmp looks at no more than name.size()
    // characters, so a longer header with the same start would match too. With repeated headers
    // the first one wins.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return "";
}

namespace {

HttpResult send(const std::string& method, const std::string& url, const std::string& body, const HttpOptions& o) {
  HttpResult result;
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string origin = url.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);

  httplib::Client client(origin);
  if (!client.is_valid()) {
    result.error = fmt::format("bad URL {}", url);
    return result;
  }
  // Otherwise the client would encode the target itself, and a test could not send odd or already
  // escaped paths as written.
  client.set_url_encode(false);
  client.set_keep_alive(false);
  const auto timeout = scaled(o.timeout);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  if (!o.caFile.empty()) client.set_ca_cert_path(o.caFile);
  client.enable_server_certificate_verification(true);

  httplib::Request req;
  req.method = method;
  req.path = target;
  for (const auto& [k, v] : o.headers) req.headers.emplace(k, v);
  req.body = body;
  auto res = client.send(req);
  // Only a missing answer ends here, with status left at 0. A 404 or 500 is an answer and is
  // returned with its body and headers.
  if (!res) {
    result.error = httplib::to_string(res.error());
    return result;
  }
  result.status = res->status;
  result.body = res->body;
  for (const auto& [k, v] : res->headers) result.headers.emplace_back(k, v);
  return result;
}

}  // namespace

HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const HttpOptions& options) {
  if (options.sandbox == nullptr) return send(method, url, body, options);
  HttpResult result;
  // The callback fills the local `result` by reference, so it must run in this process and finish
  // before inNetwork returns.
  options.sandbox->inNetwork([&] { result = send(method, url, body, options); });
  return result;
}

}  // namespace vandu::bench
