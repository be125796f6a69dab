// A fake Telegram Bot API for tests of the instance's Telegram deliveries: an HTTP server in the
// test process (a FakeAPI underneath) that answers "/bot<token>/<method>" with scripted replies
// (by default 200 {"ok":true,"result":{}}) and records every request, multipart parts included.
// Programs reach it through VANDU_TELEGRAM_API_BASE = url().
//
//   FakeTelegram tg;
//   tg.answer("sendDocument", Reply::json(200, {{"ok", false}, {"description", "Bad Request: chat not found"}}));
//   cli.run({"send-file", path}, [&](RunOptions& o) { o.env["VANDU_TELEGRAM_API_BASE"] = tg.url(); });
//   auto sent = tg.calls("sendDocument");
//   EXPECT_EQ(FakeTelegram::token(sent[0]), "123:abc");
//   EXPECT_EQ(sent[0].part("chat_id")->content, "42");
#pragma once

#include <string>
#include <vector>

#include "support/fake_api.hpp"

namespace vandu::bench {

class FakeTelegram {
 public:
  struct Options {
    // Listen on this sandbox's loopback (for programs running inside it).
    const Sandbox* sandbox = nullptr;
  };
  FakeTelegram();
  explicit FakeTelegram(Options options);

  // The API origin ("http://127.0.0.1:PORT").
  std::string url() const { return api_.url(); }

  // Answers of `method` ("sendDocument", "sendVoice", "sendMessage", "getMe"): always `reply`,
  // or the replies in turn (the last repeats).
  FakeTelegram& answer(const std::string& method, Reply reply);
  FakeTelegram& answerSequence(const std::string& method, std::vector<Reply> replies);

  // The requests of `method` (any token), oldest first.
  std::vector<RecordedRequest> calls(const std::string& method) const;
  // Every request, oldest first.
  std::vector<RecordedRequest> requests() const { return api_.requests(); }
  // The names of a request's form parts, sorted (the HTTP server underneath keeps no order).
  static std::vector<std::string> partNames(const RecordedRequest& r);
  // The bot token of a request's path.
  static std::string token(const RecordedRequest& r);

  FakeAPI& api() { return api_; }

 private:
  FakeAPI api_;
};

}  // namespace vandu::bench
