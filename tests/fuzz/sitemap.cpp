// Sitemaps: the input is served as /sitemap.xml (and as every other address) by a loopback server
// of this process, and the candidates are collected from it as `llms-txt scaffold` does. The
// server is also the proxy of every request, so whatever host a sitemap names, no request leaves
// this process (HTTPS, which would need a tunnel, fails at once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "docs/llms_scaffold.hpp"

namespace {

std::mutex mu;
std::string current;
int port = 0;

void startServer() {
  static httplib::Server server;
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> hold(mu);
    res.set_content(current, "application/xml");
  });
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) std::abort();
  std::thread([] { server.listen_after_bind(); }).detach();
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::once_flag started;
  std::call_once(started, startServer);
  {
    std::lock_guard<std::mutex> hold(mu);
    current.assign(reinterpret_cast<const char*>(data), size);
  }
  vandu::docs::llmsClient client;
  client.timeout = std::chrono::seconds(2);
  vandu::docs::collectSitemapURLs(client, "http://sitemap.test", 50);
  return 0;
}
