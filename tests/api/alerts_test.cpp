// Alerts: the list's form query and the dismissal without a body; both answers come back as sent.
#include "api/alerts.hpp"

#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using sent::Case;

// GoogleTest builds this anew for each test. Members are initialised in declaration order, so api
// must stay above client, which calls api.url().
class AlertsTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

TEST_F(AlertsTest, EveryOperationSendsItsRequest) {
  // Status is the first argument, yet instance_id leads the query. An empty filter is left out, a
  // space becomes + and the slash in "al/1" becomes %2F, so the id stays one path segment.
  const std::vector<Case> cases = {
      {"list plain", [](Client& c) { ListAlerts(c, "", ""); }, "GET", "/api/v1/alerts"},
      {"list both", [](Client& c) { ListAlerts(c, "open", "i-1"); }, "GET", "/api/v1/alerts",
       "instance_id=i-1&status=open"},
      {"list status", [](Client& c) { ListAlerts(c, "a b", ""); }, "GET", "/api/v1/alerts",
       "status=a+b"},
      {"dismiss", [](Client& c) { DismissAlert(c, "al/1"); }, "POST",
       "/api/v1/alerts/al%2F1/dismiss"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(AlertsTest, AnswersComeBackUnchanged) {
  // The uneven spacing and 1.50 would not survive decoding and printing again, so equality shows
  // that the text is passed through.
  const std::string body = R"({"alerts": [ {"id":"a1","level":"warn"} ], "x":1.50})";
  api.on("GET", "/api/v1/alerts", 200, body);
  EXPECT_EQ(ListAlerts(client, "", ""), body);
  api.on("POST", "/api/v1/alerts/a1/dismiss", 200, "not json");
  EXPECT_EQ(DismissAlert(client, "a1"), "not json");
  api.on("POST", "/api/v1/alerts/gone/dismiss", 404, R"({"error":"alert not found"})");
  try {
    DismissAlert(client, "gone");
    // Without this, a call that returns normally would let the test pass.
    FAIL() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.StatusCode, 404);
    EXPECT_EQ(std::string(e.what()), "HTTP 404: alert not found");
  }
}

}  // namespace
}  // namespace vandu::api
