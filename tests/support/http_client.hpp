// A plain HTTP(S) client for tests: talks to the fake API or to a server the program under test
// started (inside a sandbox too), sending the path and query exactly as given.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandu::bench {

class Sandbox;

struct HttpOptions {
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string caFile{};  // for https: the CA to trust (the server certificate is always verified)
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
  const Sandbox* sandbox = nullptr;  // connect from inside this sandbox's network
};

struct HttpResult {
  int status = 0;     // 0 when no answer came
  std::string error{};  // why no answer came ("" when one did)
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};

  // Header value by case-insensitive name ("" when missing).
  std::string header(std::string_view name) const;
};

// Sends one request to `url` ("http://127.0.0.1:3080/path?x=1"). Never throws for network
// errors: they come back in `error`.
HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                       const HttpOptions& options = {});

}  // namespace vandu::bench
