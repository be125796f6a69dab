// What a command's failed request turns into: the text printed on standard error and the exit
// code, for the answers and transport failures of the service API client.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/client.hpp"
#include "commands/root.hpp"
#include "support/ports.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using bench::FakeAPI;
using bench::Reply;

// Expected only after 401 and 403, where the key or its rights are the problem. The name "default"
// is the active profile in the fresh user environment of the test.
const std::string kProfileLine =
    "\nActive profile: \"default\" — check permissions with 'vandu auth status' or switch with "
    "'vandu auth switch <profile>'";

// A command's request, wrapped with the command's context as commands do.
std::exception_ptr commandError(api::Client& c) {
  // The inner handler passes the failure to wrapError, which throws it again with the context in
  // front; the outer one captures that new exception. current_exception() must be called inside a
  // handler, hence the nesting. Null comes back only if the request succeeds.
  try {
    try {
      c.Get("/api/v1/admin/daily_metrics");
    } catch (...) {
      wrapError("failed to fetch daily metrics", std::current_exception());
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(APIErrorExitTest, StatusesAndTransportFailures) {
  bench::UserEnv u;
  FakeAPI api;
  api::Client client(api.url(), "k");
  // 27 + 400 + 14 = 441 characters, so the body exceeds the 200 that are kept before the dots.
  const std::string html = "<!DOCTYPE html><html><body>" + std::string(400, 'e') + "</body></html>";
  struct Case {
    Reply reply;
    std::string text;
    int code;
  };
  // A JSON body contributes only its error text, while any other body is shown raw and cut.
  const std::vector<Case> cases = {
      {Reply::json(401, {{"error", "invalid key"}}), "HTTP 401: invalid key" + kProfileLine, 2},
      {Reply::json(403, {{"error", "forbidden"}}), "HTTP 403: forbidden" + kProfileLine, 2},
      {Reply::json(404, {{"error", "not found"}}), "HTTP 404: not found", 3},
      {Reply::json(422, {{"error", "bad input"}}), "HTTP 422: bad input", 4},
      {Reply::text(500, html, "text/html"), "HTTP 500: " + html.substr(0, 200) + "...", 1},
  };
  for (const auto& c : cases) {
    api.on("GET", "/api/v1/admin/daily_metrics", c.reply);
    auto err = commandError(client);
    EXPECT_EQ(errorText(err), "failed to fetch daily metrics: " + c.text);
    EXPECT_EQ(exitCodeForError(err), c.code) << c.text;
  }

  // Nothing listening.
  api::Client dead(fmt::format("http://127.0.0.1:{}", bench::freeLoopbackPort()), "k");
  auto refused = commandError(dead);
  // Only the start is compared exactly, since the rest is the transport library's own wording.
  EXPECT_THAT(errorText(refused),
              ::testing::StartsWith("failed to fetch daily metrics: request failed: Get \"" +
                                    dead.BaseURL + "/api/v1/admin/daily_metrics\": "));
  EXPECT_THAT(errorText(refused), ::testing::HasSubstr("Couldn't connect to server"));
  EXPECT_EQ(exitCodeForError(refused), 1);

  // A time-out, with a short one instead of the 60-second default.
  Reply slow = Reply::json(200, {{"ok", true}});
  // Far longer than the 250 ms limit set below, so the client gives up well before the reply is
  // due.
  slow.delay = std::chrono::seconds(5);
  api.on("GET", "/api/v1/admin/daily_metrics", slow);
  // Set on a client that has already made requests; the limit must apply to the next one.
  client.Timeout = std::chrono::milliseconds(250);
  auto timedOut = commandError(client);
  EXPECT_THAT(errorText(timedOut), ::testing::StartsWith("failed to fetch daily metrics: request failed: "));
  EXPECT_THAT(errorText(timedOut), ::testing::HasSubstr("timed out after"));
  // Transport failures carry no HTTP status and get the general exit code 1, as the 500 does.
  EXPECT_EQ(exitCodeForError(timedOut), 1);
}

}  // namespace
}  // namespace vandu::commands
