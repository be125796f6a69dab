#include "support/fake_telegram.hpp"

#include <algorithm>

namespace vandu::bench {

namespace {
const char* kMethods[] = {"sendDocument", "sendVoice", "sendMessage", "getMe"};
}

FakeTelegram::FakeTelegram() : FakeTelegram(Options{}) {}

FakeTelegram::FakeTelegram(Options options) : api_(FakeAPI::Options{.sandbox = options.sandbox}) {
  // The defaults go through answer() as a test's own replies do, so every method in kMethods has a
  // reply before the first request.
  for (const char* m : kMethods) answer(m, Reply::json(200, {{"ok", true}, {"result", nlohmann::json::object()}}));
}

FakeTelegram& FakeTelegram::answer(const std::string& method, Reply reply) {
  api_.on("*", "/bot*/" + method, std::move(reply));
  return *this;
}

FakeTelegram& FakeTelegram::answerSequence(const std::string& method, std::vector<Reply> replies) {
  api_.onSequence("*", "/bot*/" + method, std::move(replies));
  return *this;
}

std::vector<RecordedRequest> FakeTelegram::calls(const std::string& method) const {
  return api_.find("*", "/bot*/" + method);
}

std::vector<std::string> FakeTelegram::partNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& p : r.parts) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string FakeTelegram::token(const RecordedRequest& r) {
  const std::string& p = r.decodedPath;
  if (p.rfind("/bot", 0) != 0) return "";
  // The search starts at 4, just past "/bot": in "/bot123:abc/sendMessage" the slash is at 11, so
  // 7 characters from 4 give "123:abc". Without a second slash the rest of the path is the token.
  auto slash = p.find('/', 4);
  return p.substr(4, slash == std::string::npos ? std::string::npos : slash - 4);
}

}  // namespace vandu::bench
