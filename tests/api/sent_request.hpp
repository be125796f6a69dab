// Helpers for the endpoint tests: run one typed operation against the fake API and compare the
// request it sent (method, path as sent, raw query, body text) with what the table expects.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "support/fake_api.hpp"

namespace vandu::api::sent {

// The error text of a call that must throw ("" and a test failure when it does not).
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// One operation and the request it must send.
struct Case {
  std::string name;
  std::function<void(Client&)> call;
  std::string method;
  std::string path;                 // as sent, still percent-encoded
  std::string query = "";           // raw query without "?"
  std::optional<std::string> body = std::nullopt;  // exact body text; none: an empty body
  std::string reply = "{}";         // the fake API's answer (200)
};

// Runs the case against `api` (its routes and log are reset first) and checks the one request.
inline void expectSent(bench::FakeAPI& api, Client& client, const Case& c) {
  SCOPED_TRACE(c.name);
  api.clearRoutes();
  api.clear();
  api.on(c.method, c.path, 200, c.reply);
  try {
    c.call(client);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "call failed: " << e.what();
  }
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs.front();
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(r.query, c.query);
  EXPECT_EQ(r.body, c.body.value_or(""));
  EXPECT_EQ(r.header("Authorization"), "Bearer " + client.APIKey);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json");
}

}  // namespace vandu::api::sent
