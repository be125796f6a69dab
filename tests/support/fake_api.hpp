// The fake service API for command tests: an HTTP server inside the test process on 127.0.0.1
// (a free port), answering from scripted routes and logging every request it gets, so a test
// asserts what was sent as well as what was printed. Optionally HTTPS with a test CA made at
// run time (caFile() is what a client puts in SSL_CERT_FILE).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vandu::bench {

class Sandbox;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name{};
  std::string filename{};
  std::string contentType{};
  std::string content{};
};

// A request as the fake API received it.
struct RecordedRequest {
  std::string method{};
  std::string path{};         // as sent, still percent-encoded
  std::string decodedPath{};  // percent-decoded
  std::string query{};        // the raw query string without "?" ("" when none)
  std::vector<std::pair<std::string, std::string>> params{};   // query parsed and decoded, in order
  std::vector<std::pair<std::string, std::string>> headers{};  // as received
  std::string body{};  // the body; empty for multipart/form-data, whose parts are in `parts`
  std::vector<FormPart> parts{};

  // Header value by case-insensitive name ("" when missing).
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter ("" when missing), all its values, or whether it is there.
  std::string param(std::string_view name) const;
  std::vector<std::string> paramAll(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  // The body parsed as JSON; throws std::runtime_error showing the body when it is not JSON.
  nlohmann::json json() const;
  // The form part of that name, or nullptr.
  const FormPart* part(std::string_view name) const;
  // "METHOD /path?query", for messages.
  std::string line() const;
};

// An answer of the fake API.
struct Reply {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Wait this long before answering (for time-out tests); cut short when the server stops.
  std::chrono::milliseconds delay{0};

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeAPI {
 public:
  struct Options {
    // Serve HTTPS with a certificate for 127.0.0.1 and localhost signed by a fresh test CA.
    bool https = false;
    // Listen on the loopback of this sandbox (so programs running inside it can reach it),
    // instead of the test machine's own.
    const Sandbox* sandbox = nullptr;
    // Listen on this port instead of a free one (inside a sandbox, a fixed port such as the
    // local web front's 3080 is free by construction).
    int port = 0;
  };

  FakeAPI();
  explicit FakeAPI(Options options);
  ~FakeAPI();
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  // "http://127.0.0.1:PORT" (https:// in HTTPS mode).
  std::string url() const;
  int port() const;
  // HTTPS mode: the PEM file of the test CA to trust (for SSL_CERT_FILE); "" otherwise.
  std::string caFile() const;

  // Scripted answers. `method` is "GET", "POST" … or "*" for any. `path` is matched against the
  // path as sent and as decoded, and may hold "*" wildcards that stay within one segment
  // ("/api/v1/instances/*/exec"); a "?a=1&b=2" suffix further requires those query parameters.
  // The route added last wins, so a test can override an earlier answer. A body given as text is
  // sent as is with Content-Type application/json; a json value is serialised.
  FakeAPI& on(const std::string& method, const std::string& path, int status, const nlohmann::json& body);
  FakeAPI& on(const std::string& method, const std::string& path, int status, const std::string& body);
  FakeAPI& on(const std::string& method, const std::string& path, int status, const char* body);
  FakeAPI& on(const std::string& method, const std::string& path, Reply reply);
  // Dynamic answers: the handler gets the request (it runs on a server thread).
  FakeAPI& on(const std::string& method, const std::string& path, Handler handler);
  // Answers in turn, one per request; the last one repeats (403 then 200, pages …).
  FakeAPI& onSequence(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Forgets every route (requests then get the default 404 {"error":"not found"}).
  void clearRoutes();

  // The request log, oldest first.
  std::vector<RecordedRequest> requests() const;
  // Requests matching method and path (same matching as routes).
  std::vector<RecordedRequest> find(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  // The latest matching request; throws std::runtime_error listing the log when there is none.
  RecordedRequest last(const std::string& method, const std::string& path) const;
  // Waits until at least n matching requests have come; false on time-out.
  bool waitFor(const std::string& method, const std::string& path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Forgets the logged requests (routes stay).
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_{};
};

}  // namespace vandu::bench
